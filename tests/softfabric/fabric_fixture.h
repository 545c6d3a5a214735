// The verbs kit for GoogleTest: helper failures become test failures.
#pragma once

#include <gtest/gtest.h>

#define SFT_FAIL() ADD_FAILURE()
#include "tests/softfabric/verbs_kit.h"
