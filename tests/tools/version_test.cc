// What the tools say about versions (--version), the ELF reading behind it, and the one
// "--set help" of both tools.
#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavrin.h"
#include "tests/support/tool_process.h"
#include "tools/common/version.h"

namespace tavrin_test {
namespace {

// Serves both as the file whose ELF data is read and as the path tavrin-perf must print, so the
// loader has to find the library under exactly this spelling.
const std::string kLibrary = std::string(TAVRIN_BINARY_DIR) + "/lib/libtavrin.so.0";

// Opens at the end so that tellg gives the size, then rewinds and reads everything in one call.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<std::size_t>(f.tellg()), '\0');
  f.seekg(0);
  f.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// A scratch file holding `bytes`, removed with the object.
class ScratchFile {
 public:
  ScratchFile(const std::string& name, const std::string& bytes)
      : path_(testing::TempDir() + "version_test_" + name) {
    // The temporary stream is destroyed at the end of this statement, so the bytes are flushed and
    // the file closed before a test opens it by path.
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  ~ScratchFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The version nodes the library's version script declares, in its order.
std::vector<std::string> script_nodes() {
  const std::string script = read_file(std::string(TAVRIN_TEST_SOURCE_DIR) + "/../tavrin/exports.map");
  std::vector<std::string> nodes;
  // A node opens a line: its name, spaces, "{".
  std::istringstream lines(script);
  for (std::string line; std::getline(lines, line);) {
    // rfind limited to position 0 is a starts-with test: indented lines and closing lines that
    // begin with "}" are skipped.
    if (line.rfind("TAVRIN_", 0) != 0) continue;
    // 7 is the length of "TAVRIN_". For "TAVRIN_0.1 {" name_end is 10 and the brace is found at
    // 11, which gives the node "TAVRIN_0.1".
    const std::size_t name_end = line.find_first_not_of("0123456789.", 7);
    // Skips a line with no digit or dot after the prefix, and one that ends inside the version and
    // so has no brace.
    if (name_end == 7 || name_end == std::string::npos) continue;
    const std::size_t brace = line.find_first_not_of(' ', name_end);
    if (brace != std::string::npos && line[brace] == '{') nodes.push_back(line.substr(0, name_end));
  }
  return nodes;
}

TEST(VersionNodes, OfTheLibraryAreThoseOfItsVersionScript) {
  const auto expected = script_nodes();
  // With two or more nodes the comparison below also checks their order, and two empty lists
  // cannot pass as equal.
  ASSERT_GE(expected.size(), 2u);
  EXPECT_EQ(tavrin_tools::defined_version_nodes(kLibrary), expected);
}

TEST(VersionNodes, AnythingButASharedObjectGivesNone) {
  const std::string image = read_file(kLibrary);
  // Keeps image.size() - 4096 below from wrapping around.
  ASSERT_GT(image.size(), 4096u);
  // Everything but the class byte stays as in the real library, so this case can be refused only
  // by the class check.
  std::string wrong_class = image;
  wrong_class[4] = 1;  // ELFCLASS32
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The cases stop the reader at different steps: the empty file and the 39-byte text are shorter
  // than the 64-byte ELF header, while the bare header and the cut image have a header but no
  // complete section table.
  const Case cases[] = {
      {"empty", ""},
      {"text", "TAVRIN_0.1 {\n  global: tavrin_init;\n};\n"},
      {"header only", image.substr(0, 64)},
      {"cut before the section table", image.substr(0, image.size() - 4096)},
      {"32-bit class", wrong_class},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file name comes from the size, which differs from case to case. The object goes out of
    // scope with each pass, so the file is removed before the next one is written.
    ScratchFile file(c.name[0] == '3' ? "class" : std::to_string(c.bytes.size()), c.bytes);
    EXPECT_TRUE(tavrin_tools::defined_version_nodes(file.path()).empty());
  }
  EXPECT_TRUE(tavrin_tools::defined_version_nodes("/nonexistent/libtavrin.so.0").empty());
}

TEST(LoadedPath, NamesTheFileOfALoadedObjectOnly) {
  EXPECT_EQ(tavrin_tools::loaded_path("libtavrin_never_loaded.so.9"), "");
  // Loaded as the library loads it, from the fabric the tests run on.
  void* handle = dlopen("libibverbs.so.1", RTLD_LAZY);
  ASSERT_NE(handle, nullptr) << dlerror();
  // Asked while the handle is still held, because dlclose may drop the last reference and unload
  // the object. The result is a string of its own and stays usable afterwards.
  const std::string verbs = tavrin_tools::loaded_path("libibverbs.so.1");
  dlclose(handle);
  EXPECT_EQ(verbs.substr(verbs.rfind('/') + 1), "libibverbs.so.1");
  EXPECT_NE(verbs.find("softfabric"), std::string::npos) << verbs;
}

// `--version` of each tool on the fabric: the tool's version, the library's with where it
// comes from, and the fabric's control interface.
TEST(ToolVersion, NamesTheLibraryAndTheFabric) {
  const std::string library_version = tavrin_version(nullptr, nullptr, nullptr);
  // Built from the macros this test was compiled with, as the tool's first line is from its own,
  // whereas library_version is what the library reports at run time.
  const std::string header_version = std::to_string(TAVRIN_VERSION_MAJOR) + "." +
                                     std::to_string(TAVRIN_VERSION_MINOR) + "." +
                                     std::to_string(TAVRIN_VERSION_PATCH);
  struct Case {
    const char* tool;
    std::vector<std::string> args;
    std::string library_from;
  };
  // tavrin-perf uses the shared library and must name its path; tavrin-info carries the library
  // inside itself. The second row of each puts --version after a command, where it must still
  // print the report and exit with 0.
  const Case cases[] = {
      {"tavrin-perf", {"--version"}, kLibrary},
      {"tavrin-perf", {"server", "-p", "0", "--version"}, kLibrary},
      {"tavrin-info", {"--version"}, "linked into the program"},
      {"tavrin-info", {"config", "--version"}, "linked into the program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args[0]);
    std::vector<std::string> args{tool_path(c.tool)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolProcess p(args);
    ASSERT_EQ(p.wait(10000), 0) << p.err();
    const std::string out = p.out();
    EXPECT_EQ(out.substr(0, out.find('\n')), std::string(c.tool) + " " + header_version);
    // The newlines on both sides make this match a whole line, not a part of a longer one.
    EXPECT_NE(out.find("\nlibtavrin " + library_version + " (" + c.library_from + ")\n"), std::string::npos) << out;
    // The pattern is anchored at the end, so the fabric line must also be the last one printed.
    EXPECT_THAT(out, testing::ContainsRegex("\nsoftware DC fabric: control interface SOFTFABRIC_[0-9.]+, "
                                            "emulating IBVERBS_1\\.[0-9]+ and MLX5_1\\.[0-9]+ \\(.*softfabric/"
                                            "libibverbs\\.so\\.1\\)\n$"));
  }
}

// Both tools list the same fields, with the library's defaults, for "--set help".
TEST(SetHelp, OneListingInBothTools) {
  std::string listings[2];
  const char* tools[] = {"tavrin-perf", "tavrin-info"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(tools[i]);
    ToolProcess p({tool_path(tools[i]), "--set", "help"});
    ASSERT_EQ(p.wait(10000), 0) << p.err();
    listings[i] = p.out();
  }
  // Compares the whole text, so a difference in field order, defaults or wording between the tools
  // fails here.
  EXPECT_EQ(listings[0], listings[1]);
  tavrin_config defaults;
  ASSERT_EQ(tavrin_default_config(&defaults), 0);
  // The default is taken from the library rather than written here, so changing it needs no edit.
  // The space after the number stops a default of 1024 from matching 10240.
  EXPECT_THAT(listings[0],
              testing::ContainsRegex("\n  recv_slot_count +u32 +default " + std::to_string(defaults.recv_slot_count) + " "));
}

}  // namespace
}  // namespace tavrin_test
