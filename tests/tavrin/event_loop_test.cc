// The per-NIC event loops between two (or more) nodes on the fabric: dispatch of control
// messages and data notifications, reposting, grant cycles, and starting and stopping.
//
// Node A is the node under test; node B drives it with raw verbs through its own NIC 0
// (SENDs of any length, writes with immediate data) and with post_peer_msg.
#include <dirent.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvane-core/src/transport.h"
#include "softfabric/include/softfabric.h"
#include "tavrin/src/event_loop.h"
#include "tavrin/src/nic_config.h"
#include "tavrin/src/peer_msg.h"
#include "tests/support/node_fixture.h"

namespace {

using namespace std::chrono_literals;
using morvane_core::Transport;
using tavrin::NicContext;
using tavrin::TavNode;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// What the host callbacks saw. Callbacks are plain C pointers, so they report here.
struct Seen {
  struct Completion {
    std::uint64_t req_id;
    std::uint32_t status;
    std::size_t nic;
    std::uint64_t reposts;  // recv_reposts of the observed NIC at the time of the call
    std::uint64_t call;     // place among all callbacks of either kind
  };
  struct Receive {
    std::uint32_t imm;
    std::size_t nic;
    std::uint64_t reposts;
    std::optional<std::size_t> arrival;  // arrival_nic[imm] at the time of the call
    std::uint64_t call;
  };
  std::mutex mutex;
  std::uint64_t calls = 0;  // guarded by mutex
  std::vector<Completion> completions;
  std::vector<Receive> receives;
  std::atomic<NicContext*> observed{nullptr};
  std::atomic<tavrin::ArrivalMap*> arrivals{nullptr};
};
Seen g_seen;

std::uint64_t observed_reposts() {
  NicContext* nic = g_seen.observed.load();
  return nic == nullptr ? 0 : nic->counters().recv_reposts.load();
}

void on_completion(std::uint64_t req_id, std::uint32_t status, std::size_t nic) {
  const std::uint64_t reposts = observed_reposts();
  std::lock_guard lock(g_seen.mutex);
  g_seen.completions.push_back({req_id, status, nic, reposts, g_seen.calls++});
}

void on_receive(std::uint32_t imm, std::size_t nic) {
  const std::uint64_t reposts = observed_reposts();
  std::optional<std::size_t> arrival;
  if (tavrin::ArrivalMap* map = g_seen.arrivals.load()) arrival = map->oldest(imm);
  std::lock_guard lock(g_seen.mutex);
  g_seen.receives.push_back({imm, nic, reposts, arrival, g_seen.calls++});
}

std::vector<Seen::Completion> completions() {
  std::lock_guard lock(g_seen.mutex);
  return g_seen.completions;
}
std::vector<Seen::Receive> receives() {
  std::lock_guard lock(g_seen.mutex);
  return g_seen.receives;
}

// Polls `pred` until it holds or a generous limit passes.
// Polled finely: several cases time the loop's reaction.
bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 10s) {
  return tavrin_test::eventually(pred, limit, 200us);
}

// Raw traffic from NIC 0 of one node to one NIC of another: registered source and target
// buffers, the address handle, and one initiator per operation.
class Link {
 public:
  Link(TavNode& from, TavNode& to, std::size_t to_nic = 0)
      : from_(*from.nics()[0]), to_(*to.nics()[to_nic]), key_(from.dc_access_key()) {
    auto src_mr = from_.register_mr(src_.data(), src_.size());
    auto dst_mr = to_.register_mr(dst_.data(), dst_.size());
    EXPECT_TRUE(src_mr.ok() && dst_mr.ok());
    if (src_mr) src_mr_ = *src_mr;
    if (dst_mr) dst_mr_ = *dst_mr;
  }

  tavrin::PeerNic target() const { return tavrin::PeerNic{to_.gid(), to_.dctn(), to_.lid()}; }

  // One SEND of `len` bytes (the first bytes of `bytes`, zero-padded).
  bool send(const std::uint8_t* bytes, std::size_t n, std::uint32_t len) {
    std::fill(src_.begin(), src_.end(), 0);
    std::memcpy(src_.data(), bytes, std::min<std::size_t>(n, len));
    return run([&](const morvane_core::Dci& dci, morvane_core::AddressHandle ah) {
      return Transport::post_dc_send(dci, ah, to_.dctn(), key_, addr(src_), src_mr_->lkey, len, 1);
    });
  }
  bool send(const tavrin::PeerMsg& msg, std::uint32_t len = tavrin::kPeerMsgSize) {
    std::uint8_t bytes[tavrin::kPeerMsgSize];
    tavrin::encode_peer_msg(msg, bytes);
    return send(bytes, sizeof bytes, len);
  }

  // One RDMA WRITE WITH IMMEDIATE of 8 bytes into the target node's registered buffer.
  bool write_imm(std::uint32_t imm) {
    return run([&](const morvane_core::Dci& dci, morvane_core::AddressHandle ah) {
      return Transport::post_dc_write_imm(dci, ah, to_.dctn(), key_, addr(src_), src_mr_->lkey, addr(dst_),
                                          dst_mr_->rkey, 8, imm, 2);
    });
  }

  // A control message through the library's own sender.
  bool post(const tavrin::PeerMsg& msg) { return tavrin::post_peer_msg(from_, target(), msg, key_, 5s).ok(); }

 private:
  // 256 bytes on a page of their own. Registering memory that others may write moves its
  // pages onto shared files, and a write another thread makes meanwhile to an object sharing
  // such a page (the loops run already) would be lost in the move.
  class PageBuffer {
   public:
    PageBuffer() : page_(static_cast<std::uint8_t*>(std::aligned_alloc(kPage, kPage))) {
      if (page_ != nullptr) std::memset(page_, 0, kPage);
    }
    ~PageBuffer() { std::free(page_); }
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;
    std::uint8_t* data() const { return page_; }
    std::size_t size() const { return 256; }
    std::uint8_t* begin() const { return page_; }
    std::uint8_t* end() const { return page_ + size(); }

   private:
    static constexpr std::size_t kPage = 4096;
    std::uint8_t* page_;
  };

  static std::uint64_t addr(const PageBuffer& b) { return reinterpret_cast<std::uint64_t>(b.data()); }

  template <class Post>
  bool run(Post&& post_op) {
    auto ah = from_.get_or_create_ah(to_.gid(), to_.lid());
    if (!ah) return false;
    auto dci = from_.dci_pool().acquire();
    if (!dci) return false;
    auto posted = post_op(dci->dci(), *ah);
    bool ok = posted.ok();
    if (ok) ok = Transport::poll_cq(dci->dci().cq(), 5s).ok();
    if (!ok) (void)from_.dci_pool().recover(dci->dci());
    return ok;
  }

  NicContext& from_;
  NicContext& to_;
  std::uint64_t key_;
  PageBuffer src_;
  PageBuffer dst_;
  morvane_core::MrRef src_mr_;  // released before the buffers
  morvane_core::MrRef dst_mr_;
};

tavrin_config small_config() {
  tavrin_config c = tavrin::default_config();
  c.dci_count = 4;
  c.recv_slot_count = 128;
  c.initial_peer_credits = 10;
  return c;
}
constexpr std::int64_t kInitialCredits = 10;

class EventLoop : public ::testing::Test {
 protected:
  void SetUp() override { reset_seen(); }
  void TearDown() override {
    sf_reset_faults();
    extra_.clear();
    pair_ = {};
    reset_seen();
  }

  static void reset_seen() {
    g_seen.observed = nullptr;
    g_seen.arrivals = nullptr;
    std::lock_guard lock(g_seen.mutex);
    g_seen.completions.clear();
    g_seen.receives.clear();
  }

  // A on `a_addrs`, B on mlx5_1, registered as each other's peers; A's callbacks installed.
  void open(const tavrin_config& config, std::initializer_list<const char*> a_addrs = {"mlx5_0"}) {
    config_ = config;
    pair_ = tavrin_test::make_node_pair(a_addrs, {"mlx5_1"}, &config_);
    ASSERT_TRUE(pair_.ok()) << tavrin_test::last_error_text();
    a().set_receive_callback(on_receive);
    a().set_completion_callback(on_completion);
    g_seen.observed = a().nics()[0].get();
    g_seen.arrivals = &tavrin_test::arrival_nic(a());
  }

  // Another node on `addr`, registered at A as `id` and knowing A (whose grants it takes
  // only from a registered peer), its loops running.
  TavNode& add_peer_of_a(const std::string& id, const char* addr = "mlx5_1") {
    extra_.push_back(tavrin_test::make_node({addr}, &config_));
    EXPECT_NE(extra_.back(), nullptr) << tavrin_test::last_error_text();
    tavrin_test::register_peer(pair_.a.get(), id, extra_.back().get());
    tavrin_test::register_peer(extra_.back().get(), "node-a", pair_.a.get());
    TavNode& node = tavrin_test::internal(extra_.back().get());
    node.start_event_loops();
    return node;
  }

  TavNode& a() { return tavrin_test::internal(pair_.a.get()); }
  TavNode& b() { return tavrin_test::internal(pair_.b.get()); }
  NicContext& a_nic(std::size_t i = 0) { return *a().nics()[i]; }
  tavrin_stats a_stats(std::size_t i = 0) { return tavrin::stats_of(a_nic(i).counters()); }

  // Credits a node's NIC 0 received from A's NIC 0 in grants.
  std::int64_t granted_by_a(TavNode& node) {
    auto credits = node.nics()[0]->flow().credits(a_nic().gid());
    return credits ? *credits - kInitialCredits : 0;
  }

  // Waits until A has handed `n` data notifications to its host in total.
  bool receives_reach(std::size_t n) {
    return eventually([&] { return receives().size() >= n; });
  }

  tavrin_config config_{};
  tavrin_test::NodePair pair_;
  std::vector<tavrin_test::NodePtr> extra_;
};

// ---- dispatch ----

TEST_F(EventLoop, CompletionMessageReachesTheCallbackBeforeItsSlotIsReposted) {
  open(small_config(), {"mlx5_0", "mlx5_1"});
  g_seen.observed = a().nics()[1].get();
  a().start_event_loops();
  Link link(b(), a(), 1);
  ASSERT_TRUE(link.post(tavrin::completion_msg(0x8877665544332211ull, 0xA5A5A5A5u)));

  ASSERT_TRUE(eventually([] { return completions().size() == 1; }));
  const Seen::Completion c = completions()[0];
  EXPECT_EQ(c.req_id, 0x8877665544332211ull);
  EXPECT_EQ(c.status, 0xA5A5A5A5u);
  EXPECT_EQ(c.nic, 1u);
  EXPECT_EQ(c.reposts, 0u) << "the slot went back before the callback ran";
  ASSERT_TRUE(eventually([&] { return a_stats(1).recv_reposts == 1; }));
  EXPECT_EQ(a_stats(1).recv_completions, 1u);
  EXPECT_EQ(a_stats(0).recv_completions, 0u);
  EXPECT_TRUE(receives().empty());
}

TEST_F(EventLoop, WriteWithImmediateReachesTheCallbackAfterRepostAndArrivalRecord) {
  open(small_config(), {"mlx5_0", "mlx5_1"});
  g_seen.observed = a().nics()[1].get();
  a().start_event_loops();
  Link link(b(), a(), 1);
  ASSERT_TRUE(link.write_imm(0xDEADBEEF));

  ASSERT_TRUE(receives_reach(1));
  const Seen::Receive r = receives()[0];
  EXPECT_EQ(r.imm, 0xDEADBEEFu);
  EXPECT_EQ(r.nic, 1u);
  EXPECT_EQ(r.reposts, 1u) << "the callback ran before the slot went back";
  EXPECT_EQ(r.arrival, std::optional<std::size_t>(1));
  EXPECT_EQ(a().nics()[1]->grants().reposts_since_grant().load(), 1u);
  EXPECT_TRUE(completions().empty());
}

// Messages that never reach the host; each must give its slot back, which with a single
// receive slot is what lets the next message in at all.
struct IgnoredCase {
  const char* what;
  std::uint32_t kind;
  std::uint32_t len;
  const char* record;  // exact record, or a prefix when it ends in '*'
};

TEST_F(EventLoop, IgnoredMessagesCostOneRecordAndReturnTheirSlot) {
  tavrin_config config = small_config();
  config.recv_slot_count = 1;
  config.recv_buf_size = 64;
  open(config);
  a().start_event_loops();
  Link link(b(), a());

  const IgnoredCase cases[] = {
      {"undersized SEND", 0, 39, "tavrin NIC0 undersized SEND (39 < 40 bytes); ignoring"},
      {"empty SEND", 0, 0, "tavrin NIC0 undersized SEND (0 < 40 bytes); ignoring"},
      {"kind 3", 3, 40, "tavrin NIC0 unknown PeerMsg kind: 3"},
      {"largest kind", 0xFFFFFFFFu, 64, "tavrin NIC0 unknown PeerMsg kind: 4294967295"},
      {"SEND larger than the slot", 0, 65, "tavrin NIC0 recv CQ error: status=*"},
  };
  std::uint64_t expected_msgs = 0;
  std::uint64_t expected_errors = 0;
  for (const IgnoredCase& c : cases) {
    SCOPED_TRACE(c.what);
    tavrin_test::CapturedLog log;
    const tavrin::PeerMsg msg{c.kind, 0, 5, 6, 7, tavrin::Gid{}};
    (void)link.send(msg, c.len);  // the oversized one fails at the sender too
    ++expected_msgs;
    if (c.len > 64) ++expected_errors;
    ASSERT_TRUE(eventually([&] { return a_stats().recv_reposts == expected_msgs; }));
    EXPECT_EQ(a_stats().recv_completions, expected_msgs);
    EXPECT_EQ(a_stats().recv_errors, expected_errors);
    const std::string record = c.record;
    if (record.back() == '*') {
      EXPECT_EQ(log.count_prefix("tavrin::event_loop", record.substr(0, record.size() - 1)), 1u);
    } else {
      EXPECT_EQ(log.count("tavrin::event_loop", record), 1u) << ::testing::PrintToString(log.messages());
    }
  }
  EXPECT_TRUE(completions().empty());
  EXPECT_TRUE(receives().empty());

  // The one slot is still in the queue: a proper message gets through after all of them.
  ASSERT_TRUE(link.send(tavrin::completion_msg(77, 1)));
  ASSERT_TRUE(eventually([] { return completions().size() == 1; }));
  EXPECT_EQ(completions()[0].req_id, 77u);
}

TEST_F(EventLoop, ErrorCompletionNamesItsSlot) {
  tavrin_config config = small_config();
  config.recv_slot_count = 1;
  open(config);
  tavrin_test::CapturedLog log;
  a().start_event_loops();
  Link link(b(), a());
  (void)link.send(tavrin::completion_msg(1, 1), 200);
  ASSERT_TRUE(eventually([&] { return a_stats().recv_reposts == 1; }));
  const auto messages = log.messages("tavrin::event_loop");
  const auto it = std::find_if(messages.begin(), messages.end(),
                               [](const std::string& m) { return m.rfind("tavrin NIC0 recv CQ error: ", 0) == 0; });
  ASSERT_NE(it, messages.end());
  EXPECT_THAT(*it, ::testing::MatchesRegex("tavrin NIC0 recv CQ error: status=[1-9][0-9]* vendor_err=[0-9]+ slot=0"));
  EXPECT_TRUE(completions().empty());
}

// A decoded completion naming a slot the NIC never posted (the receive CQ cannot produce one,
// a decoder fault could): counted, recorded, nothing read, reposted or called back.
TEST_F(EventLoop, CompletionOfAnUnknownSlotIsIgnored) {
  tavrin_config config = small_config();
  config.recv_slot_count = 4;
  open(config);
  tavrin_test::CapturedLog log;
  const tavrin::LoopShared shared = tavrin_test::loop_shared(a());
  for (std::uint64_t slot : {std::uint64_t{4}, std::uint64_t{1} << 32, ~std::uint64_t{0}}) {
    tavrin::RecvCompletion c{};
    c.slot = slot;
    c.ok = true;
    c.opcode = tavrin::RecvCompletion::Opcode::RecvWithImm;
    c.imm = 9;
    tavrin::dispatch_recv_completion(a_nic(), shared, c);
    EXPECT_EQ(
        log.count("tavrin::event_loop", fmt::format("tavrin NIC0 recv completion for unknown slot {}; ignoring", slot)),
        1u);
  }
  EXPECT_EQ(a_stats().recv_completions, 3u);
  EXPECT_EQ(a_stats().recv_reposts, 0u);
  EXPECT_TRUE(receives().empty());
  EXPECT_FALSE(tavrin_test::arrival_nic(a()).contains(std::uint32_t{9}));
}

TEST_F(EventLoop, LongMessageIsDecodedFromItsFirst40Bytes) {
  tavrin_config config = small_config();
  config.recv_buf_size = 64;
  open(config);
  a().start_event_loops();
  Link link(b(), a());
  std::uint8_t bytes[64];
  std::memset(bytes, 0xC3, sizeof bytes);
  tavrin::encode_peer_msg(tavrin::completion_msg(0x0123456789ABCDEFull, 31), bytes);
  ASSERT_TRUE(link.send(bytes, sizeof bytes, 64));
  ASSERT_TRUE(eventually([] { return completions().size() == 1; }));
  EXPECT_EQ(completions()[0].req_id, 0x0123456789ABCDEFull);
  EXPECT_EQ(completions()[0].status, 31u);
  EXPECT_EQ(completions()[0].nic, 0u);
}

// Writes and completion notices that arrive together are drained as one batch: the host
// hears of them in the order they arrived, whichever kind each is.
TEST_F(EventLoop, WritesAndNoticesOfOneBatchReachTheHostInArrivalOrder) {
  open(small_config());
  Link link(b(), a());
  ASSERT_TRUE(link.write_imm(0x80));
  ASSERT_TRUE(link.send(tavrin::completion_msg(1, 0)));
  ASSERT_TRUE(link.write_imm(0x81));
  ASSERT_TRUE(link.send(tavrin::completion_msg(2, 0)));
  a().start_event_loops();
  ASSERT_TRUE(eventually([] { return receives().size() == 2 && completions().size() == 2; }));
  const std::vector<Seen::Receive> r = receives();
  const std::vector<Seen::Completion> c = completions();
  EXPECT_EQ(r[0].imm, 0x80u);
  EXPECT_EQ(c[0].req_id, 1u);
  EXPECT_EQ(r[1].imm, 0x81u);
  EXPECT_EQ(c[1].req_id, 2u);
  EXPECT_LT(r[0].call, c[0].call);
  EXPECT_LT(c[0].call, r[1].call);
  EXPECT_LT(r[1].call, c[1].call);
}

// A grant counts from a NIC of a registered peer or one this NIC has written to; from any
// other GID it is dropped with a record and leaves no entry behind.
TEST_F(EventLoop, CreditGrantCountsOnlyFromAKnownSender) {
  struct Case {
    const char* what;
    bool peer_nic;    // the sender is B's NIC, a registered peer's
    bool written_to;  // A's NIC has a credit entry for it (as after a write)
    bool counted;
  } cases[] = {
      {"a registered peer's NIC", true, false, true},
      {"a NIC written to", false, true, true},
      {"an unknown GID", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_seen();
    pair_ = {};
    open(small_config());
    a().start_event_loops();
    Link link(b(), a());
    tavrin::Gid sender{};
    sender[15] = 0x99;
    if (c.peer_nic) sender = b().nics()[0]->gid();
    if (c.written_to) (void)a_nic().flow().credit_entry(sender);
    const std::size_t entries = a_nic().flow().credit_entries();
    tavrin_test::CapturedLog log;
    ASSERT_TRUE(link.post(tavrin::credit_grant_msg(3, sender)));
    ASSERT_TRUE(eventually([&] { return a_stats().recv_reposts == 1; }));
    if (c.counted) {
      EXPECT_EQ(a_stats().grants_received, 1u);
      // An entry starts with the initial credits (below the cap), then takes the grant.
      EXPECT_EQ(a_nic().flow().credits(sender), std::optional<std::int64_t>(kInitialCredits + 3));
      EXPECT_EQ(a_nic().flow().credit_entries(), entries + (c.written_to ? 0 : 1));
    } else {
      EXPECT_EQ(a_stats().grants_received, 0u);
      EXPECT_EQ(a_nic().flow().credits(sender), std::nullopt);
      EXPECT_EQ(a_nic().flow().credit_entries(), entries);
      EXPECT_EQ(log.count("tavrin::event_loop",
                          "tavrin NIC0 credit grant from unknown GID " + tavrin::gid_hex(sender) + "; dropping"),
                1u)
          << ::testing::PrintToString(log.messages());
    }
    EXPECT_TRUE(completions().empty());
  }
}

// A flood of grants from GIDs of no peer leaves the credit table as it was.
TEST_F(EventLoop, GrantFloodFromUnknownGidsLeavesTheCreditTableFlat) {
  open(small_config());
  a().start_event_loops();
  Link link(b(), a());
  const std::size_t entries = a_nic().flow().credit_entries();
  constexpr std::uint16_t kForged = 500;
  for (std::uint16_t i = 1; i <= kForged; ++i) {
    tavrin::Gid forged{0x20, 0x01, 0x0d, 0xb8};  // documentation prefix: no fabric port has it
    forged[14] = static_cast<std::uint8_t>(i >> 8);
    forged[15] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(link.post(tavrin::credit_grant_msg(1000, forged)));
  }
  ASSERT_TRUE(eventually([&] { return a_stats().recv_reposts == kForged; }));
  EXPECT_EQ(a_nic().flow().credit_entries(), entries);
  EXPECT_EQ(a_stats().grants_received, 0u);
}

// A credit request from a registered peer's NIC is kept until the host acknowledges that
// peer's writes and answered with their slots; one from any other GID is dropped with a
// record and leaves nothing behind.
TEST_F(EventLoop, CreditRequestIsAnsweredOnlyForARegisteredPeersNic) {
  for (const bool known : {true, false}) {
    SCOPED_TRACE(known ? "a registered peer's NIC" : "an unknown GID");
    reset_seen();
    pair_ = {};
    open(small_config());
    a().start_event_loops();
    b().start_event_loops();
    Link link(b(), a());
    tavrin::Gid sender{0x20, 0x01, 0x0d, 0xb8};
    if (known) sender = b().nics()[0]->gid();
    constexpr int kWrites = 3;
    for (int i = 0; i < kWrites; ++i) ASSERT_TRUE(link.write_imm(0x50 + i));
    ASSERT_TRUE(receives_reach(kWrites));
    tavrin_test::CapturedLog log;
    ASSERT_TRUE(link.post(tavrin::credit_request_msg(sender)));
    ASSERT_TRUE(eventually([&] { return a_stats().recv_reposts == kWrites + 1; }));
    for (int i = 0; i < kWrites; ++i) {
      ASSERT_EQ(tavrin_send_completion(pair_.a.get(), pair_.b_id.c_str(), 0x50 + i, 0), 0)
          << tavrin_test::last_error_text();
    }
    if (known) {
      ASSERT_TRUE(eventually([&] { return granted_by_a(b()) == kWrites; })) << granted_by_a(b());
      EXPECT_TRUE(eventually([&] { return a_nic().grants().requests().empty(); }));
      EXPECT_EQ(a_nic().counters().credit_requests_received.load(), 1u);
    } else {
      EXPECT_EQ(log.count("tavrin::event_loop",
                          "tavrin NIC0 credit request from unknown GID 20010db8000000000000000000000000; ignoring"),
                1u)
          << ::testing::PrintToString(log.messages());
      EXPECT_THAT(a_nic().grants().requests(), ::testing::IsEmpty());
      EXPECT_EQ(a_nic().counters().credit_requests_received.load(), 0u);
    }
  }
}

// Writes into one buffer, again and again, each acknowledged after all have arrived: every
// arrival has its own record, so every acknowledgement counts its slot as consumed.
TEST_F(EventLoop, RepeatedWritesIntoOneBufferAreEachAcknowledged) {
  open(small_config());
  a().start_event_loops();
  b().start_event_loops();
  Link link(b(), a());
  constexpr int kWrites = 5;
  for (int i = 0; i < kWrites; ++i) ASSERT_TRUE(link.write_imm(0x77));
  ASSERT_TRUE(receives_reach(kWrites));
  for (int i = 0; i < kWrites; ++i) {
    ASSERT_EQ(tavrin_send_completion(pair_.a.get(), pair_.b_id.c_str(), 0x77, 0), 0) << tavrin_test::last_error_text();
  }
  EXPECT_FALSE(tavrin_test::arrival_nic(a()).contains(0x77u));
  std::uint64_t acknowledged = 0;
  for (const auto& [id, n] : a_nic().grants().acknowledged()) acknowledged += n;
  // Either still waiting to be granted or granted back between batches.
  ASSERT_TRUE(eventually([&] {
    std::uint64_t left = 0;
    for (const auto& [id, n] : a_nic().grants().acknowledged()) left += n;
    return granted_by_a(b()) + static_cast<std::int64_t>(left) == kWrites;
  })) << acknowledged
      << " acknowledged, " << granted_by_a(b()) << " granted";
}

TEST_F(EventLoop, WithoutCallbacksBookkeepingStillHappens) {
  open(small_config());
  a().set_receive_callback(nullptr);
  a().set_completion_callback(nullptr);
  a().start_event_loops();
  Link link(b(), a());
  ASSERT_TRUE(link.write_imm(0x5151));
  ASSERT_TRUE(link.send(tavrin::completion_msg(1, 0)));
  ASSERT_TRUE(eventually([&] { return a_stats().recv_reposts == 2; }));
  EXPECT_EQ(tavrin_test::arrival_nic(a()).oldest(0x5151u), std::optional<std::size_t>(0));
  EXPECT_EQ(a_nic().grants().reposts_since_grant().load(), 1u);

  // Installed while running: used from the next event on. The completion callback is a
  // fence: the write before it has been dispatched once it runs.
  a().set_receive_callback(on_receive);
  a().set_completion_callback(on_completion);
  ASSERT_TRUE(link.write_imm(0x5252));
  ASSERT_TRUE(link.send(tavrin::completion_msg(2, 0)));
  ASSERT_TRUE(eventually([] { return completions().size() == 1; }));
  ASSERT_EQ(receives().size(), 1u);
  EXPECT_EQ(receives()[0].imm, 0x5252u);
  EXPECT_EQ(completions()[0].req_id, 2u);

  // Removed again.
  a().set_receive_callback(nullptr);
  ASSERT_TRUE(link.write_imm(0x5353));
  ASSERT_TRUE(link.send(tavrin::completion_msg(3, 0)));
  ASSERT_TRUE(eventually([] { return completions().size() == 2; }));
  EXPECT_EQ(receives().size(), 1u);
  EXPECT_TRUE(tavrin_test::arrival_nic(a()).contains(0x5353u));
}

TEST_F(EventLoop, StoppedLoopsLeaveArrivalsQueuedUntilRestart) {
  open(small_config());
  Link link(b(), a());
  ASSERT_TRUE(link.write_imm(1));
  ASSERT_TRUE(link.write_imm(2));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(a_stats().recv_completions, 0u);
  a().start_event_loops();
  ASSERT_TRUE(receives_reach(2));
  std::vector<std::uint32_t> imms;
  for (const auto& r : receives()) imms.push_back(r.imm);
  EXPECT_THAT(imms, ElementsAre(1u, 2u));
}

// Every posted receive can complete while the loops are stopped: more arrivals than
// cq_depth must neither overrun the receive CQ nor fail the writers.
TEST_F(EventLoop, StoppedLoopsHoldMoreArrivalsThanCqDepth) {
  tavrin_config config = small_config();
  config.cq_depth = 16;
  config.recv_slot_count = 64;
  open(config);
  Link link(b(), a());
  for (std::uint32_t i = 0; i < 40; ++i) ASSERT_TRUE(link.write_imm(100 + i)) << i;
  a().start_event_loops();
  ASSERT_TRUE(receives_reach(40));
  EXPECT_EQ(a_stats().recv_errors, 0u);
  std::vector<std::uint32_t> imms;
  for (const auto& r : receives()) imms.push_back(r.imm);
  for (std::uint32_t i = 0; i < 40; ++i) EXPECT_EQ(imms[i], 100 + i);
}

// ---- grant cycles ----

TEST_F(EventLoop, GrantFollowsExactlyTheBatchOfImmediates) {
  tavrin_config config = small_config();
  config.credit_grant_batch = 4;
  open(config);
  a().start_event_loops();
  b().start_event_loops();
  Link link(b(), a());
  for (std::uint32_t i = 1; i <= 3; ++i) ASSERT_TRUE(link.write_imm(i));
  ASSERT_TRUE(receives_reach(3));
  EXPECT_EQ(a_stats().grants_sent, 0u);
  EXPECT_EQ(a_nic().grants().reposts_since_grant().load(), 3u);
  // Completion notices and grants received do not count toward a grant.
  ASSERT_TRUE(link.send(tavrin::completion_msg(9, 0)));
  ASSERT_TRUE(link.post(tavrin::credit_grant_msg(1, tavrin::Gid{})));
  ASSERT_TRUE(eventually([&] { return a_stats().recv_reposts == 5; }));
  EXPECT_EQ(a_stats().grants_sent, 0u);

  ASSERT_TRUE(link.write_imm(4));
  ASSERT_TRUE(receives_reach(4));
  // The grant is sent before the receive callback runs.
  EXPECT_EQ(a_stats().grants_sent, 1u);
  EXPECT_EQ(a_stats().peer_msgs_sent, 1u);
  EXPECT_EQ(a_stats().grant_failures, 0u);
  EXPECT_EQ(a_nic().grants().reposts_since_grant().load(), 0u);
  ASSERT_TRUE(eventually([&] { return b().nics()[0]->counters().grants_received.load() == 1; }));
  EXPECT_EQ(granted_by_a(b()), 4);
}

struct SplitCase {
  const char* what;
  std::uint32_t batch;
  std::vector<std::uint64_t> consumed;  // per peer (B first); all zero: even split
  std::vector<std::int64_t> expected;   // per peer; unordered when even
  std::vector<std::uint64_t> left;      // consumption left per peer after the cycle
  std::uint32_t pending;                // budget left for later acknowledgements
};

// A writer holds at most the per-peer cap in credits; a batch above it would never fill.
TEST_F(EventLoop, GrantBatchAboveTheCreditCapGrantsAtTheCap) {
  tavrin_config config = small_config();
  config.credit_grant_batch = 100;  // 128 slots, one peer: the cap is 64
  open(config);
  ASSERT_EQ(a_nic().flow().peer_credit_cap(), 64);
  a().start_event_loops();
  b().start_event_loops();
  Link link(b(), a());
  for (std::uint32_t i = 1; i <= 63; ++i) ASSERT_TRUE(link.write_imm(i));
  ASSERT_TRUE(receives_reach(63));
  EXPECT_EQ(a_stats().grants_sent, 0u);
  ASSERT_TRUE(link.write_imm(64));
  ASSERT_TRUE(receives_reach(64));
  EXPECT_EQ(a_stats().grants_sent, 1u);
  EXPECT_EQ(a_nic().grants().reposts_since_grant().load(), 0u);
}

TEST_F(EventLoop, GrantIsSplitAmongPeers) {
  const SplitCase cases[] = {
      {"even over two", 4, {0, 0}, {2, 2}, {0, 0}, 0},
      {"even over three", 5, {0, 0, 0}, {2, 2, 1}, {0, 0, 0}, 0},
      {"even, fewer credits than peers", 2, {0, 0, 0}, {1, 1, 0}, {0, 0, 0}, 0},
      {"proportional over two", 4, {3, 1}, {3, 1}, {0, 0}, 0},
      {"proportional over three", 6, {3, 2, 1}, {3, 2, 1}, {0, 0, 0}, 0},
      // 40/12 = 3 r4 and 8/12 = 0 r8: the remainder decides; the rest waits for next time.
      {"uncovered consumption waits", 4, {10, 2}, {3, 1}, {7, 1}, 0},
      // Never more than a peer acknowledged: the rest of the batch waits for the next ones.
      {"only some peers consumed", 4, {0, 2, 0}, {0, 2, 0}, {0, 0, 0}, 2},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.what);
    reset_seen();
    extra_.clear();
    pair_ = {};
    tavrin_config config = small_config();
    config.credit_grant_batch = c.batch;
    open(config);
    b().start_event_loops();
    std::vector<TavNode*> peers{&b()};
    std::vector<std::string> ids{"node-b"};
    for (std::size_t i = 1; i < c.consumed.size(); ++i) {
      ids.push_back("peer-" + std::to_string(i));
      peers.push_back(&add_peer_of_a(ids.back(), i % 2 ? "mlx5_1" : "mlx5_0"));
    }
    for (std::size_t i = 0; i < ids.size(); ++i)
      for (std::uint64_t n = 0; n < c.consumed[i]; ++n) a_nic().grants().record_acknowledged(ids[i]);

    // Queued before A's loop starts, so the batch is taken in one pass: consumption is
    // recorded already, and a pause between arrivals must not grant it before the batch.
    Link link(b(), a());
    for (std::uint32_t i = 0; i < c.batch; ++i) ASSERT_TRUE(link.write_imm(100 + i));
    a().start_event_loops();
    ASSERT_TRUE(receives_reach(c.batch));

    const auto nonzero = std::count_if(c.expected.begin(), c.expected.end(), [](auto g) { return g > 0; });
    EXPECT_EQ(a_stats().grants_sent, static_cast<std::uint64_t>(nonzero));
    EXPECT_EQ(a_nic().grants().reposts_since_grant().load(), c.pending);
    std::vector<std::int64_t> granted;
    ASSERT_TRUE(eventually([&] {
      std::uint64_t received = 0;
      for (TavNode* p : peers) received += p->nics()[0]->counters().grants_received.load();
      return received == static_cast<std::uint64_t>(nonzero);
    }));
    for (TavNode* p : peers) granted.push_back(granted_by_a(*p));
    const bool even = std::all_of(c.consumed.begin(), c.consumed.end(), [](auto n) { return n == 0; });
    if (even) {
      EXPECT_THAT(granted, UnorderedElementsAreArray(c.expected));
    } else {
      EXPECT_EQ(granted, c.expected);
    }

    std::map<std::string, std::uint64_t> left;
    for (auto& [id, n] : a_nic().grants().acknowledged()) left[id] = n;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(left[ids[i]], c.left[i]) << ids[i];
    }
  }
}

TEST_F(EventLoop, PeersWithoutEntriesAreNeitherCountedNorGranted) {
  tavrin_config config = small_config();
  config.credit_grant_batch = 4;
  open(config);
  a().register_peer("no-nics", nullptr, 0);
  b().start_event_loops();
  a().start_event_loops();
  Link link(b(), a());
  for (std::uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(link.write_imm(i));
  ASSERT_TRUE(receives_reach(4));
  EXPECT_EQ(a_stats().grants_sent, 1u);
  EXPECT_EQ(a_stats().grant_failures, 0u);
  ASSERT_TRUE(eventually([&] { return b().nics()[0]->counters().grants_received.load() == 1; }));
  EXPECT_EQ(granted_by_a(b()), 4);
}

TEST_F(EventLoop, ShareOfAnUnregisteredPeerReturnsToTheBudget) {
  tavrin_config config = small_config();
  config.credit_grant_batch = 4;
  open(config);
  a_nic().grants().record_acknowledged("node-b");
  a_nic().grants().record_acknowledged("ghost");
  b().start_event_loops();
  Link link(b(), a());
  // Queued first, so that the batch is taken in one pass (see GrantIsSplitAmongPeers).
  for (std::uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(link.write_imm(i));
  a().start_event_loops();
  ASSERT_TRUE(receives_reach(4));
  EXPECT_EQ(a_stats().grants_sent, 1u);
  // Shares stop at what was acknowledged: one each, the ghost's goes back with the rest.
  EXPECT_EQ(a_nic().grants().reposts_since_grant().load(), 3u);
  ASSERT_TRUE(eventually([&] { return b().nics()[0]->counters().grants_received.load() == 1; }));
  EXPECT_EQ(granted_by_a(b()), 1);
  EXPECT_TRUE(a_nic().grants().acknowledged().empty());
}

TEST_F(EventLoop, GrantCycleWithoutPeersDropsTheBudget) {
  tavrin_config config = small_config();
  config.credit_grant_batch = 4;
  config_ = config;
  // A knows no peer; B writes to it without being registered there.
  pair_.a = tavrin_test::make_node({"mlx5_0"}, &config_);
  pair_.b = tavrin_test::make_node({"mlx5_1"}, &config_);
  ASSERT_TRUE(pair_.ok()) << tavrin_test::last_error_text();
  a().set_receive_callback(on_receive);
  a().start_event_loops();
  Link link(b(), a());
  for (std::uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(link.write_imm(i));
  ASSERT_TRUE(receives_reach(4));
  EXPECT_EQ(a_nic().grants().reposts_since_grant().load(), 0u);
  EXPECT_EQ(a_stats().grants_sent, 0u);
  EXPECT_EQ(a_stats().grant_failures, 0u);
  ASSERT_TRUE(link.write_imm(5));
  ASSERT_TRUE(receives_reach(5));
  EXPECT_EQ(a_nic().grants().reposts_since_grant().load(), 1u);
}

TEST_F(EventLoop, FailedGrantIsRefundedAndOfferedAgain) {
  tavrin_config config = small_config();
  config.credit_grant_batch = 4;
  open(config);
  b().start_event_loops();
  Link link(b(), a());
  // Queue the batch while A's loop is stopped, so the only send of the process that follows
  // is A's grant.
  for (std::uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(link.write_imm(i));
  tavrin_test::CapturedLog log;
  sf_fail_next(SF_OP_POST_SEND, 1, EIO);
  a().start_event_loops();
  ASSERT_TRUE(receives_reach(4));
  EXPECT_EQ(a_stats().grant_failures, 1u);
  EXPECT_EQ(log.count("tavrin::event_loop",
                      "tavrin NIC0 grant broadcast to peer 'node-b' failed: transport error: RDMA "
                      "post send failed: ibv_wr_complete (send) returned 5"),
            1u)
      << ::testing::PrintToString(log.messages());

  // The refunded budget and consumption are offered again once the writer has gone quiet (at
  // least 10 ms after the failure), without a new immediate: a writer left without credits
  // could never send one. All four credits arrive in that one grant.
  ASSERT_TRUE(eventually([&] { return a_stats().grants_sent == 1; }));
  EXPECT_EQ(a_stats().peer_msgs_sent, 1u);
  EXPECT_EQ(a_stats().grant_failures, 1u);
  ASSERT_TRUE(eventually([&] { return b().nics()[0]->counters().grants_received.load() == 1; }));
  EXPECT_EQ(granted_by_a(b()), 4);
  EXPECT_EQ(a_nic().grants().reposts_since_grant().load(), 0u);
  EXPECT_TRUE(a_nic().grants().acknowledged().empty());
}

TEST_F(EventLoop, FailedRepostSkipsGrantAccountingButStillCallsBack) {
  tavrin_config config = small_config();
  config.credit_grant_batch = 1;
  open(config);
  tavrin_test::CapturedLog log;
  Link link(b(), a());
  ASSERT_TRUE(link.write_imm(0x42));
  sf_fail_next(SF_OP_POST_SRQ_RECV, 1, ENOMEM);
  a().start_event_loops();
  ASSERT_TRUE(receives_reach(1));
  EXPECT_EQ(receives()[0].imm, 0x42u);
  EXPECT_EQ(a_stats().recv_reposts, 0u);
  EXPECT_EQ(a_stats().grants_sent, 0u);
  EXPECT_EQ(a_nic().grants().reposts_since_grant().load(), 0u);
  EXPECT_EQ(log.count_prefix("tavrin::event_loop", "tavrin NIC0 failed to repost recv slot "), 1u)
      << ::testing::PrintToString(log.messages());
}

// A drained batch goes back as one chain. When the chain call fails, the slot it stopped at
// has failed and those after it go back one at a time: here the chain and the first of
// those fail, and the other four slots still go back and are granted, as they were when
// every slot had its own call.
TEST_F(EventLoop, BatchWhoseRepostFailsStillReturnsAndGrantsEveryOtherSlot) {
  tavrin_config config = small_config();
  config.credit_grant_batch = 4;
  open(config);
  b().start_event_loops();
  tavrin_test::CapturedLog log;
  Link link(b(), a());
  // Queued while A's loop is stopped, so that its first drain takes all six.
  for (std::uint32_t i = 0; i < 6; ++i) ASSERT_TRUE(link.write_imm(0x60 + i));
  sf_fail_next(SF_OP_POST_SRQ_RECV, 2, ENOMEM);
  a().start_event_loops();
  ASSERT_TRUE(receives_reach(6));
  std::vector<std::uint32_t> imms;
  for (const Seen::Receive& r : receives()) imms.push_back(r.imm);
  EXPECT_THAT(imms, ElementsAre(0x60u, 0x61u, 0x62u, 0x63u, 0x64u, 0x65u));
  EXPECT_EQ(a_stats().recv_completions, 6u);
  EXPECT_EQ(a_stats().recv_reposts, 4u);
  // The four reposted slots made one full grant batch; the two lost ones were never granted.
  EXPECT_EQ(a_stats().grants_sent, 1u);
  EXPECT_EQ(a_nic().grants().reposts_since_grant().load(), 0u);
  ASSERT_TRUE(eventually([&] { return granted_by_a(b()) == 4; }));
  const std::string why = "transport error: RDMA post send failed: ibv_post_srq_recv returned 12: ";
  EXPECT_EQ(log.count_prefix("tavrin::event_loop", "tavrin NIC0 failed to repost recv slot 0: " + why), 1u)
      << ::testing::PrintToString(log.messages());
  EXPECT_EQ(log.count_prefix("tavrin::event_loop", "tavrin NIC0 failed to repost recv slot 1: " + why), 1u);
  EXPECT_EQ(log.count_prefix("tavrin::event_loop", "tavrin NIC0 failed to repost recv slot "), 2u);
}

// A chain the queue refuses part-way (two writes took slots 0 and 1, so it is full again
// once they are back, and slots 2 and 3 were never taken): the first two slots go back once
// each and are the only ones accounted for a grant; each refused slot is recorded; every
// write still reaches the host, after all the batch's reposts.
TEST_F(EventLoop, ChainRefusedPartWayReturnsTheSlotsBeforeTheRefusedOne) {
  tavrin_config config = small_config();
  config.credit_grant_batch = 8;
  open(config);
  ASSERT_GT(a_nic().flow().peer_credit_cap(), 2) << "two reposts would make a grant batch";
  Link link(b(), a());
  ASSERT_TRUE(link.write_imm(0x70));  // takes slot 0
  ASSERT_TRUE(link.write_imm(0x71));  // takes slot 1
  std::array<morvane_core::RecvCompletion, 4> drained;
  ASSERT_EQ(Transport::drain_receives(a_nic().dct(), drained), 2u);
  tavrin_test::CapturedLog log;
  std::vector<tavrin::RecvCompletion> batch;
  for (std::uint32_t slot = 0; slot < 4; ++slot) {
    if (slot < 2) {
      ASSERT_EQ(drained[slot].wr_id, slot);
      ASSERT_EQ(drained[slot].imm, 0x70 + slot);
    }
    tavrin::RecvCompletion c{};
    c.slot = slot;
    c.ok = true;
    c.opcode = tavrin::RecvCompletion::Opcode::RecvWithImm;
    c.imm = 0x70 + slot;
    batch.push_back(c);
  }
  tavrin::dispatch_recv_batch(a_nic(), tavrin_test::loop_shared(a()), batch);

  EXPECT_EQ(a_stats().recv_completions, 4u);
  EXPECT_EQ(a_stats().recv_reposts, 2u);
  EXPECT_EQ(a_nic().grants().reposts_since_grant().load(), 2u);
  EXPECT_EQ(log.count_prefix("tavrin::event_loop", "tavrin NIC0 failed to repost recv slot 2: "), 1u)
      << ::testing::PrintToString(log.messages());
  EXPECT_EQ(log.count_prefix("tavrin::event_loop", "tavrin NIC0 failed to repost recv slot 3: "), 1u);
  EXPECT_EQ(log.count_prefix("tavrin::event_loop", "tavrin NIC0 failed to repost recv slot "), 2u);
  const std::vector<Seen::Receive> seen = receives();
  ASSERT_EQ(seen.size(), 4u);
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(seen[i].imm, 0x70 + i);
    EXPECT_EQ(seen[i].reposts, 2u) << "write " << i << " reached the host before the batch's reposts";
    EXPECT_EQ(seen[i].arrival, std::optional<std::size_t>(0));
  }
  // The queue holds every slot once again: the next writes take slots 2 to 5 and each goes
  // back.
  a().start_event_loops();
  for (std::uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(link.write_imm(0x80 + i));
  ASSERT_TRUE(receives_reach(8));
  EXPECT_TRUE(eventually([&] { return a_stats().recv_reposts == 6; }));
  EXPECT_EQ(log.count_prefix("tavrin::event_loop", "tavrin NIC0 failed to repost recv slot "), 2u);
}

// ---- sustained load ----

std::atomic<std::uint64_t> g_slow_calls{0};

// A host that does real work for every notice.
void slow_completion(std::uint64_t, std::uint32_t, std::size_t) {
  const auto until = std::chrono::steady_clock::now() + 20us;
  while (std::chrono::steady_clock::now() < until) {
  }
  g_slow_calls.fetch_add(1);
}

// Notices keep arriving faster than A's host takes them. The receive CQ holds one entry per
// receive slot and no more, so it stays within bounds only if every drained entry is counted
// as consumed before its slot goes back; the senders are slowed by RNR, never failed.
TEST_F(EventLoop, SlowCallbackSlowsTheSendersAndNeverOverrunsTheReceiveCq) {
  tavrin_config config = small_config();
  config.recv_slot_count = 64;
  config.cq_depth = 16;          // the receive CQ gets the 64 entries of the slots
  config.dct_min_rnr_timer = 1;  // short RNR waits
  open(config);
  g_slow_calls = 0;
  a().set_completion_callback(slow_completion);
  a().start_event_loops();

  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::atomic<int> failed{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (tavrin_send_completion(pair_.b.get(), pair_.a_id.c_str(), t * kEach + i, 0) != 0) {
          failed.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(failed.load(), 0);
  ASSERT_TRUE(eventually([] { return g_slow_calls.load() == kThreads * kEach; }))
      << g_slow_calls.load() << " notices reached the host";
  EXPECT_EQ(a_stats().recv_errors, 0u);
  // And the NIC still receives.
  ASSERT_EQ(tavrin_send_completion(pair_.b.get(), pair_.a_id.c_str(), 1, 0), 0) << tavrin_test::last_error_text();
  ASSERT_TRUE(eventually([] { return g_slow_calls.load() == kThreads * kEach + 1; }));
}

// The receiving node of the credit-return cases, whose host acknowledges every write from its
// receive callback.
std::atomic<tavrin_node*> g_acking{nullptr};
std::atomic<int> g_ack_failures{0};
void ack_every_write(std::uint32_t imm, std::size_t) {
  if (tavrin_send_completion(g_acking.load(), "writer", imm, 0) != 0) g_ack_failures.fetch_add(1);
}

struct CreditReturnCase {
  const char* what;
  std::uint32_t writer_slots;  // receive slots of the writer (its credit cap)
  std::uint32_t initial;       // initial_peer_credits on both nodes
  std::uint32_t batch;         // credit_grant_batch on both nodes
  int writer_extra_peers;      // more peers registered at the writer (a lower cap)
};

// Whatever the writer can hold, what it spent and the receiver acknowledged comes back: the
// writer never waits for a grant that a full batch would have sent.
TEST_F(EventLoop, AcknowledgedCreditsComeBackInEveryConfiguration) {
  const CreditReturnCase cases[] = {
      // 100 slots: the writer holds at most 36 credits, the batch is the receiver's cap of 64.
      {"writer with few receive slots", 100, 8192, 1024, 0},
      {"initial credits below the batch", 128, 40, 48, 0},
      // Four peers at the writer: its cap is 16; the receiver knows only the writer.
      {"writer serving several peers", 128, 8192, 1024, 3},
  };
  for (const CreditReturnCase& c : cases) {
    SCOPED_TRACE(c.what);
    tavrin_config receiver_config = small_config();
    receiver_config.initial_peer_credits = c.initial;
    receiver_config.credit_grant_batch = c.batch;
    tavrin_config writer_config = receiver_config;
    writer_config.recv_slot_count = c.writer_slots;
    writer_config.credit_timeout_ms = 1000;
    tavrin_test::NodePtr receiver = tavrin_test::make_node({"mlx5_0"}, &receiver_config);
    tavrin_test::NodePtr writer = tavrin_test::make_node({"mlx5_1"}, &writer_config);
    ASSERT_TRUE(receiver && writer) << tavrin_test::last_error_text();
    tavrin_test::register_peer(receiver.get(), "writer", writer.get());
    tavrin_test::register_peer(writer.get(), "receiver", receiver.get());
    for (int i = 0; i < c.writer_extra_peers; ++i) {
      tavrin_test::register_peer(writer.get(), "other-" + std::to_string(i), receiver.get());
    }
    const std::int64_t cap = tavrin_test::internal(writer.get()).nics()[0]->flow().peer_credit_cap();
    const std::int64_t held = std::min<std::int64_t>(cap, c.initial);

    g_acking = receiver.get();
    g_ack_failures = 0;
    tavrin_set_receive_callback(receiver.get(), ack_every_write);
    tavrin_start_event_loops(receiver.get());
    tavrin_start_event_loops(writer.get());
    tavrin_buffer_desc* target = tavrin_allocate_buffer(receiver.get(), 64);
    ASSERT_NE(target, nullptr);
    const std::uint64_t word = 0x1122334455667788ull;
    for (std::int64_t i = 0; i < 3 * held; ++i) {
      ASSERT_EQ(tavrin_write_one(writer.get(), target, &word, sizeof word, 0, 1), 0)
          << "write " << i << " of a writer holding " << held << " credits: " << tavrin_test::last_error_text();
    }
    EXPECT_EQ(g_ack_failures.load(), 0);
    // At the end no credit is lost, no byte in flight and nothing owed back.
    tavrin::NicContext& w = *tavrin_test::internal(writer.get()).nics()[0];
    tavrin::NicContext& r = *tavrin_test::internal(receiver.get()).nics()[0];
    ASSERT_TRUE(eventually([&] { return w.flow_balance().settled() && r.flow_balance().settled(); }))
        << "writer short of " << w.flow_balance().credits_short << " credits, " << w.flow_balance().bytes_in_flight
        << " bytes in flight; receiver owes " << r.flow_balance().slots_not_granted;
    tavrin_stop_event_loops(receiver.get());
    tavrin_stop_event_loops(writer.get());
    tavrin_free_buffer(receiver.get(), target);
    g_acking = nullptr;
  }
}

// A writer that knows many peers holds few credits towards each: every wait asks the
// receiver once, and again only after each 10 ms its request went unanswered (a loaded
// machine may hold the answer that long); every request reaches it and is answered, and at
// the end nothing is owed on either side.
TEST_F(EventLoop, WriterWithManyPeersAsksOnItsCreditWaits) {
  tavrin_config config = small_config();
  config.credit_timeout_ms = 5000;
  tavrin_test::NodePtr receiver = tavrin_test::make_node({"mlx5_0"}, &config);
  tavrin_test::NodePtr writer = tavrin_test::make_node({"mlx5_1"}, &config);
  ASSERT_TRUE(receiver && writer) << tavrin_test::last_error_text();
  tavrin_test::register_peer(receiver.get(), "writer", writer.get());
  tavrin_test::register_peer(writer.get(), "receiver", receiver.get());
  for (int i = 0; i < 15; ++i) {
    tavrin_peer_nic other{};
    other.gid[0] = 0x20;
    other.gid[1] = 0x01;
    other.gid[15] = static_cast<std::uint8_t>(i + 1);
    other.dctn = 0x100 + static_cast<std::uint32_t>(i);
    tavrin_register_peer(writer.get(), ("other-" + std::to_string(i)).c_str(), &other, 1);
  }
  tavrin::NicContext& w = *tavrin_test::internal(writer.get()).nics()[0];
  tavrin::NicContext& r = *tavrin_test::internal(receiver.get()).nics()[0];
  ASSERT_EQ(w.flow().peer_credit_cap(), 4);  // (128 - 64) / 16
  ASSERT_GT(r.settings().credit_grant_batch, 40u);

  g_acking = receiver.get();
  g_ack_failures = 0;
  tavrin_set_receive_callback(receiver.get(), ack_every_write);
  tavrin_start_event_loops(receiver.get());
  tavrin_start_event_loops(writer.get());
  tavrin_buffer_desc* target = tavrin_allocate_buffer(receiver.get(), 64);
  ASSERT_NE(target, nullptr);
  const std::uint64_t word = 0x1122334455667788ull;
  constexpr int kWrites = 40;  // below the receiver's batch: only requests and quiet periods grant
  const auto writing_began = std::chrono::steady_clock::now();
  for (int i = 0; i < kWrites; ++i) {
    ASSERT_EQ(tavrin_write_one(writer.get(), target, &word, sizeof word, 0, 1), 0)
        << "write " << i << ": " << tavrin_test::last_error_text();
  }
  const auto writing_took = std::chrono::steady_clock::now() - writing_began;
  EXPECT_EQ(g_ack_failures.load(), 0);
  const std::uint64_t asked = w.counters().credit_requests_sent.load();
  const std::uint64_t renewed = w.counters().credit_requests_renewed.load();
  EXPECT_GE(asked, 1u);
  ASSERT_LE(renewed, asked);
  EXPECT_LE(asked - renewed, w.counters().flow_waits.load()) << "more than one first request per wait";
  // Renewals of the one peer's request are at least 10 ms apart.
  EXPECT_LE(renewed, static_cast<std::uint64_t>(writing_took / 10ms)) << "renewed sooner than 10 ms";
  EXPECT_TRUE(eventually([&] { return r.counters().credit_requests_received.load() == asked; }))
      << r.counters().credit_requests_received.load() << " of " << asked << " requests arrived";
  ASSERT_TRUE(eventually([&] { return w.flow_balance().settled() && r.flow_balance().settled(); }))
      << "writer short of " << w.flow_balance().credits_short << " credits; receiver owes "
      << r.flow_balance().slots_not_granted;
  EXPECT_THAT(r.grants().requests(), ::testing::IsEmpty());
  tavrin_stop_event_loops(receiver.get());
  tavrin_stop_event_loops(writer.get());
  tavrin_free_buffer(receiver.get(), target);
  g_acking = nullptr;
}

// ---- start and stop ----

// Thread ids of this process whose name is `name`.
std::vector<std::string> threads_named(const std::string& name) {
  std::vector<std::string> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) out.push_back(e->d_name);
  }
  ::closedir(dir);
  return out;
}

TEST_F(EventLoop, StartTwiceSpawnsOneThreadPerNic) {
  if (threads_named("tavrin-nic0").size() != 0) GTEST_SKIP() << "loops of another test still run";
  open(small_config(), {"mlx5_0", "mlx5_1"});
  a().start_event_loops();
  a().start_event_loops();
  EXPECT_EQ(threads_named("tavrin-nic0").size(), 1u);
  EXPECT_EQ(threads_named("tavrin-nic1").size(), 1u);
  EXPECT_EQ(tavrin_test::loops(a()).running_count(), 2u);
  EXPECT_TRUE(tavrin_test::loops(a()).running());
}

TEST_F(EventLoop, StopThenStartSpawnsNewThreads) {
  open(small_config());
  a().start_event_loops();
  const std::vector<std::string> first = threads_named("tavrin-nic0");
  ASSERT_EQ(first.size(), 1u);

  a().stop_event_loops();
  EXPECT_TRUE(threads_named("tavrin-nic0").empty());
  EXPECT_TRUE(tavrin_test::loops(a()).running_count() == 0);
  EXPECT_FALSE(tavrin_test::loops(a()).running());

  a().start_event_loops();
  const std::vector<std::string> second = threads_named("tavrin-nic0");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second, first);
  // And the new loop works.
  Link link(b(), a());
  ASSERT_TRUE(link.write_imm(7));
  ASSERT_TRUE(receives_reach(1));
}

TEST_F(EventLoop, StopWithoutStartAndStopTwiceAreHarmless) {
  open(small_config());
  a().stop_event_loops();
  EXPECT_TRUE(tavrin_test::loops(a()).running_count() == 0);
  EXPECT_FALSE(tavrin_test::loops(a()).running());
  a().start_event_loops();
  a().stop_event_loops();
  a().stop_event_loops();
  EXPECT_TRUE(tavrin_test::loops(a()).running_count() == 0);
  // Stopped: arrivals wait in the queue.
  Link link(b(), a());
  ASSERT_TRUE(link.write_imm(7));
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(receives().empty());
  EXPECT_EQ(a_stats().recv_completions, 0u);
}

TEST_F(EventLoop, StartLogsOneRecordPerNic) {
  open(small_config(), {"mlx5_0", "mlx5_1"});
  tavrin_test::CapturedLog log;
  a().start_event_loops();
  ASSERT_TRUE(eventually([&] {
    return log.count("tavrin::event_loop", "tavrin NIC0 event loop started") == 1 &&
           log.count("tavrin::event_loop", "tavrin NIC1 event loop started") == 1;
  }));
}

}  // namespace
