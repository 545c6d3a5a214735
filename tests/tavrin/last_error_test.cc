// tavrin_last_error and tavrin_last_error_code: the copy rules, and the per-thread text and kind.
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tavrin.h"
#include "tavrin/src/frame.h"

namespace {

// The returned length is that of the full recorded text, not of what was copied, so a value below
// 512 shows that nothing was cut off. The check does not stop the caller: a longer text still
// comes back, shortened to 511 bytes.
std::string last_error_text() {
  char buf[512];
  size_t n = tavrin_last_error(buf, sizeof buf);
  EXPECT_LT(n, sizeof buf);
  return std::string(buf);
}

TEST(LastError, FreshThreadHasEmptyTextAndNoKind) {
  // A new thread is needed here because other tests record errors on the main thread, and the
  // state under test is one where nothing was recorded yet.
  std::thread([] {
    char buf[8];
    // With the buffer filled with 'x', the NUL found at buf[0] can only have been written by the
    // call.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(tavrin_last_error(buf, sizeof buf), 0u);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(tavrin_last_error_code(), static_cast<uint32_t>(TAVRIN_ERROR_NONE));
  }).join();
}

TEST(LastError, KindIsTheRecordedOnesAndReadingKeepsIt) {
  tavrin::record_error("tavrin_write_one failed: credit wait timeout for peer b after 5ms",
                       TAVRIN_ERROR_CREDIT_WAIT_TIMEOUT);
  EXPECT_EQ(tavrin_last_error_code(), static_cast<uint32_t>(TAVRIN_ERROR_CREDIT_WAIT_TIMEOUT));
  EXPECT_EQ(last_error_text(), "tavrin_write_one failed: credit wait timeout for peer b after 5ms");
  // Asked a second time after the text was read: neither reading the kind nor reading the text
  // resets the kind.
  EXPECT_EQ(tavrin_last_error_code(), static_cast<uint32_t>(TAVRIN_ERROR_CREDIT_WAIT_TIMEOUT));
  tavrin::record_error("tavrin_init failed: no RDMA addresses provided", TAVRIN_ERROR_NO_ADDRESSES);
  EXPECT_EQ(tavrin_last_error_code(), static_cast<uint32_t>(TAVRIN_ERROR_NO_ADDRESSES));
}

TEST(LastError, CopyLengths) {
  tavrin::record_error("0123456789", TAVRIN_ERROR_NO_DCI_AVAILABLE);  // 10 bytes
  struct Case {
    size_t len;
    bool null_buf;
    std::string expected;  // what the buffer holds up to its NUL; ignored when nothing is written
    bool writes;
  };
  // A length counts the NUL, so 5 leaves room for "0123" and 10 still loses the last digit; 11 is
  // the first that holds all ten. Length 0 has no room even for the NUL, and nothing is written.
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
    // The result is 10 in every case, also for a cut copy, length 0 or a null buffer, so a caller
    // can ask for the size first.
    EXPECT_EQ(tavrin_last_error(c.null_buf ? nullptr : buf, c.len), 10u);
    if (c.writes) {
      EXPECT_EQ(std::string(buf, c.expected.size()), c.expected);
      EXPECT_EQ(buf[c.expected.size()], '\0');
      EXPECT_EQ(buf[c.expected.size() + 1], '#');  // nothing beyond the NUL
    } else {
      EXPECT_EQ(buf[0], '#');
    }
  }
}

TEST(LastError, CopyIsBytesEvenInsideACharacter) {
  // The bytes are c3 a9 74 c3 a9. Two bytes of buffer take c3 and the NUL, which splits the first
  // character in half.
  tavrin::record_error("\xc3\xa9t\xc3\xa9", TAVRIN_ERROR_NO_DCI_AVAILABLE);  // "été", 5 bytes
  char buf[2];
  EXPECT_EQ(tavrin_last_error(buf, sizeof buf), 5u);
  EXPECT_EQ(buf[0], '\xc3');
  EXPECT_EQ(buf[1], '\0');
}

TEST(LastError, ReadingDoesNotClear) {
  tavrin::record_error("tavrin_init failed: no RDMA addresses provided", TAVRIN_ERROR_NO_DCI_AVAILABLE);
  EXPECT_EQ(last_error_text(), "tavrin_init failed: no RDMA addresses provided");
  EXPECT_EQ(last_error_text(), "tavrin_init failed: no RDMA addresses provided");
}

TEST(LastError, TextAndKindArePerThread) {
  tavrin::record_error("main thread error", TAVRIN_ERROR_NO_DCI_AVAILABLE);
  std::string seen_by_other;
  // 99 is a start value that differs from the expected kind, so the later check proves that the
  // thread stored its own reading.
  uint32_t kind_seen_by_other = 99;
  std::thread([&] {
    // Both reads come before this thread records anything; they would show the main thread's error
    // if the state were shared.
    seen_by_other = last_error_text();
    kind_seen_by_other = tavrin_last_error_code();
    tavrin::record_error("other thread error", TAVRIN_ERROR_PEER_NOT_FOUND);
    EXPECT_EQ(last_error_text(), "other thread error");
    EXPECT_EQ(tavrin_last_error_code(), static_cast<uint32_t>(TAVRIN_ERROR_PEER_NOT_FOUND));
  }).join();
  EXPECT_EQ(seen_by_other, "");
  EXPECT_EQ(kind_seen_by_other, static_cast<uint32_t>(TAVRIN_ERROR_NONE));
  // Checked after the join, when the other thread has certainly recorded its error: that record
  // must not have replaced this thread's text or kind.
  EXPECT_EQ(last_error_text(), "main thread error");
  EXPECT_EQ(tavrin_last_error_code(), static_cast<uint32_t>(TAVRIN_ERROR_NO_DCI_AVAILABLE));
}

TEST(LastError, UnchangedAfterASuccessfulCall) {
  // A recording export that fails, then the same export succeeding.
  auto call = [](bool fail) {
    // guarded turns a failed Result into -1 and a recorded text made of the export's name and the
    // reason, and passes a successful value through without touching the record.
    return tavrin::guarded<int32_t>(
        tavrin::exports::send_completion, [&]() -> morvane_core::Result<int32_t, tavrin::TavError> {
          if (fail) {
            return morvane_core::fail(tavrin::TavError{tavrin::TavError::PeerNotFound{"node-b"}});
          }
          return 0;
        });
  };
  EXPECT_EQ(call(true), -1);
  EXPECT_EQ(call(false), 0);
  EXPECT_EQ(last_error_text(), "tavrin_send_completion failed: peer not found: node-b");
  EXPECT_EQ(tavrin_last_error_code(), static_cast<uint32_t>(TAVRIN_ERROR_PEER_NOT_FOUND));
}

}  // namespace
