// tavrin_write_batch through the C header, on a fabric of four RoCE devices: node A on
// mlx5_0 and mlx5_1, node B on mlx5_2 and mlx5_3 (or one NIC each where the case needs one
// initiator).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <algorithm>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "softfabric/include/softfabric.h"
#include "tavrin.h"
#include "tavrin/src/nic_config.h"
#include "tests/support/node_fixture.h"

namespace {

using tavrin_test::internal;
using tavrin_test::last_error_text;

const tavrin_test::TopologyFile kTopology(tavrin_test::roce_topology({.devices = 4}));

constexpr std::uint32_t kUnset = 0xEEEEEEEE;

tavrin_config small_config() {
  tavrin_config c = tavrin::default_config();
  c.dci_count = 8;
  c.recv_slot_count = 512;
  return c;
}

tavrin_stats stats(tavrin_node* node, std::uint32_t nic) {
  tavrin_stats s{};
  EXPECT_EQ(tavrin_nic_stats(node, nic, &s), 0);
  return s;
}

// A recognisable byte for position i of operation k.
std::uint8_t pattern(std::size_t k, std::size_t i) { return static_cast<std::uint8_t>(k * 31 + i * 7 + 1); }

// Sources for `count` operations of `len` bytes each, in one block, each filled with its
// pattern.
struct Sources {
  Sources(std::size_t count, std::size_t len) : bytes(count * len), len(len) {
    for (std::size_t k = 0; k < count; ++k)
      for (std::size_t i = 0; i < len; ++i) bytes[k * len + i] = pattern(k, i);
  }
  const void* at(std::size_t k) const { return bytes.data() + k * len; }
  std::vector<std::uint8_t> bytes;
  std::size_t len;
};

bool holds(const tavrin_buffer_desc* target, std::uint64_t offset, std::size_t k, std::size_t len) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(target->addr + offset);
  for (std::size_t i = 0; i < len; ++i)
    if (p[i] != pattern(k, i)) return false;
  return true;
}

tavrin_write_op op_of(const tavrin_buffer_desc* target, const void* src, std::uint64_t len, std::uint64_t offset) {
  tavrin_write_op op{};
  op.target = target;
  op.src = src;
  op.len = len;
  op.remote_offset = offset;
  return op;
}

// Scattered offsets: operation k of `count` lands at slot (k * 7) mod count, so neighbours in
// the batch are not neighbours in the buffer.
std::uint64_t scattered(std::size_t k, std::size_t count, std::size_t len) { return ((k * 7) % count) * len; }

// What B's receive callback saw: the immediates, and for each whether its target held every
// byte the batch wrote into it when the callback ran.
struct Seen {
  std::mutex mu;
  std::vector<std::uint32_t> imms;
  std::vector<bool> complete;
  // Filled by the test before the batch: the check run for each immediate.
  std::function<bool(std::uint32_t)> check;
  std::atomic<int> count{0};
};
Seen* g_seen = nullptr;

void on_receive(std::uint32_t imm, std::size_t) {
  const bool ok = g_seen->check ? g_seen->check(imm) : true;
  {
    std::lock_guard<std::mutex> lock(g_seen->mu);
    g_seen->imms.push_back(imm);
    g_seen->complete.push_back(ok);
  }
  g_seen->count.fetch_add(1);
}

class BatchTest : public ::testing::Test {
 protected:
  void make(std::initializer_list<const char*> a, std::initializer_list<const char*> b) {
    pair_ = tavrin_test::make_node_pair(a, b, &config_);
    ASSERT_TRUE(pair_.ok()) << last_error_text();
  }
  void SetUp() override { config_ = small_config(); }
  void TearDown() override {
    sf_reset_faults();
    if (pair_.b) {
      tavrin_stop_event_loops(pair_.b.get());
      for (tavrin_buffer_desc* t : targets_) tavrin_free_buffer(pair_.b.get(), t);
    }
    g_seen = nullptr;
  }
  tavrin_buffer_desc* target(std::size_t size) {
    tavrin_buffer_desc* t = tavrin_allocate_buffer(pair_.b.get(), size);
    EXPECT_NE(t, nullptr) << last_error_text();
    targets_.push_back(t);
    return t;
  }
  void listen() {
    g_seen = &seen_;
    tavrin_set_receive_callback(b(), on_receive);
    tavrin_start_event_loops(b());
  }
  tavrin_node* a() { return pair_.a.get(); }
  tavrin_node* b() { return pair_.b.get(); }

  tavrin_config config_{};
  // Declared before the nodes, so that memory registered as send regions outlives them.
  std::vector<std::unique_ptr<Sources>> regions_;
  tavrin_test::NodePair pair_;
  std::vector<tavrin_buffer_desc*> targets_;
  Seen seen_;
};

TEST_F(BatchTest, ABatchLongerThanTheSendQueueCompletesEveryOperation) {
  config_.dci_send_queue_depth = 16;
  config_.cq_depth = 16;
  make({"mlx5_0"}, {"mlx5_2"});
  constexpr std::size_t kCount = 300, kLen = 64;
  tavrin_buffer_desc* t = target(kCount * kLen);
  Sources src(kCount, kLen);
  std::vector<tavrin_write_op> ops;
  for (std::size_t k = 0; k < kCount; ++k) ops.push_back(op_of(t, src.at(k), kLen, scattered(k, kCount, kLen)));
  std::vector<std::uint32_t> status(kCount, kUnset);
  ASSERT_EQ(tavrin_write_batch(a(), ops.data(), kCount, 0, status.data()), 0) << last_error_text();
  for (std::size_t k = 0; k < kCount; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(status[k], TAVRIN_OP_COMPLETED);
    EXPECT_TRUE(holds(t, scattered(k, kCount, kLen), k, kLen));
  }
  // Plain writes touch no notified-write counter, and nothing stays in the window.
  EXPECT_EQ(stats(a(), 0).writes_posted, 0u);
  EXPECT_EQ(internal(a()).nics()[0]->flow().balance().bytes_in_flight, 0);
}

TEST_F(BatchTest, AFailedOperationIsNamedAndTheOthersOfItsInitiatorStillComplete) {
  make({"mlx5_0"}, {"mlx5_2"});
  constexpr std::size_t kCount = 12, kLen = 256, kBad = 5;
  tavrin_buffer_desc* t = target(kCount * kLen);
  Sources src(kCount, kLen);
  std::vector<tavrin_write_op> ops;
  for (std::size_t k = 0; k < kCount; ++k) ops.push_back(op_of(t, src.at(k), kLen, k * kLen));
  ops[kBad].remote_offset = 1 << 20;  // outside the remote buffer
  std::vector<std::uint32_t> status(kCount, kUnset);
  const std::uint64_t stalls = stats(a(), 0).flow_stalls;
  ASSERT_EQ(tavrin_write_batch(a(), ops.data(), kCount, 0, status.data()), -1);
  EXPECT_EQ(last_error_text().rfind("tavrin_write_batch failed: operation 5: transport error: ", 0), 0u)
      << last_error_text();
  EXPECT_EQ(tavrin_last_error_code(), TAVRIN_ERROR_TRANSPORT_FAILED);
  for (std::size_t k = 0; k < kCount; ++k) {
    SCOPED_TRACE(k);
    if (k == kBad) {
      EXPECT_EQ(status[k], TAVRIN_OP_FAILED);
      continue;
    }
    // The ones behind the failure were flushed and posted again on the re-armed initiator.
    EXPECT_EQ(status[k], TAVRIN_OP_COMPLETED);
    EXPECT_TRUE(holds(t, k * kLen, k, kLen));
  }
  // Not retried itself (a remote access error is final); each flushed one counted as a retry.
  EXPECT_EQ(stats(a(), 0).flow_stalls - stalls, kCount - kBad - 1);
  EXPECT_EQ(internal(a()).nics()[0]->flow().balance().bytes_in_flight, 0);
}

TEST_F(BatchTest, ARetryableFailureIsRetriedAndEveryOperationCompletes) {
  make({"mlx5_0"}, {"mlx5_2"});
  constexpr std::size_t kCount = 40, kLen = 128;
  tavrin_buffer_desc* t = target(kCount * kLen);
  Sources src(kCount, kLen);
  std::vector<tavrin_write_op> ops;
  for (std::size_t k = 0; k < kCount; ++k) ops.push_back(op_of(t, src.at(k), kLen, k * kLen));
  std::vector<std::uint32_t> status(kCount, kUnset);
  sf_complete_next_with(1, 12 /* IBV_WC_RETRY_EXC_ERR */, 0);
  ASSERT_EQ(tavrin_write_batch(a(), ops.data(), kCount, 0, status.data()), 0) << last_error_text();
  for (std::size_t k = 0; k < kCount; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(status[k], TAVRIN_OP_COMPLETED);
    EXPECT_TRUE(holds(t, k * kLen, k, kLen));
  }
  EXPECT_GE(stats(a(), 0).flow_stalls, 1u);
}

TEST_F(BatchTest, ANotificationComesOnlyWhenEveryByteOfItsTargetIsInPlace) {
  make({"mlx5_0"}, {"mlx5_2"});
  constexpr std::size_t kCount = 256, kLen = 4096;
  tavrin_buffer_desc* good = target(kCount * kLen);
  tavrin_buffer_desc* broken = target(kCount * kLen);
  tavrin_buffer_desc* fence = target(64);
  Sources src(kCount, kLen);
  seen_.check = [&](std::uint32_t imm) {
    if (imm != static_cast<std::uint32_t>(good->id)) return true;
    for (std::size_t k = 0; k < kCount; ++k)
      if (!holds(good, scattered(k, kCount, kLen), k, kLen)) return false;
    return true;
  };
  listen();
  tavrin::FlowControl& flow = internal(a()).nics()[0]->flow();
  const tavrin::Gid peer_nic = tavrin_test::nic_info(b(), 0).gid;
  // A peer's counter is made on first use, with what it starts from.
  const std::int64_t credits_before = flow.credits(peer_nic).value_or(
      std::min<std::int64_t>(flow.peer_credit_cap(), config_.initial_peer_credits));
  std::vector<tavrin_write_op> ops;
  for (std::size_t k = 0; k < kCount; ++k) {
    ops.push_back(op_of(good, src.at(k), kLen, scattered(k, kCount, kLen)));
    ops.push_back(op_of(broken, src.at(k), kLen, k == 100 ? (1 << 30) : k * kLen));
  }
  std::vector<std::uint32_t> status(ops.size(), kUnset);
  ASSERT_EQ(tavrin_write_batch(a(), ops.data(), ops.size(), 1, status.data()), -1);
  EXPECT_EQ(last_error_text().rfind("tavrin_write_batch failed: operation 201: ", 0), 0u) << last_error_text();
  for (std::size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(status[i], i == 201 ? TAVRIN_OP_FAILED : TAVRIN_OP_COMPLETED);
  }
  // A notified write behind the batch on the same NICs: once it is seen, anything the batch
  // announced has been seen too.
  const char ping[] = "fence";
  ASSERT_EQ(tavrin_write_one(a(), fence, ping, sizeof ping, 0, 1), 0) << last_error_text();
  ASSERT_TRUE(tavrin_test::eventually([&] { return seen_.count.load() >= 2; }, std::chrono::seconds(10)));
  std::lock_guard<std::mutex> lock(seen_.mu);
  ASSERT_EQ(seen_.imms.size(), 2u);
  EXPECT_EQ(seen_.imms[0], static_cast<std::uint32_t>(good->id));
  EXPECT_TRUE(seen_.complete[0]);
  EXPECT_EQ(seen_.imms[1], static_cast<std::uint32_t>(fence->id));
  // Two notifications, two writes with immediate data, two credits: the broken target's cost
  // nothing.
  EXPECT_EQ(flow.credits(peer_nic).value_or(0), credits_before - 2);
  EXPECT_EQ(stats(a(), 0).writes_posted, 2u);
  EXPECT_EQ(stats(a(), 0).writes_completed, 2u);
}

TEST_F(BatchTest, AWindowSmallerThanOneBatchLetsItThroughWithoutWaitingOnItself) {
  config_.inflight_bytes_initial = 64 * 1024;
  config_.inflight_bytes_min = 64 * 1024;
  config_.inflight_bytes_max = 64 * 1024;
  // Waiting on its own bytes would end in this timeout.
  config_.credit_timeout_ms = 200;
  make({"mlx5_0"}, {"mlx5_2"});
  constexpr std::size_t kCount = 128, kLen = 16 * 1024;  // 2 MiB through a 64 KiB window
  tavrin_buffer_desc* t = target(kCount * kLen);
  Sources src(kCount, kLen);
  std::vector<tavrin_write_op> ops;
  for (std::size_t k = 0; k < kCount; ++k) ops.push_back(op_of(t, src.at(k), kLen, scattered(k, kCount, kLen)));
  listen();
  seen_.check = [&](std::uint32_t) {
    for (std::size_t k = 0; k < kCount; ++k)
      if (!holds(t, scattered(k, kCount, kLen), k, kLen)) return false;
    return true;
  };
  // Completions that come late, so the batch finds its window full with its own bytes.
  sf_delay_completions(2000);
  std::vector<std::uint32_t> status(kCount, kUnset);
  ASSERT_EQ(tavrin_write_batch(a(), ops.data(), kCount, 1, status.data()), 0) << last_error_text();
  sf_reset_faults();
  for (std::size_t k = 0; k < kCount; ++k) EXPECT_EQ(status[k], TAVRIN_OP_COMPLETED) << k;
  ASSERT_TRUE(tavrin_test::eventually([&] { return seen_.count.load() >= 1; }, std::chrono::seconds(10)));
  std::lock_guard<std::mutex> lock(seen_.mu);
  EXPECT_TRUE(seen_.complete.at(0));
  EXPECT_EQ(internal(a()).nics()[0]->flow().balance().bytes_in_flight, 0);
}

TEST_F(BatchTest, TwoNicsAndEightTargetsInOneBatchAnnounceEachTargetOnce) {
  make({"mlx5_0", "mlx5_1"}, {"mlx5_2", "mlx5_3"});
  constexpr std::size_t kTargets = 8, kPerTarget = 20, kLen = 512;
  std::vector<tavrin_buffer_desc*> ts;
  for (std::size_t i = 0; i < kTargets; ++i) ts.push_back(target(kPerTarget * kLen));
  Sources src(kTargets * kPerTarget, kLen);
  std::vector<tavrin_write_op> ops;
  // Interleaved: target of operation k is k mod 8.
  for (std::size_t k = 0; k < kTargets * kPerTarget; ++k)
    ops.push_back(op_of(ts[k % kTargets], src.at(k), kLen, (k / kTargets) * kLen));
  seen_.check = [&](std::uint32_t imm) {
    for (std::size_t k = 0; k < ops.size(); ++k) {
      if (static_cast<std::uint32_t>(ops[k].target->id) != imm) continue;
      if (!holds(ops[k].target, ops[k].remote_offset, k, kLen)) return false;
    }
    return true;
  };
  listen();
  const std::uint64_t posted0 = stats(a(), 0).writes_posted, posted1 = stats(a(), 1).writes_posted;
  std::vector<std::uint32_t> status(ops.size(), kUnset);
  ASSERT_EQ(tavrin_write_batch(a(), ops.data(), ops.size(), 1, status.data()), 0) << last_error_text();
  for (std::uint32_t s : status) EXPECT_EQ(s, TAVRIN_OP_COMPLETED);
  ASSERT_TRUE(tavrin_test::eventually([&] { return seen_.count.load() >= static_cast<int>(kTargets); },
                                      std::chrono::seconds(10)));
  std::lock_guard<std::mutex> lock(seen_.mu);
  std::vector<std::uint32_t> want;
  for (tavrin_buffer_desc* t : ts) want.push_back(static_cast<std::uint32_t>(t->id));
  std::vector<std::uint32_t> got = seen_.imms;
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  for (bool ok : seen_.complete) EXPECT_TRUE(ok);
  // The targets took the NICs in turn: four each.
  EXPECT_EQ(stats(a(), 0).writes_posted - posted0, 4u);
  EXPECT_EQ(stats(a(), 1).writes_posted - posted1, 4u);
}

// Sources in two send regions and outside every region, interleaved over four targets on two
// NICs, so that consecutive operations of a target change region: each is written with a key
// of its own region on its target's NIC, and only those outside every region are registered
// for the call.
TEST_F(BatchTest, EachSourceGoesWithAKeyOfItsOwnRegionOnItsTargetsNic) {
  make({"mlx5_0", "mlx5_1"}, {"mlx5_2", "mlx5_3"});
  constexpr std::size_t kTargets = 4, kPerTarget = 24, kLen = 256, kCount = kTargets * kPerTarget;
  std::vector<tavrin_buffer_desc*> ts;
  for (std::size_t i = 0; i < kTargets; ++i) ts.push_back(target(kPerTarget * kLen));
  for (int r = 0; r < 2; ++r) {
    regions_.push_back(std::make_unique<Sources>(kCount, kLen));
    ASSERT_GE(tavrin_register_send_region(a(), regions_.back()->bytes.data(), regions_.back()->bytes.size()), 0)
        << last_error_text();
  }
  Sources elsewhere(kCount, kLen);
  const Sources* blocks[3] = {regions_[0].get(), regions_[1].get(), &elsewhere};
  std::vector<tavrin_write_op> ops;
  for (std::size_t k = 0; k < kCount; ++k) {
    ops.push_back(op_of(ts[k % kTargets], blocks[(k / kTargets) % 3]->at(k), kLen, (k / kTargets) * kLen));
  }
  const std::uint64_t registered = stats(a(), 0).lkey_registrations + stats(a(), 1).lkey_registrations;
  std::vector<std::uint32_t> status(kCount, kUnset);
  ASSERT_EQ(tavrin_write_batch(a(), ops.data(), kCount, 0, status.data()), 0) << last_error_text();
  for (std::size_t k = 0; k < kCount; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(status[k], TAVRIN_OP_COMPLETED);
    EXPECT_TRUE(holds(ops[k].target, ops[k].remote_offset, k, kLen));
  }
  EXPECT_EQ(stats(a(), 0).lkey_registrations + stats(a(), 1).lkey_registrations - registered, kCount / 3);
}

// One thread's batches one after another, from a send region, of sizes up and down (one
// beyond what a thread keeps between batches) and to targets in turn: each lands whole,
// whatever came before.
TEST_F(BatchTest, BatchesOfChangingSizesOnOneThreadEachLandWhole) {
  make({"mlx5_0"}, {"mlx5_2"});
  constexpr std::size_t kLen = 64, kMost = 70001;  // sizes prime to 7, as scattered() needs
  tavrin_buffer_desc* ts[2] = {target(kMost * kLen), target(kMost * kLen)};
  regions_.push_back(std::make_unique<Sources>(kMost, kLen));
  const Sources& src = *regions_.back();
  ASSERT_GE(tavrin_register_send_region(a(), regions_.back()->bytes.data(), src.bytes.size()), 0) << last_error_text();
  const std::size_t sizes[] = {300, 5, kMost, 40, 1, 302};
  for (std::size_t round = 0; round < std::size(sizes); ++round) {
    SCOPED_TRACE(round);
    const std::size_t count = sizes[round];
    tavrin_buffer_desc* t = ts[round % 2];
    std::memset(reinterpret_cast<void*>(t->addr), 0, count * kLen);
    std::vector<tavrin_write_op> ops;
    for (std::size_t k = 0; k < count; ++k) ops.push_back(op_of(t, src.at(k), kLen, scattered(k, count, kLen)));
    std::vector<std::uint32_t> status(count, kUnset);
    ASSERT_EQ(tavrin_write_batch(a(), ops.data(), count, 0, status.data()), 0) << last_error_text();
    std::size_t wrong = 0;
    for (std::size_t k = 0; k < count; ++k) {
      if (status[k] != TAVRIN_OP_COMPLETED || !holds(t, scattered(k, count, kLen), k, kLen)) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
  }
}

// Refused before anything is posted: nothing written, every status "not attempted".
TEST_F(BatchTest, BadArgumentsAreRefusedBeforeAnythingIsPosted) {
  make({"mlx5_0"}, {"mlx5_2"});
  tavrin_buffer_desc* t = target(4096);
  tavrin_buffer_desc no_keys = *t;
  no_keys.nic_count = 0;
  const std::vector<std::uint8_t> src(4096, 0xAB);
  struct Case {
    const char* name;
    void (*spoil)(std::vector<tavrin_write_op>&, const tavrin_buffer_desc*);
    const char* text;  // expected last-error text, or NULL for none
    std::uint32_t code;
  };
  const Case cases[] = {
      {"null target", [](auto& ops, auto*) { ops[2].target = nullptr; }, nullptr, 0},
      {"null source", [](auto& ops, auto*) { ops[2].src = nullptr; }, nullptr, 0},
      {"zero length", [](auto& ops, auto*) { ops[2].len = 0; }, nullptr, 0},
      {"4 GiB", [](auto& ops, auto*) { ops[2].len = 1ull << 32; },
       "tavrin_write_batch failed: operation 2: transport error: RDMA post send failed: write length 4294967296 "
       "exceeds the 4294967295-byte limit of one scatter entry",
       TAVRIN_ERROR_TRANSPORT_FAILED},
      {"wrapping offset", [](auto& ops, auto*) { ops[3].remote_offset = UINT64_MAX - 8; }, nullptr,
       TAVRIN_ERROR_TRANSPORT_FAILED},
      {"no key entries", [](auto& ops, auto* bad) { ops[1].target = bad; },
       "tavrin_write_batch failed: operation 1: NIC key mismatch: local NIC 0 has no matching remote NIC key",
       TAVRIN_ERROR_NIC_KEY_MISMATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(reinterpret_cast<void*>(t->addr), 0, 4096);
    std::vector<tavrin_write_op> ops;
    for (std::size_t k = 0; k < 4; ++k) ops.push_back(op_of(t, src.data(), 1024, k * 1024));
    c.spoil(ops, &no_keys);
    // A text no refusal of this case may leave in place unless it sets its own.
    ASSERT_EQ(tavrin_write_one(a(), &no_keys, src.data(), 1, 0, 0), -1);
    const std::string before = last_error_text();
    std::vector<std::uint32_t> status(4, kUnset);
    EXPECT_EQ(tavrin_write_batch(a(), ops.data(), ops.size(), 1, status.data()), -1);
    for (std::uint32_t s : status) EXPECT_EQ(s, TAVRIN_OP_NOT_ATTEMPTED);
    const auto* dest = reinterpret_cast<const std::uint8_t*>(t->addr);
    EXPECT_TRUE(std::all_of(dest, dest + 4096, [](std::uint8_t b) { return b == 0; }));
    if (c.code == 0) {
      EXPECT_EQ(last_error_text(), before);
    } else {
      if (c.text != nullptr) {
        EXPECT_EQ(last_error_text(), c.text);
      }
      EXPECT_NE(last_error_text(), before);
      EXPECT_EQ(tavrin_last_error_code(), c.code);
    }
  }
  EXPECT_EQ(stats(a(), 0).writes_posted, 0u);
  std::vector<tavrin_write_op> one{op_of(t, src.data(), 16, 0)};
  std::vector<std::uint32_t> status(1, kUnset);
  EXPECT_EQ(tavrin_write_batch(a(), nullptr, 1, 0, status.data()), -1);
  EXPECT_EQ(status[0], TAVRIN_OP_NOT_ATTEMPTED);
  EXPECT_EQ(tavrin_write_batch(a(), one.data(), 0, 0, nullptr), -1);
  EXPECT_EQ(tavrin_write_batch(nullptr, one.data(), 1, 0, nullptr), -1);
  // Statuses are optional.
  EXPECT_EQ(tavrin_write_batch(a(), one.data(), 1, 0, nullptr), 0) << last_error_text();
}

// From a receive callback of A (its event loop): a plain batch back into B.
struct FromCallback {
  tavrin_node* node = nullptr;
  std::vector<tavrin_write_op> ops;
  std::atomic<int> result{1};
};
FromCallback* g_from = nullptr;

void batch_from_callback(std::uint32_t, std::size_t) {
  std::vector<std::uint32_t> status(g_from->ops.size(), kUnset);
  const int r = tavrin_write_batch(g_from->node, g_from->ops.data(), g_from->ops.size(), 0, status.data());
  for (std::uint32_t s : status)
    if (s != TAVRIN_OP_COMPLETED) g_from->result.store(2);
  if (g_from->result.load() != 2) g_from->result.store(r);
}

TEST_F(BatchTest, APlainBatchFromACallbackBehavesAsOnAHostThread) {
  make({"mlx5_0"}, {"mlx5_2"});
  constexpr std::size_t kCount = 32, kLen = 1024;
  tavrin_buffer_desc* t = target(kCount * kLen);
  tavrin_buffer_desc* at_a = tavrin_allocate_buffer(a(), 64);
  ASSERT_NE(at_a, nullptr);
  Sources src(kCount, kLen);
  FromCallback from;
  from.node = a();
  for (std::size_t k = 0; k < kCount; ++k) from.ops.push_back(op_of(t, src.at(k), kLen, k * kLen));
  g_from = &from;
  tavrin_set_receive_callback(a(), batch_from_callback);
  tavrin_start_event_loops(a());
  const char ping[] = "go";
  ASSERT_EQ(tavrin_write_one(b(), at_a, ping, sizeof ping, 0, 1), 0) << last_error_text();
  ASSERT_TRUE(tavrin_test::eventually([&] { return from.result.load() != 1; }, std::chrono::seconds(10)));
  tavrin_stop_event_loops(a());
  EXPECT_EQ(from.result.load(), 0);
  for (std::size_t k = 0; k < kCount; ++k) EXPECT_TRUE(holds(t, k * kLen, k, kLen)) << k;
  tavrin_free_buffer(a(), at_a);
  g_from = nullptr;
}

}  // namespace
