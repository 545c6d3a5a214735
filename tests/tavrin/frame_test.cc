// The export frame: handle checks, the barrier, TavError recording and failure values.
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "morvane-core/src/log.h"
#include "tavrin.h"
#include "tavrin/src/frame.h"
#include "tests/support/log_capture.h"

namespace {

using morvane_core::Result;
using morvane_core::log::Level;
using tavrin::TavError;

// The non-zero default matters: a body that ran yields 3, while a refused uint32_t call yields 0,
// so the two can't be confused.
struct FakeNode {
  std::uint32_t nics = 3;
};
struct FakeStream {
  int chunks = 0;
};

// A live handle of kind `magic` naming `object` while the value lives.
class Handle {
 public:
  // The object is neither copied nor freed here, so it must outlive the handle. Tests declare the
  // object first: locals are destroyed in reverse order, which releases the handle before its
  // object goes.
  Handle(std::uint64_t magic, void* object) : magic_(magic), value_(tavrin::handles::insert(magic, object)) {}
  ~Handle() { tavrin::handles::release(value_, magic_); }
  // A copy would release the same handle value a second time in its destructor.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // The result is the handle value in pointer form, not the address of the object; only the handle
  // table can lead from one to the other.
  void* get() const { return tavrin::handles::as_pointer<void>(value_); }

 private:
  // Kept because release needs the kind as well as the value.
  std::uint64_t magic_;
  std::uint64_t value_;
};

// The last error every test starts from; a kind no case below records.
constexpr tavrin_error_code kSentinelCode = TAVRIN_ERROR_NIC_KEY_MISMATCH;

// Collects the records of the frame's target while a test runs.
class Frame : public testing::Test {
 protected:
  // The order matters: capture starts first, then the sentinel is recorded, which itself writes a
  // log record, and the clear drops that record. Each test body thus begins with a known last
  // error and an empty log.
  void SetUp() override {
    log_.emplace();
    tavrin::record_error("sentinel", kSentinelCode);
    log_->clear();
  }
  void TearDown() override { log_.reset(); }

  std::vector<tavrin_test::CapturedLog::Record> records() { return log_->records(); }
  // The buffer bounds what can be compared: an expected text has to fit in 256 bytes with its
  // terminator.
  static std::string last_error() {
    char buf[256];
    tavrin_last_error(buf, sizeof buf);
    return buf;
  }
  // Neither the text nor its kind changed since SetUp.
  static void expect_sentinel() {
    EXPECT_EQ(last_error(), "sentinel");
    EXPECT_EQ(tavrin_last_error_code(), kSentinelCode);
  }

  // Optional so that SetUp and TearDown, not the fixture's constructor and destructor, decide when
  // capturing starts and ends.
  std::optional<tavrin_test::CapturedLog> log_;
};

uint32_t nic_count(void* handle) {
  return tavrin::with_handle<FakeNode>(tavrin::Export{"tavrin_nic_count"}, handle, tavrin::kNodeMagic,
                                       [](FakeNode& n) { return n.nics; });
}

TEST_F(Frame, MagicsSpellTheirNames) {
  const char node[] = "TAVRNODE";
  const char xfer[] = "TAVRXFER";
  const char pool[] = "TAVRPOOL";
  std::uint64_t n = 0, x = 0, p = 0;
  for (int i = 0; i < 8; ++i) {
    // Builds the number with the first character in the highest byte: 'T' gives 0x54, 'A' makes it
    // 0x5441, and after eight steps TAVRNODE is 0x544156524e4f4445. The cast keeps a character
    // from being sign-extended into the higher bytes, and the loop stops before the terminating
    // NUL.
    n = n << 8 | static_cast<unsigned char>(node[i]);
    x = x << 8 | static_cast<unsigned char>(xfer[i]);
    p = p << 8 | static_cast<unsigned char>(pool[i]);
  }
  EXPECT_EQ(tavrin::kNodeMagic, n);
  EXPECT_EQ(tavrin::kStreamMagic, x);
  EXPECT_EQ(tavrin::kSendPoolMagic, p);
}

TEST_F(Frame, GoodHandleRunsTheBody) {
  FakeNode node;
  Handle h(tavrin::kNodeMagic, &node);
  EXPECT_EQ(nic_count(h.get()), 3u);
  EXPECT_TRUE(records().empty());
}

// Null is the one bad handle that leaves no record; it still gives the failure value and leaves
// the last error alone.
TEST_F(Frame, NullHandleFailsSilently) {
  EXPECT_EQ(nic_count(nullptr), 0u);
  EXPECT_TRUE(records().empty());
  expect_sentinel();
}

// Memory that looks like a node, a released handle and a handle of the next generation of
// the same entry: none is read, each is refused with one record.
TEST_F(Frame, AnythingButALiveHandleIsRefusedWithOneRecord) {
  // Starts with the right magic on purpose. If the frame read through the pointer it would find a
  // match; the 0x0 in the expected message shows that it looked the address up instead.
  std::uint64_t not_a_node[2] = {tavrin::kNodeMagic, 0};
  FakeNode node;
  void* released;
  {
    Handle h(tavrin::kNodeMagic, &node);
    // Keeps the pointer past the inner scope, whose end releases the handle it stands for.
    released = h.get();
  }
  Handle reused(tavrin::kNodeMagic, &node);
  // Were both values equal, the loop below would pass a live handle and prove nothing, so the test
  // stops here.
  ASSERT_NE(reused.get(), released);
  for (void* bad : {static_cast<void*>(not_a_node), released}) {
    log_->clear();
    EXPECT_EQ(nic_count(bad), 0u);
    auto r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].level, Level::Debug);
    EXPECT_EQ(r[0].target, "tavrin");
    EXPECT_EQ(r[0].message,
              "tavrin_nic_count: bad handle magic 0x0, expected 0x544156524e4f4445 "
              "\xe2\x80\x94 refusing to deref");
  }
  // Refusing the stale handle must not disturb the live one that took its place.
  EXPECT_EQ(nic_count(reused.get()), 3u);
  expect_sentinel();
}

TEST_F(Frame, NodeAndStreamHandlesAreNotInterchangeable) {
  FakeNode node_object;
  FakeStream stream_object;
  Handle node_handle(tavrin::kNodeMagic, &node_object);
  Handle stream_handle(tavrin::kStreamMagic, &stream_object);
  void* node = node_handle.get();
  void* stream = stream_handle.get();
  FakeStream& counted = stream_object;
  // Both parameters are void*, as at a C boundary, so the compiler accepts swapped arguments and
  // only the run-time check can tell them apart.
  auto chunk = [](void* n, void* s) {
    return tavrin::with_handles<FakeNode, FakeStream>(tavrin::exports::write_chunk, n, tavrin::kNodeMagic, s,
                                                      tavrin::kStreamMagic,
                                                      [](FakeNode&, FakeStream& st) -> Result<int32_t, TavError> {
                                                        st.chunks++;
                                                        return 0;
                                                      });
  };
  EXPECT_EQ(chunk(node, stream), 0);
  EXPECT_EQ(counted.chunks, 1);
  EXPECT_EQ(chunk(stream, node), -1);   // swapped: the node check already refuses
  EXPECT_EQ(chunk(node, node), -1);     // node where the stream belongs
  EXPECT_EQ(chunk(node, nullptr), -1);  // NULL stream: silent
  EXPECT_EQ(counted.chunks, 1);
  auto r = records();
  // Four calls after the good one would be too many to expect: of the three refused, the swapped
  // pair and the doubled node leave a record each, and the NULL stream leaves none.
  ASSERT_EQ(r.size(), 2u);
  // From the swapped call. It names the stream's magic as found and the node's as expected, so the
  // node argument is checked first and the call stops there with a single record.
  EXPECT_EQ(r[0].message,
            "tavrin_write_chunk: bad handle magic 0x5441565258464552, expected "
            "0x544156524e4f4445 \xe2\x80\x94 refusing to deref");
  EXPECT_EQ(r[1].message,
            "tavrin_write_chunk: bad handle magic 0x544156524e4f4445, expected "
            "0x5441565258464552 \xe2\x80\x94 refusing to deref");
  expect_sentinel();
}

TEST_F(Frame, BarrierCatchesEverythingThrown) {
  FakeNode node;
  Handle handle(tavrin::kNodeMagic, &node);
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*thrower)();
  };
  const Case cases[] = {
      {"runtime_error", [] { throw std::runtime_error("boom"); }},
      {"system_error (unusable lock)",
       [] { throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur)); }},
      {"bad_alloc", [] { throw std::bad_alloc(); }},
      {"not an exception type", [] { throw 42; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->clear();
    // If the thrower returned normally, the body would yield &node and the nullptr check would
    // fail, so a case can't pass without throwing.
    void* result = tavrin::with_handle<FakeNode>(tavrin::Export{"tavrin_x"}, handle.get(), tavrin::kNodeMagic,
                                                 [&](FakeNode&) -> void* {
                                                   c.thrower();
                                                   return &node;
                                                 });
    EXPECT_EQ(result, nullptr);
    auto r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].target, "tavrin");
    // The record is the same for every case: neither the export's name nor the exception's own
    // text, such as "boom", appears in it.
    EXPECT_EQ(r[0].message, "tavrin FFI panic caught at boundary");
    // Unlike a returned TavError, a caught exception doesn't replace the last error.
    expect_sentinel();
  }
}

TEST_F(Frame, BarrierHoldsEvenWhenTheSinkThrows) {
  morvane_core::log::set_sink([](Level, std::string_view, std::string_view) { throw std::runtime_error("sink"); });
  std::uint64_t bad[1] = {7};
  EXPECT_EQ(nic_count(bad), 0u);  // the bad-magic record throws inside the barrier
  // Two throws in a row: the body's, then the sink's when the barrier tries to log the first. The
  // caller still gets -1.
  EXPECT_EQ(tavrin::guarded<int32_t>(tavrin::Export{"tavrin_x"}, []() -> int32_t { throw std::runtime_error("x"); }),
            -1);
}

TEST_F(Frame, TavErrorBecomesPrefixedLastError) {
  // The body returns a Result, and guarded unwraps it: a value is passed on, an error becomes -1
  // plus a last error made of the export's name, " failed: " and the error's own text.
  int64_t key = tavrin::guarded<int64_t>(tavrin::exports::register_send_region, []() -> Result<int64_t, TavError> {
    return morvane_core::fail(TavError{TavError::RegistrationFailed{"mmap failed"}});
  });
  EXPECT_EQ(key, -1);
  EXPECT_EQ(last_error(), "tavrin_register_send_region failed: buffer registration failed: mmap failed");
  EXPECT_EQ(tavrin_last_error_code(), TAVRIN_ERROR_REGISTRATION_FAILED);
  auto r = records();
  ASSERT_EQ(r.size(), 1u);  // record_error's own record: the text itself
  EXPECT_EQ(r[0].target, "tavrin");
  EXPECT_EQ(r[0].message, last_error());
}

TEST_F(Frame, SuccessfulResultPassesThrough) {
  // The value is above the int32_t maximum, so a cut to 32 bits on the way out would turn it
  // negative and show up here.
  int64_t key = tavrin::guarded<int64_t>(tavrin::exports::register_send_region_on_nic,
                                         []() -> Result<int64_t, TavError> { return 0xfeedbeefll; });
  EXPECT_EQ(key, 0xfeedbeefll);
  EXPECT_TRUE(records().empty());
  expect_sentinel();
}

TEST_F(Frame, ThirteenPrefixTemplates) {
  struct Case {
    const tavrin::RecordingExport& e;
    const char* name;
  };
  const Case cases[] = {
      {tavrin::exports::init, "tavrin_init"},
      {tavrin::exports::allocate_buffer, "tavrin_allocate_buffer"},
      {tavrin::exports::register_buffer, "tavrin_register_buffer"},
      {tavrin::exports::init_buffer_pool, "tavrin_init_buffer_pool"},
      {tavrin::exports::create_send_pool, "tavrin_create_send_pool"},
      {tavrin::exports::register_send_region, "tavrin_register_send_region"},
      {tavrin::exports::register_send_region_on_nic, "tavrin_register_send_region_on_nic"},
      {tavrin::exports::send_completion, "tavrin_send_completion"},
      {tavrin::exports::write_one, "tavrin_write_one"},
      {tavrin::exports::write_one_on_nic, "tavrin_write_one_on_nic"},
      {tavrin::exports::write_begin, "tavrin_write_begin"},
      {tavrin::exports::write_chunk, "tavrin_write_chunk"},
      {tavrin::exports::write_batch, "tavrin_write_batch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case records the same error code, so without this reset a case that recorded nothing
    // would still pass the code check on the previous one's result.
    tavrin::record_error("sentinel", kSentinelCode);
    EXPECT_STREQ(c.e.name, c.name);
    EXPECT_EQ(c.e.prefix("no DCI available"), std::string(c.name) + " failed: no DCI available");
    // The export's own text when its body fails.
    void* p = tavrin::guarded<void*>(
        c.e, []() -> Result<void*, TavError> { return morvane_core::fail(TavError{TavError::NoDciAvailable{}}); });
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(last_error(), std::string(c.name) + " failed: no DCI available");
    EXPECT_EQ(tavrin_last_error_code(), TAVRIN_ERROR_NO_DCI_AVAILABLE);
  }
}

// Pointers fail as null, signed integers as -1 and unsigned ones as 0; a -1 converted to uint16_t
// would read as 65535, a plausible count.
TEST_F(Frame, FailureValuePerResultType) {
  EXPECT_EQ(tavrin::failure_value<tavrin_node*>(), nullptr);
  EXPECT_EQ(tavrin::failure_value<tavrin_buffer_desc*>(), nullptr);
  EXPECT_EQ(tavrin::failure_value<int32_t>(), -1);
  EXPECT_EQ(tavrin::failure_value<int64_t>(), -1);
  EXPECT_EQ(tavrin::failure_value<uint64_t>(), 0u);
  EXPECT_EQ(tavrin::failure_value<uint32_t>(), 0u);
  EXPECT_EQ(tavrin::failure_value<uint16_t>(), 0u);
  EXPECT_EQ(tavrin::failure_value<size_t>(), 0u);
}

TEST_F(Frame, VoidExportsJustReturn) {
  FakeNode node;
  Handle handle(tavrin::kNodeMagic, &node);
  // With no return value to inspect, this counter shows whether a body ran: 1 after the live
  // handle, and still 1 after the null one.
  int ran = 0;
  tavrin::with_handle<FakeNode>(tavrin::Export{"tavrin_shutdown"}, handle.get(), tavrin::kNodeMagic,
                                [&](FakeNode&) { ran++; });
  tavrin::with_handle<FakeNode>(tavrin::Export{"tavrin_shutdown"}, static_cast<FakeNode*>(nullptr), tavrin::kNodeMagic,
                                [&](FakeNode&) { ran++; });
  // The check is that control comes back at all; an escaping exception would end the test before
  // its last line.
  tavrin::guarded<void>(tavrin::Export{"tavrin_shutdown"}, [] { throw 1; });
  EXPECT_EQ(ran, 1);
}

}  // namespace
