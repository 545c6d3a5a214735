// Test support for everything above the NIC: nodes made through the C header on the software
// fabric's devices, their NIC facts, two nodes registered as each other's peers and the
// last-error text. It brings the rest of the kit along: log capture (log_capture.h),
// topologies (topology.h, topology_file.h) and waiting (wait.h).
//
//   tavrin_test::CapturedLog log;                       // before the call whose records matter
//   tavrin_test::NodePtr node = tavrin_test::make_node({"mlx5_0"});
//   ASSERT_NE(node, nullptr) << tavrin_test::last_error_text();
//
//   tavrin_test::NodePair pair = tavrin_test::make_node_pair();   // "mlx5_0" and "mlx5_1"
//   ASSERT_TRUE(pair.ok()) << tavrin_test::last_error_text();
//   // pair.a knows pair.b as pair.b_id ("node-b") and the reverse ("node-a").
//
// In one process the fabric's two default devices behave as two hosts, so a node on "mlx5_0"
// and one on "mlx5_1" talk to each other. A custom topology must be in place before the
// process's first verbs call (the fabric reads it once): see topology_file.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "morvane-core/src/log.h"
#include "tavrin.h"
#include "tavrin/src/gid.h"
#include "tavrin/src/handles.h"
#include "tavrin/src/nic_config.h"
#include "tavrin/src/node.h"
#include "tavrin/src/transfer.h"
#include "tests/support/log_capture.h"
#include "tests/support/topology.h"
#include "tests/support/topology_file.h"
#include "tests/support/wait.h"

namespace tavrin_test {

// The default configuration with `edit` applied.
template <class F>
tavrin_config config_with(F edit) {
  tavrin_config config = tavrin::default_config();
  edit(config);
  return config;
}

// A node handle released by tavrin_shutdown.
struct NodeDeleter {
  void operator()(tavrin_node* node) const { tavrin_shutdown(node); }
};
using NodePtr = std::unique_ptr<tavrin_node, NodeDeleter>;

// tavrin_init on `addrs` (default configuration when `config` is NULL); NULL on failure, the
// reason in last_error_text().
inline NodePtr make_node(std::initializer_list<const char*> addrs = {"mlx5_0"}, const tavrin_config* config = nullptr) {
  std::vector<const char*> list(addrs);
  return NodePtr(tavrin_init(list.data(), list.size(), config));
}

// The TavNode behind a handle, for what the C header does not show.
inline tavrin::TavNode& internal(tavrin_node* node) {
  return *static_cast<tavrin::TavNode*>(tavrin::handles::find(tavrin::handles::value_of(node), tavrin::kNodeMagic));
}

// Narrow views of a node's private fields, for what the C header does not show. Each takes
// the lock its field is guarded by, or none where the field locks itself.
struct NodeInternals {
  static tavrin::PeerRegistry& peers(tavrin::TavNode& n) { return *n.peers_; }
  static tavrin::ArrivalMap& arrival_nic(tavrin::TavNode& n) { return *n.arrival_nic_; }
  static const tavrin::LoopThreads& loops(tavrin::TavNode& n) { return n.loops_; }
  // What a loop started now would share with the node, under a flag of its own (cleared).
  static tavrin::LoopShared loop_shared(tavrin::TavNode& n) {
    return tavrin::LoopShared{
        n.peers_,      n.dc_access_key_, n.receive_cb_, n.completion_cb_, std::make_shared<std::atomic<bool>>(false),
        n.arrival_nic_};
  }
  static std::size_t buffer_count(tavrin::TavNode& n) { return n.buffers_.size(); }
  static tavrin::BufferPool* buffer_pool(tavrin::TavNode& n) { return n.buffer_pool_.load(std::memory_order_acquire); }
  static std::size_t send_pool_count(tavrin::TavNode& n) {
    std::lock_guard<std::mutex> lock(n.send_pools_mutex_);
    return n.send_pools_.size();
  }
  // Send pool `i` (in order of creation) and how many hold it: the node alone holds 1.
  static tavrin::SendPool& send_pool(tavrin::TavNode& n, std::size_t i) {
    std::lock_guard<std::mutex> lock(n.send_pools_mutex_);
    return *n.send_pools_.at(i);
  }
  static long send_pool_holders(tavrin::TavNode& n, std::size_t i) {
    std::lock_guard<std::mutex> lock(n.send_pools_mutex_);
    return n.send_pools_.at(i).use_count();
  }
};

inline tavrin::PeerRegistry& peers(tavrin::TavNode& n) { return NodeInternals::peers(n); }
inline tavrin::ArrivalMap& arrival_nic(tavrin::TavNode& n) { return NodeInternals::arrival_nic(n); }
inline const tavrin::LoopThreads& loops(tavrin::TavNode& n) { return NodeInternals::loops(n); }
inline tavrin::LoopShared loop_shared(tavrin::TavNode& n) { return NodeInternals::loop_shared(n); }
inline std::size_t buffer_count(tavrin::TavNode& n) { return NodeInternals::buffer_count(n); }
inline tavrin::BufferPool* buffer_pool(tavrin::TavNode& n) { return NodeInternals::buffer_pool(n); }
inline std::size_t send_pool_count(tavrin::TavNode& n) { return NodeInternals::send_pool_count(n); }
inline tavrin::SendPool& send_pool(tavrin::TavNode& n, std::size_t i) { return NodeInternals::send_pool(n, i); }
inline long send_pool_holders(tavrin::TavNode& n, std::size_t i) { return NodeInternals::send_pool_holders(n, i); }

// The WriteStream behind a live stream handle.
inline tavrin::WriteStream& internal(tavrin_write_stream* stream) {
  return *static_cast<tavrin::WriteStream*>(
      tavrin::handles::find(tavrin::handles::value_of(stream), tavrin::kStreamMagic));
}

// What a peer needs to reach one NIC of a node.
struct NicInfo {
  tavrin::Gid gid{};
  std::uint32_t dctn = 0;
  std::uint16_t lid = 0;
};

// NIC `nic` of `node`: DCT number and LID through the C header, the GID from the NIC context
// (the same bytes the node's buffer descriptors carry).
inline NicInfo nic_info(tavrin_node* node, std::uint32_t nic) {
  NicInfo info;
  info.dctn = tavrin_nic_dctn(node, nic);
  info.lid = tavrin_nic_lid(node, nic);
  tavrin::TavNode& n = internal(node);
  if (nic < n.nic_count()) info.gid = n.nics()[nic]->gid();
  return info;
}

// Every NIC of `node` as tavrin_register_peer takes them, in NIC order.
inline std::vector<tavrin_peer_nic> peer_nics(tavrin_node* node) {
  std::vector<tavrin_peer_nic> out;
  const std::uint32_t count = tavrin_nic_count(node);
  for (std::uint32_t i = 0; i < count; ++i) {
    NicInfo info = nic_info(node, i);
    tavrin_peer_nic rec{};
    std::memcpy(rec.gid, info.gid.data(), sizeof rec.gid);
    rec.dctn = info.dctn;
    rec.lid = info.lid;
    out.push_back(rec);
  }
  return out;
}

// Registers `peer` (all its NICs) at `node` under `peer_id`.
inline void register_peer(tavrin_node* node, std::string_view peer_id, tavrin_node* peer) {
  std::vector<tavrin_peer_nic> nics = peer_nics(peer);
  internal(node).register_peer(peer_id, nics.data(), nics.size());
}

// Two nodes that know each other: `a` has registered `b` as b_id, `b` has registered `a` as
// a_id.
struct NodePair {
  NodePtr a;
  NodePtr b;
  std::string a_id = "node-a";
  std::string b_id = "node-b";
  bool ok() const { return a != nullptr && b != nullptr; }
};

inline NodePair make_node_pair(std::initializer_list<const char*> a_addrs = {"mlx5_0"},
                               std::initializer_list<const char*> b_addrs = {"mlx5_1"},
                               const tavrin_config* config = nullptr) {
  NodePair pair;
  pair.a = make_node(a_addrs, config);
  if (pair.a == nullptr) return pair;
  pair.b = make_node(b_addrs, config);
  if (pair.b == nullptr) return pair;
  register_peer(pair.a.get(), pair.b_id, pair.b.get());
  register_peer(pair.b.get(), pair.a_id, pair.a.get());
  return pair;
}

// The calling thread's last-error text.
inline std::string last_error_text() {
  std::string text(tavrin_last_error(nullptr, 0), '\0');
  tavrin_last_error(text.data(), text.size() + 1);
  return text;
}

}  // namespace tavrin_test
