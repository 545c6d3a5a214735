// tavrin_last_error: the copy rules and the per-thread text.
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tavrin.h"
#include "tavrin/src/frame.h"

namespace {

// Relies on the return value being the full text's length, whatever was copied: a result under 512
// proves that text and NUL both fitted, so the string is whole.
std::string last_error_text() {
  char buf[512];
  size_t n = tavrin_last_error(buf, sizeof buf);
  EXPECT_LT(n, sizeof buf);
  return std::string(buf);
}

// Runs on a new thread because the test's own thread may already carry a text. The 'x' fill shows
// that the call writes the NUL even with nothing to copy.
TEST(LastError, FreshThreadHasEmptyText) {
  std::thread([] {
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(tavrin_last_error(buf, sizeof buf), 0u);
    EXPECT_EQ(buf[0], '\0');
  }).join();
}

TEST(LastError, CopyLengths) {
  tavrin::record_error("0123456789");  // 10 bytes
  struct Case {
    size_t len;
    bool null_buf;
    std::string expected;  // what the buffer holds up to its NUL; ignored when nothing is written
    bool writes;
  };
  // The text has 10 bytes: len 5 yields four of them plus the NUL, len 10 still loses the last
  // digit, and 11 is the smallest that holds it all.
  const Case cases[] = {
      {5, false, "0123", true},        {1, false, "", true},
      {10, false, "012345678", true},  {11, false, "0123456789", true},
      {64, false, "0123456789", true}, {0, false, "", false},
      {16, true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "len " << c.len << (c.null_buf ? " NULL buf" : ""));
    char buf[80];
    std::memset(buf, '#', sizeof buf);
    // The full length comes back even when the copy is cut or nothing is written, so a caller can
    // size a buffer with a first call.
    EXPECT_EQ(tavrin_last_error(c.null_buf ? nullptr : buf, c.len), 10u);
    if (c.writes) {
      EXPECT_EQ(std::string(buf, c.expected.size()), c.expected);
      EXPECT_EQ(buf[c.expected.size()], '\0');
      // With len 5 this is buf[5], just outside the given length; with len 64 it is buf[11], so
      // the unused rest is not padded either.
      EXPECT_EQ(buf[c.expected.size() + 1], '#');  // nothing beyond the NUL
    } else {
      EXPECT_EQ(buf[0], '#');
    }
  }
}

TEST(LastError, CopyIsBytesEvenInsideACharacter) {
  tavrin::record_error("\xc3\xa9t\xc3\xa9");  // "été", 5 bytes
  // Room for one byte and the NUL, so the copy stops after 0xc3, the first half of the character.
  char buf[2];
  EXPECT_EQ(tavrin_last_error(buf, sizeof buf), 5u);
  EXPECT_EQ(buf[0], '\xc3');
  EXPECT_EQ(buf[1], '\0');
}

TEST(LastError, ReadingDoesNotClear) {
  tavrin::record_error("tavrin_init failed: no RDMA addresses provided");
  EXPECT_EQ(last_error_text(), "tavrin_init failed: no RDMA addresses provided");
  EXPECT_EQ(last_error_text(), "tavrin_init failed: no RDMA addresses provided");
}

TEST(LastError, TextIsPerThread) {
  tavrin::record_error("main thread error");
  std::string seen_by_other;
  std::thread([&] {
    // Read before this thread records anything, or the main thread's text could not be told from
    // its own.
    seen_by_other = last_error_text();
    tavrin::record_error("other thread error");
    EXPECT_EQ(last_error_text(), "other thread error");
  }).join();
  EXPECT_EQ(seen_by_other, "");
  EXPECT_EQ(last_error_text(), "main thread error");
}

TEST(LastError, UnchangedAfterASuccessfulCall) {
  // A recording export that fails, then the same export succeeding.
  auto call = [](bool fail) {
    return tavrin::guarded<int32_t>(
        tavrin::exports::send_completion, [&]() -> morvane_core::Result<int32_t, tavrin::TavError> {
          if (fail) {
            return morvane_core::fail(tavrin::TavError{tavrin::TavError::PeerNotFound{"node-b"}});
          }
          return 0;
        });
  };
  // The failure has to come first: it leaves the text that the successful call must not clear.
  EXPECT_EQ(call(true), -1);
  EXPECT_EQ(call(false), 0);
  EXPECT_EQ(last_error_text(), "tavrin_send_completion failed: peer not found: node-b");
}

}  // namespace
