/*
 * Reports which tool, library and verbs provider are running, and reads version nodes out of ELF
 * files to do so. version_report asks the dynamic loader where the objects in this process came
 * from, then passes those paths to defined_version_nodes, which walks the section table to the
 * version definitions and their string table. Offsets taken from a file are checked against the
 * bytes read before use, and a file that does not fit gives an empty list rather than an error.
 */
#include "tools/common/version.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <utility>

#include <fmt/format.h>

#include "tavrin.h"

namespace tavrin_tools {

namespace {

// `count` records of type T at `offset` lie inside `bytes`.
template <class T>
bool fits(const std::string& bytes, std::uint64_t offset, std::uint64_t count = 1) {
  // Subtracts and divides instead of adding and multiplying, so large offsets or counts from a
  // file cannot wrap around. The first comparison has to come first to keep the subtraction from
  // wrapping.
  return offset <= bytes.size() && count <= (bytes.size() - offset) / sizeof(T);
}

// Copies the record out because a file offset need not be aligned for T. Callers must have checked
// the range with fits.
template <class T>
T read_at(const std::string& bytes, std::uint64_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// The NUL-terminated text at `offset` of a string table.
std::string text_at(const std::string& strings, std::uint64_t offset) {
  if (offset >= strings.size()) return {};
  const char* first = strings.data() + offset;
  // A text with no terminator ends at the end of the table.
  return std::string(first, strnlen(first, strings.size() - offset));
}

// Pieces of a file, read where they lie rather than the whole file.
class ElfFile {
 public:
  explicit ElfFile(const std::string& path) : in_(path, std::ios::binary | std::ios::ate) {
    // When the file cannot be opened size_ stays 0, and every later bytes() call returns an empty
    // string.
    if (in_) size_ = static_cast<std::uint64_t>(in_.tellg());
  }
  // The `size` bytes at `offset`; empty when they do not all lie in the file.
  std::string bytes(std::uint64_t offset, std::uint64_t size) {
    // Checked before the buffer is allocated, so a huge size in a damaged header costs no memory.
    if (offset > size_ || size > size_ - offset || size == 0) return {};
    std::string out(size, '\0');
    in_.seekg(static_cast<std::streamoff>(offset));
    if (!in_.read(out.data(), static_cast<std::streamsize>(size))) return {};
    return out;
  }

 private:
  std::ifstream in_;
  std::uint64_t size_ = 0;
};

// The nodes of `family` ("SOFTFABRIC_", "IBVERBS_1.", ...), in the order defined.
std::vector<std::string> nodes_of(const std::vector<std::string>& nodes, std::string_view family) {
  std::vector<std::string> out;
  for (const auto& n : nodes) {
    if (n.starts_with(family)) out.push_back(n);
  }
  return out;
}

// Where the object holding `address` came from.
std::string object_of(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

}  // namespace

std::vector<std::string> defined_version_nodes(const std::string& path) {
  ElfFile file(path);
  const std::string head = file.bytes(0, sizeof(Elf64_Ehdr));
  if (!fits<Elf64_Ehdr>(head, 0)) return {};
  const auto header = read_at<Elf64_Ehdr>(head, 0);
  // The entry size must match because the table is indexed below in steps of sizeof(Elf64_Shdr).
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_shentsize != sizeof(Elf64_Shdr)) {
    return {};
  }
  // With e_shnum 0 the table is empty, the check for zero records passes, and the loop below does
  // not run.
  const std::string table = file.bytes(header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr));
  if (!fits<Elf64_Shdr>(table, 0, header.e_shnum)) return {};
  auto section = [&](std::uint64_t i) { return read_at<Elf64_Shdr>(table, i * sizeof(Elf64_Shdr)); };
  std::vector<std::string> nodes;
  for (std::uint64_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr verdef = section(i);
    // sh_link is the index of the string table that holds the node names, so it must lie inside
    // the section table before section() is called with it.
    if (verdef.sh_type != SHT_GNU_verdef || verdef.sh_link >= header.e_shnum) continue;
    const Elf64_Shdr names = section(verdef.sh_link);
    const std::string defs = file.bytes(verdef.sh_offset, verdef.sh_size);
    const std::string strings = file.bytes(names.sh_offset, names.sh_size);
    std::uint64_t at = 0;
    // sh_info counts the entries; each names its successor by a relative offset.
    for (std::uint64_t n = 0; n < verdef.sh_info && fits<Elf64_Verdef>(defs, at); ++n) {
      const auto def = read_at<Elf64_Verdef>(defs, at);
      // The entry flagged as base names the object itself, not a version, and is left out. Only
      // the first auxiliary record is read: it holds the node's own name, and further ones name
      // the nodes it inherits from.
      if (fits<Elf64_Verdaux>(defs, at + def.vd_aux) && (def.vd_flags & VER_FLG_BASE) == 0) {
        const auto aux = read_at<Elf64_Verdaux>(defs, at + def.vd_aux);
        std::string name = text_at(strings, aux.vda_name);
        if (!name.empty()) nodes.push_back(std::move(name));
      }
      // A zero offset marks the last entry. Without this stop a too large sh_info would add the
      // same node again and again.
      if (def.vd_next == 0) break;
      at += def.vd_next;
    }
  }
  return nodes;
}

std::string loaded_path(const char* soname) {
  // RTLD_NOLOAD gives a handle only for an object already in the process, so asking never loads
  // it. The handle still counts as a reference, which the dlclose below gives back.
  void* handle = dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return {};
  std::string path;
  link_map* map = nullptr;
  // The path is copied while the handle is held, since the link map belongs to the loader.
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) path = map->l_name;
  dlclose(handle);
  return path;
}

std::string version_report(std::string_view tool) {
  std::string out =
      fmt::format("{} {}.{}.{}\n", tool, TAVRIN_VERSION_MAJOR, TAVRIN_VERSION_MINOR, TAVRIN_VERSION_PATCH);
  const std::string library = object_of(reinterpret_cast<const void*>(&tavrin_version));
  // When the library is linked in, its code and this function lie in the same loaded object, so
  // both lookups give the same file.
  const bool linked_in = library == object_of(reinterpret_cast<const void*>(&version_report));
  out += fmt::format("libtavrin {} ({})\n", tavrin_version(nullptr, nullptr, nullptr),
                     linked_in ? "linked into the program" : library);

  const std::string verbs = loaded_path("libibverbs.so.1");
  if (verbs.empty()) return out + "verbs: libibverbs.so.1 not loaded (every NIC open fails)\n";
  const auto nodes = defined_version_nodes(verbs);
  const auto fabric = nodes_of(nodes, "SOFTFABRIC_");
  // The dot in the prefix keeps out other families such as IBVERBS_PRIVATE nodes.
  const auto ibverbs = nodes_of(nodes, "IBVERBS_1.");
  const std::string newest_ibverbs = ibverbs.empty() ? "no IBVERBS_1 node" : ibverbs.back();
  // Without a SOFTFABRIC_ node this is an ordinary libibverbs, and the report ends with its path
  // and newest node.
  if (fabric.empty()) return out + fmt::format("verbs: {} ({})\n", verbs, newest_ibverbs);
  // A libmlx5 that is not loaded yields no nodes, so the line still prints, with "no MLX5_1 node"
  // in its place.
  const auto mlx5 = nodes_of(defined_version_nodes(loaded_path("libmlx5.so.1")), "MLX5_1.");
  out += fmt::format("software DC fabric: control interface {}, emulating {} and {} ({})\n", fabric.back(),
                     newest_ibverbs, mlx5.empty() ? "no MLX5_1 node" : mlx5.back(), verbs);
  return out;
}

}  // namespace tavrin_tools
