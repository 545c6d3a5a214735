// The verbs kit for GoogleTest: helper failures become test failures.
#pragma once

#include <gtest/gtest.h>

#define SFT_FAIL() ADD_FAILURE()
#include "tests/support/topology_file.h"
#include "tests/support/verbs_kit.h"

namespace sft {
using tavrin_test::TopologyFile;
}  // namespace sft
