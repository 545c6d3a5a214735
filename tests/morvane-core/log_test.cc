// The logging facade's standard-error sink, switched on by TAVRIN_LOG_LEVEL. The variable is
// read once per process, so every case that reads it runs in a fresh child process
// (death-test machinery) and checks the child's standard error.
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvane-core/src/log.h"

namespace {

using morvane_core::log::Level;

// The threadsafe style runs the test binary again for each death test, so every child begins with
// the variable not yet read. A plain fork would inherit whatever the parent had already done.
class LogLevelVariable : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LogLevelVariable, NamesEachLevelExactly) {
  // Only the exact lower-case names count. Different case, a trailing space, a longer word such as
  // "tracer", a digit or "off" all give no level, just like a null pointer, which is what getenv
  // returns for an unset variable.
  const struct {
    const char* text;
    std::optional<Level> level;
  } cases[] = {
      {"error", Level::Error}, {"warn", Level::Warn}, {"info", Level::Info},   {"debug", Level::Debug},
      {"trace", Level::Trace}, {nullptr, std::nullopt}, {"", std::nullopt},    {"DEBUG", std::nullopt},
      {"Debug", std::nullopt}, {"debug ", std::nullopt}, {"warning", std::nullopt}, {"1", std::nullopt},
      {"off", std::nullopt},   {"tracer", std::nullopt},
  };
  for (const auto& c : cases) {
    // A null pointer must not reach std::string, and the quotes make the trailing space in "debug
    // " visible.
    SCOPED_TRACE(c.text ? std::string("\"") + c.text + "\"" : std::string("unset"));
    EXPECT_EQ(morvane_core::log::parse_level(c.text), c.level);
  }
}

TEST_F(LogLevelVariable, WritesTheRecordsOfItsLevelAndMoreSevereOnes) {
  // The five records are numbered from most to least severe, so each level's output is the
  // previous one plus a line: "warn" gives records 1 and 2 and drops 3 to 5.
  const struct {
    const char* value;  // nullptr: unset
    const char* expected;
  } cases[] = {
      {"error", "[tavrin] error t: e 1\n"},
      {"warn", "[tavrin] error t: e 1\n[tavrin] warn t: w 2\n"},
      {"info", "[tavrin] error t: e 1\n[tavrin] warn t: w 2\n[tavrin] info t: i 3\n"},
      {"debug", "[tavrin] error t: e 1\n[tavrin] warn t: w 2\n[tavrin] info t: i 3\n[tavrin] debug t: d 4\n"},
      {"trace",
       "[tavrin] error t: e 1\n[tavrin] warn t: w 2\n[tavrin] info t: i 3\n[tavrin] debug t: d 4\n"
       "[tavrin] trace t: r 5\n"},
      {nullptr, ""},
      {"verbose", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    // The exit code reports whether a sink was attached exactly when output is expected. For
    // "verbose" both are false, so the child exits with 0. Eq compares the child's whole standard
    // error, so an extra line fails too.
    EXPECT_EXIT(
        {
          if (c.value)
            setenv("TAVRIN_LOG_LEVEL", c.value, 1);
          else
            unsetenv("TAVRIN_LOG_LEVEL");
          morvane_core::log::attach_environment_sink();
          // Without a level no sink is attached, so a record costs only the check.
          const bool attached = morvane_core::log::enabled();
          morvane_core::log::record(Level::Error, "t", "e {}", 1);
          morvane_core::log::record(Level::Warn, "t", "w {}", 2);
          morvane_core::log::record(Level::Info, "t", "i {}", 3);
          morvane_core::log::debug("t", "d {}", 4);
          morvane_core::log::trace("t", "r {}", 5);
          std::exit(attached == (c.expected[0] != '\0') ? 0 : 1);
        },
        testing::ExitedWithCode(0), testing::Eq(std::string(c.expected)));
  }
}

TEST_F(LogLevelVariable, IsReadOnceAtTheFirstAttachment) {
  // The first attachment finds the variable unset and settles the matter. Setting it to "debug"
  // afterwards changes nothing: the second attachment adds no sink, the record is dropped and the
  // child exits with 0.
  EXPECT_EXIT(
      {
        unsetenv("TAVRIN_LOG_LEVEL");
        morvane_core::log::attach_environment_sink();
        setenv("TAVRIN_LOG_LEVEL", "debug", 1);
        morvane_core::log::attach_environment_sink();
        morvane_core::log::debug("t", "late");
        std::exit(morvane_core::log::enabled() ? 1 : 0);
      },
      testing::ExitedWithCode(0), testing::Eq(""));
}

TEST(LogLine, NamesTheLevelAndTarget) {
  EXPECT_EQ(morvane_core::log::format_line(Level::Warn, "tavrin::nic", "window shrunk"),
            "[tavrin] warn tavrin::nic: window shrunk\n");
}

}  // namespace
