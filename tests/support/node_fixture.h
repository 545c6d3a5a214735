// Test support for everything above the NIC: nodes made through the C header on the software
// fabric's devices, their NIC facts, two nodes registered as each other's peers, a capturing
// log sink and the last-error text.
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
// process's first verbs call (the fabric reads it once): create a TopologyFile at the top of
// main, in a ::testing::Environment, or in the first test that runs.
#pragma once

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

#include "tavrin/src/gid.h"
#include "tavrin/src/handles.h"
#include "morvane-core/src/log.h"
#include "tavrin/src/nic_config.h"
#include "tavrin/src/node.h"
#include "tavrin/src/transfer.h"
#include "tavrin.h"

namespace tavrin_test {

// A topology file in a fresh temporary directory, named by SOFTFABRIC_TOPOLOGY while the
// object lives. The file stays until the object goes, so a fabric that reads it late still
// finds it.
class TopologyFile {
 public:
  explicit TopologyFile(std::string_view text) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "topology-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << tmpl;
    dir_ = tmpl;
    path_ = dir_ / "topology";
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) ADD_FAILURE() << "cannot write " << path_;
    ::setenv("SOFTFABRIC_TOPOLOGY", path_.c_str(), 1);
  }
  ~TopologyFile() {
    ::unsetenv("SOFTFABRIC_TOPOLOGY");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TopologyFile(const TopologyFile&) = delete;
  TopologyFile& operator=(const TopologyFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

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
inline NodePtr make_node(std::initializer_list<const char*> addrs = {"mlx5_0"},
                         const tavrin_config* config = nullptr) {
  std::vector<const char*> list(addrs);
  return NodePtr(tavrin_init(list.data(), list.size(), config));
}

// The TavNode behind a handle, for what the C header does not show.
inline tavrin::TavNode& internal(tavrin_node* node) {
  return *static_cast<tavrin::TavNode*>(tavrin::handles::find(tavrin::handles::value_of(node), tavrin::kNodeMagic));
}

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
  if (nic < n.nics.size()) info.gid = n.nics[nic]->gid();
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

// Every log record emitted while the object lives (from any thread). Only one may live at a
// time: it replaces the process-wide sink and detaches it when it goes.
class CapturedLog {
 public:
  struct Record {
    morvane_core::log::Level level;
    std::string target;
    std::string message;
  };

  CapturedLog() : state_(std::make_shared<State>()) {
    // The sink holds the records by shared ownership: a record still being emitted on
    // another thread when this object goes finds them alive.
    morvane_core::log::set_sink([state = state_](morvane_core::log::Level level,
                                                 std::string_view target, std::string_view message) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->records.push_back(Record{level, std::string(target), std::string(message)});
    });
  }
  ~CapturedLog() { morvane_core::log::set_sink({}); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<Record> records() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->records;
  }
  // Messages of `target` (every target when empty), in emission order.
  std::vector<std::string> messages(std::string_view target = {}) const {
    std::vector<std::string> out;
    for (const Record& r : records())
      if (target.empty() || r.target == target) out.push_back(r.message);
    return out;
  }
  // Number of records of `target` whose message is exactly `message`.
  std::size_t count(std::string_view target, std::string_view message) const {
    std::size_t n = 0;
    for (const Record& r : records())
      if (r.target == target && r.message == message) ++n;
    return n;
  }
  // Number of records of `target` whose message starts with `prefix`.
  std::size_t count_prefix(std::string_view target, std::string_view prefix) const {
    std::size_t n = 0;
    for (const Record& r : records())
      if (r.target == target && std::string_view(r.message).substr(0, prefix.size()) == prefix) ++n;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->records.clear();
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<Record> records;  // guarded by mutex
  };
  std::shared_ptr<State> state_;
};

// The calling thread's last-error text.
inline std::string last_error_text() {
  std::string text(tavrin_last_error(nullptr, 0), '\0');
  tavrin_last_error(text.data(), text.size() + 1);
  return text;
}

}  // namespace tavrin_test
