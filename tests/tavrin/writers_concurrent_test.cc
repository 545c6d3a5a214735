// Many host threads writing through one node at once, to two peers, with every node's event
// loops running (notifications, credit grants): every byte lands where it was meant to, every
// notified write is reported once, and the counters add up. Three RoCE devices: the writer on
// mlx5_0, the peers on mlx5_1 and mlx5_2.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tavrin.h"
#include "tavrin/src/nic_config.h"
#include "tests/support/node_fixture.h"

namespace {

using tavrin_test::internal;
using tavrin_test::last_error_text;
using tavrin_test::NodePtr;

const tavrin_test::TopologyFile kTopology(tavrin_test::roce_topology({.devices = 3}));

constexpr int kWriters = 8;
constexpr std::size_t kSlice = 96 * 1024;  // bytes of a peer buffer each writer fills
constexpr std::size_t kChunk = 1000;       // not a divisor of kSlice: the last chunk is short

// Receive notifications by immediate (the peers' buffer ids are small and distinct).
std::atomic<int> g_received[64];

void on_receive(std::uint32_t imm, std::size_t) { g_received[imm % 64].fetch_add(1); }

std::uint8_t byte_of(int writer, std::size_t i) { return static_cast<std::uint8_t>(writer * 31 + i * 13 + (i >> 9)); }

TEST(WritersConcurrentTest, EightWritersToTwoPeersLandEveryByte) {
  tavrin_config config = tavrin::default_config();
  config.dci_count = 16;
  config.recv_slot_count = 512;
  config.credit_grant_batch = 16;  // credits have to come back for the writers to finish
  NodePtr w = tavrin_test::make_node({"mlx5_0"}, &config);
  NodePtr p[2] = {tavrin_test::make_node({"mlx5_1"}, &config), tavrin_test::make_node({"mlx5_2"}, &config)};
  ASSERT_NE(w, nullptr) << last_error_text();
  ASSERT_NE(p[0], nullptr) << last_error_text();
  ASSERT_NE(p[1], nullptr) << last_error_text();
  const char* ids[2] = {"peer-0", "peer-1"};
  for (int i = 0; i < 2; ++i) {
    tavrin_test::register_peer(w.get(), ids[i], p[i].get());
    tavrin_test::register_peer(p[i].get(), "writer", w.get());
  }
  // Distinct buffer ids on the two peers, so their notifications can be told apart.
  for (int i = 0; i < 5; ++i) tavrin_next_request_id(p[1].get());

  const std::size_t per_peer = kSlice * (kWriters / 2);
  tavrin_buffer_desc* target[2] = {tavrin_allocate_buffer(p[0].get(), per_peer),
                                   tavrin_allocate_buffer(p[1].get(), per_peer)};
  ASSERT_NE(target[0], nullptr) << last_error_text();
  ASSERT_NE(target[1], nullptr) << last_error_text();
  ASSERT_NE(target[0]->id % 64, target[1]->id % 64);
  for (auto& r : g_received) r = 0;

  for (auto& peer : p) tavrin_set_receive_callback(peer.get(), on_receive);
  tavrin_start_event_loops(w.get());
  for (auto& peer : p) tavrin_start_event_loops(peer.get());

  // Sources: writer t's bytes; the odd writers' sources are a send region, the others'
  // are registered for each write.
  std::vector<std::vector<std::uint8_t>> sources(kWriters);
  for (int t = 0; t < kWriters; ++t) {
    sources[t].resize(kSlice);
    for (std::size_t i = 0; i < kSlice; ++i) sources[t][i] = byte_of(t, i);
  }
  std::vector<morvane_core::MrRef> regions;
  tavrin::NicContext& nic = *internal(w.get()).nics()[0];
  for (int t = 1; t < kWriters; t += 2) {
    auto mr = nic.register_mr(sources[t].data(), kSlice);
    ASSERT_TRUE(mr.ok());
    const auto start = reinterpret_cast<std::uint64_t>(sources[t].data());
    nic.add_send_region({start, start + kSlice, (*mr)->lkey});
    regions.push_back(std::move(mr).value());
  }

  std::atomic<int> notified[2] = {0, 0};
  std::atomic<int> failures{0};
  std::vector<std::string> errors(kWriters);
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      const int peer = t % 2;
      const std::uint64_t base = static_cast<std::uint64_t>(t / 2) * kSlice;
      const std::uint8_t* src = sources[t].data();
      // Writers 2, 3, 6, 7 stream their slice, the others write it one-shot.
      tavrin_write_stream* stream = (t / 2) % 2 == 1 ? tavrin_write_begin(w.get(), "slice", target[peer]) : nullptr;
      int n = 0;
      for (std::size_t off = 0; off < kSlice; off += kChunk, ++n) {
        const std::size_t len = std::min(kChunk, kSlice - off);
        const int notify = n % 3 != 2;
        const int rc = stream != nullptr ? tavrin_write_chunk(w.get(), stream, src + off, len, base + off, notify)
                                         : tavrin_write_one(w.get(), target[peer], src + off, len, base + off, notify);
        if (rc != 0) {
          failures.fetch_add(1);
          errors[t] = last_error_text();
          continue;
        }
        if (notify) notified[peer].fetch_add(1);
      }
      if (stream != nullptr) tavrin_write_end(stream);
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kWriters; ++t) EXPECT_EQ(errors[t], "") << "writer " << t;

  for (int t = 0; t < kWriters; ++t) {
    const int peer = t % 2;
    const auto* dest = reinterpret_cast<const std::uint8_t*>(target[peer]->addr) + (t / 2) * kSlice;
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < kSlice; ++i) wrong += dest[i] != byte_of(t, i);
    EXPECT_EQ(wrong, 0u) << "writer " << t;
  }

  // Each notified write is reported once at its peer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto reported = [&](int peer) { return g_received[target[peer]->id % 64].load(); };
  while ((reported(0) < notified[0] || reported(1) < notified[1]) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(reported(0), notified[0].load());
  EXPECT_EQ(reported(1), notified[1].load());

  tavrin_stats s{};
  ASSERT_EQ(tavrin_nic_stats(w.get(), 0, &s), 0);
  const std::uint64_t total = static_cast<std::uint64_t>(notified[0] + notified[1]);
  EXPECT_EQ(s.writes_posted, total);
  EXPECT_EQ(s.writes_completed, total);
  EXPECT_EQ(s.writes_in_flight, 0u);
  EXPECT_EQ(s.lkey_registrations, static_cast<std::uint64_t>(kWriters / 2) * ((kSlice + kChunk - 1) / kChunk))
      << "even writers register every write, odd ones never";
  EXPECT_GT(s.grants_received, 0u) << "more notified writes than the first credits allow";

  tavrin_stop_event_loops(w.get());
  for (auto& peer : p) tavrin_stop_event_loops(peer.get());
  for (auto& peer : p) tavrin_set_receive_callback(peer.get(), nullptr);
  for (int i = 0; i < 2; ++i) tavrin_free_buffer(p[i].get(), target[i]);
  for (int t = 1; t < kWriters; t += 2) {
    const auto start = reinterpret_cast<std::uint64_t>(sources[t].data());
    nic.remove_send_regions(start, start + kSlice);
  }
}

}  // namespace
