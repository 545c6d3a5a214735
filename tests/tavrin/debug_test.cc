// The TAVRIN_DEBUG switch. It is read once per process, so every case runs in a fresh child
// process (death-test machinery, re-executing the binary) and checks the child's stderr.
#include <cstdlib>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tavrin/src/debug.h"
#include "tavrin.h"
#include "tavrin/src/frame.h"

namespace {

class DebugSwitch : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

struct ValueCase {
  const char* value;  // nullptr: unset
  bool echoes;
};

const ValueCase kValues[] = {
    {"1", true},   {"on", true},    {"true", true},  {nullptr, false}, {"", false},         {"ON", false},
    {"On", false}, {"TRUE", false}, {"True", false}, {"yes", false},   {"0", false},        {"false", false},
    {" 1", false}, {"1 ", false},   {"on\n", false}, {"11", false},    {"\xff\xfe", false}, {"tru", false},
};

std::string describe(const char* v) { return v ? "\"" + std::string(v) + "\"" : "unset"; }

TEST_F(DebugSwitch, ValueRule) {
  for (const ValueCase& c : kValues) {
    SCOPED_TRACE(describe(c.value));
    EXPECT_EQ(tavrin::debug_value_enables(c.value), c.echoes);
  }
}

TEST_F(DebugSwitch, RecordedErrorsEchoOnlyForTheEnablingValues) {
  for (const ValueCase& c : kValues) {
    SCOPED_TRACE(describe(c.value));
    std::string expected = c.echoes ? "[tavrin] first failure\n[tavrin] second failure\n" : "";
    EXPECT_EXIT(
        {
          if (c.value) {
            setenv("TAVRIN_DEBUG", c.value, 1);
          } else {
            unsetenv("TAVRIN_DEBUG");
          }
          tavrin::record_error("first failure", TAVRIN_ERROR_NO_DCI_AVAILABLE);
          tavrin::record_error("second failure", TAVRIN_ERROR_NO_DCI_AVAILABLE);
          std::exit(0);
        },
        testing::ExitedWithCode(0), testing::Eq(expected));
  }
}

TEST_F(DebugSwitch, ValueIsCachedAtFirstUse) {
  // Set only after the first error: no echo for the rest of the process.
  EXPECT_EXIT(
      {
        unsetenv("TAVRIN_DEBUG");
        tavrin::record_error("before", TAVRIN_ERROR_NO_DCI_AVAILABLE);
        setenv("TAVRIN_DEBUG", "1", 1);
        tavrin::record_error("after", TAVRIN_ERROR_NO_DCI_AVAILABLE);
        std::exit(tavrin::debug_enabled() ? 1 : 0);
      },
      testing::ExitedWithCode(0), testing::Eq(""));
  // And the reverse: switched on at first use, it stays on after the variable goes away.
  EXPECT_EXIT(
      {
        setenv("TAVRIN_DEBUG", "true", 1);
        tavrin::record_error("before", TAVRIN_ERROR_NO_DCI_AVAILABLE);
        unsetenv("TAVRIN_DEBUG");
        tavrin::record_error("after", TAVRIN_ERROR_NO_DCI_AVAILABLE);
        std::exit(0);
      },
      testing::ExitedWithCode(0), testing::Eq("[tavrin] before\n[tavrin] after\n"));
}

TEST_F(DebugSwitch, NotReadBeforeTheFirstError) {
  // Loading and idle use do not evaluate it: a value set just before the first error counts.
  EXPECT_EXIT(
      {
        setenv("TAVRIN_DEBUG", "on", 1);
        tavrin::record_error("late", TAVRIN_ERROR_NO_DCI_AVAILABLE);
        std::exit(0);
      },
      testing::ExitedWithCode(0), testing::Eq("[tavrin] late\n"));
}

// TAVRIN_LOG_LEVEL takes effect from the first tavrin_init: its records reach standard error.
TEST_F(DebugSwitch, LogLevelSendsTheRecordsOfInitToStandardError) {
  for (const char* value : {"debug", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(value ? value : "unset");
    EXPECT_EXIT(
        {
          unsetenv("TAVRIN_DEBUG");
          if (value)
            setenv("TAVRIN_LOG_LEVEL", value, 1);
          else
            unsetenv("TAVRIN_LOG_LEVEL");
          std::exit(tavrin_init(nullptr, 0, nullptr) == nullptr ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        testing::Eq(value ? "[tavrin] debug tavrin: tavrin_init: no local addresses provided\n" : ""));
  }
}

}  // namespace
