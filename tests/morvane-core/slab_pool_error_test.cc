/*
 * Pins the exact texts of pool errors and of system errors, since other tests compare against the
 * same strings. The numbers are Linux errno values.
 */
#include "morvane-core/src/slab_pool_error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "morvane-core/src/os_error.h"

namespace {

using morvane_core::SlabPoolError;

TEST(SlabPoolErrorMessage, EveryKind) {
  // The kind adds only its prefix; the detail text is passed through unchanged.
  EXPECT_EQ(SlabPoolError{SlabPoolError::MmapFailed{morvane_core::os_error_text(ENOMEM)}}.message(),
            "mmap failed: Cannot allocate memory (os error 12)");
  EXPECT_EQ(SlabPoolError{SlabPoolError::RegisterFailed{"failed to register memory region at 0x1000 "
                                                        "len 8: e"}}
                .message(),
            "memory registration failed: failed to register memory region at 0x1000 len 8: e");
}

TEST(OsErrorText, SystemTextThenNumber) {
  EXPECT_EQ(morvane_core::os_error_text(EOPNOTSUPP), "Operation not supported (os error 95)");
  EXPECT_EQ(morvane_core::os_error_text(EINVAL), "Invalid argument (os error 22)");
  // An unknown number still gives a usable text, so callers need no special case.
  EXPECT_EQ(morvane_core::os_error_text(9999), "Unknown error 9999 (os error 9999)");
}

}  // namespace
