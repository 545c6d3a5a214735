// A fault at every call position: for each operation the fabric can fail, the k-th call of
// that operation (k = 1, 2, ... until a run no longer reaches it) fails during one scenario
// of a host's first steps: a node on two NICs, a buffer registration, the buffer pool, a
// send pool and two writes (one plain, one notified) into a peer's buffer. At every point the failing export
// returns its failure value with a last-error text that names it and a reason its reference
// page lists, teardown leaves no fabric object behind, and a node that survived the failure
// still writes.
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "softfabric/include/softfabric.h"
#include "tavrin.h"
#include "tests/support/node_fixture.h"

namespace {

using tavrin_test::last_error_text;
using testing::StartsWith;

using Live = std::array<long, SF_OBJ_COUNT>;
Live live_objects() {
  Live counts{};
  for (int k = 0; k < SF_OBJ_COUNT; ++k) counts[k] = sf_live_objects(static_cast<sf_obj>(k));
  return counts;
}

// The reasons that the reference page of `export_name` lists under ERRORS, each as the
// literal pieces between its placeholders (a placeholder stands for any text). Matched by
// hand rather than with std::regex, which GCC 12 warns about under AddressSanitizer at -O2.
std::vector<std::vector<std::string>> listed_reasons(const std::string& export_name) {
  std::ifstream page(std::filesystem::path(TAVRIN_TEST_SOURCE_DIR) / ".." / "docs" / "api" / (export_name + ".md"));
  std::vector<std::vector<std::string>> out;
  bool in_errors = false;
  for (std::string line; std::getline(page, line);) {
    if (line.rfind("## ", 0) == 0) in_errors = line == "## ERRORS";
    if (!in_errors || line.rfind("- \"", 0) != 0) continue;
    const std::string reason = line.substr(3, line.find('"', 3) - 3);
    std::vector<std::string> pieces(1);
    for (std::size_t i = 0; i < reason.size(); ++i) {
      if (reason[i] == '{') {
        i = reason.find('}', i);
        if (i == std::string::npos) i = reason.size();
        pieces.emplace_back();
      } else {
        pieces.back() += reason[i];
      }
    }
    out.push_back(std::move(pieces));
  }
  return out;
}

// Whether `text` is the pieces with any text in place of each placeholder between them.
bool matches_pieces(const std::string& text, const std::vector<std::string>& pieces) {
  if (pieces.size() == 1) return text == pieces[0];
  const std::string& first = pieces.front();
  const std::string& last = pieces.back();
  if (text.size() < first.size() + last.size() || text.compare(0, first.size(), first) != 0 ||
      text.compare(text.size() - last.size(), last.size(), last) != 0)
    return false;
  std::size_t at = first.size();
  const std::size_t end = text.size() - last.size();
  for (std::size_t k = 1; k + 1 < pieces.size(); ++k) {
    const std::size_t found = text.find(pieces[k], at);
    if (found == std::string::npos || found + pieces[k].size() > end) return false;
    at = found + pieces[k].size();
  }
  return true;
}

bool reason_is_listed(const std::string& export_name, const std::string& reason) {
  for (const std::vector<std::string>& listed : listed_reasons(export_name)) {
    if (matches_pieces(reason, listed)) return true;
  }
  return false;
}

// Small enough that one run makes a few hundred verbs calls, large enough to hold every path:
// three initiators and 16 receive slots per NIC.
tavrin_config small_config() {
  return tavrin_test::config_with([](tavrin_config& c) {
    c.dci_count = 3;
    c.cq_depth = 32;
    c.dci_send_queue_depth = 8;
    c.recv_slot_count = 16;
    c.initial_peer_credits = 16;
    c.credit_grant_batch = 4;
    c.completion_timeout_ms = 200;
    c.credit_timeout_ms = 200;
  });
}

constexpr std::size_t kRegion = 64 * 1024;
constexpr std::size_t kPayload = 512;

// Where a run stopped: the export that failed (empty when every step succeeded) and the node
// it leaves behind.
struct Outcome {
  std::string failed_export;
  std::string text;
  bool failure_value = false;  // the export returned NULL or -1
};

// One host's first steps, writing to `peer_desc` (a buffer of a node registered as "peer").
// Resources are released by the caller through `node`, `desc`, `pool`.
struct Scenario {
  const tavrin_peer_nic* peer_nics;
  std::size_t peer_nic_count;
  const tavrin_buffer_desc* peer_desc;
  std::vector<char> memory = std::vector<char>(kRegion, 'm');

  tavrin_node* node = nullptr;
  tavrin_buffer_desc* desc = nullptr;
  bool buffer_pool = false;
  tavrin_send_pool* pool = nullptr;

  Outcome run(const tavrin_config& config) {
    const char* addrs[] = {"mlx5_0", "mlx5_1"};
    node = tavrin_init(addrs, 2, &config);
    if (node == nullptr) return {"tavrin_init", last_error_text(), true};
    tavrin_register_peer(node, "peer", peer_nics, peer_nic_count);
    desc = tavrin_register_buffer(node, memory.data(), memory.size());
    if (desc == nullptr) return {"tavrin_register_buffer", last_error_text(), true};
    buffer_pool = tavrin_init_buffer_pool(node, 2, 4096) == 0;
    if (!buffer_pool) return {"tavrin_init_buffer_pool", last_error_text(), true};
    pool = tavrin_create_send_pool(node, 4, 4096);
    if (pool == nullptr) return {"tavrin_create_send_pool", last_error_text(), true};
    return writes();
  }

  // A plain write from the registered buffer (an on-the-fly registration of the source) and a
  // notified write from a send-pool slab, both on NIC 0's round-robin turn and the next.
  Outcome writes() {
    void* slab = tavrin_pool_get(pool);
    if (slab == nullptr) return {"tavrin_pool_get", "", true};
    std::memset(slab, 's', kPayload);
    int32_t plain = tavrin_write_one(node, peer_desc, memory.data(), kPayload, 0, 0);
    int32_t notified = plain == 0 ? tavrin_write_one(node, peer_desc, slab, kPayload, kPayload, 1) : -1;
    tavrin_pool_put(pool, slab);
    if (plain != 0 || notified != 0) return {"tavrin_write_one", last_error_text(), true};
    return {};
  }

  void release() {
    if (pool != nullptr) tavrin_destroy_send_pool(pool);
    if (desc != nullptr) tavrin_free_buffer(node, desc);
    if (node != nullptr) tavrin_shutdown(node);
    node = nullptr;
    desc = nullptr;
    buffer_pool = false;
    pool = nullptr;
  }
};

// The peer: a node on both devices with a buffer the scenario writes into. A fresh one per
// run, so every run finds 16 free receive slots and nothing left by the previous run; its
// event loops do not run, so it makes no verbs calls while a fault is armed.
struct Peer {
  tavrin_test::NodePtr node;
  tavrin_buffer_desc* desc = nullptr;
  std::vector<tavrin_peer_nic> nics;

  explicit Peer(const tavrin_config& config) {
    node = tavrin_test::make_node({"mlx5_1", "mlx5_0"}, &config);
    if (node == nullptr) return;
    desc = tavrin_allocate_buffer(node.get(), kRegion);
    nics = tavrin_test::peer_nics(node.get());
  }
  ~Peer() {
    if (desc != nullptr) tavrin_free_buffer(node.get(), desc);
  }
  bool ok() const { return desc != nullptr; }
  const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(desc->addr); }
};

struct OpCase {
  sf_op op;
  const char* name;
  // Every scenario run calls this operation at least this often (so a walk that stops early
  // is a finding, not a pass).
  unsigned min_positions;
};

const OpCase kOps[] = {
    {SF_OP_GET_DEVICE_LIST, "get_device_list", 2},
    {SF_OP_OPEN_DEVICE, "open_device", 2},
    {SF_OP_QUERY_PORT, "query_port", 2},
    {SF_OP_QUERY_GID, "query_gid", 2},
    {SF_OP_ALLOC_PD, "alloc_pd", 2},
    {SF_OP_REG_MR, "reg_mr", 10},
    {SF_OP_CREATE_CQ, "create_cq", 4},
    {SF_OP_CREATE_SRQ, "create_srq", 2},
    {SF_OP_CREATE_QP, "create_qp", 8},
    {SF_OP_MODIFY_RESET, "modify_reset", 0},
    {SF_OP_MODIFY_INIT, "modify_init", 8},
    {SF_OP_MODIFY_RTR, "modify_rtr", 8},
    {SF_OP_MODIFY_RTS, "modify_rts", 6},
    {SF_OP_CREATE_AH, "create_ah", 1},
    {SF_OP_POST_SEND, "post_send", 2},
    {SF_OP_POST_SRQ_RECV, "post_srq_recv", 2},
};

void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }

class FaultSweep : public testing::TestWithParam<OpCase> {};

TEST_P(FaultSweep, EveryCallPositionFailsCleanly) {
  const OpCase& c = GetParam();
  const tavrin_config config = small_config();
  unsigned fired = 0;
  for (unsigned k = 1;; ++k) {
    SCOPED_TRACE(testing::Message() << c.name << " call " << k);
    ASSERT_LT(k, 5000u) << "the walk does not end";
    Peer peer(config);
    ASSERT_TRUE(peer.ok()) << last_error_text();
    const Live before = live_objects();
    Scenario s{peer.nics.data(), peer.nics.size(), peer.desc};

    sf_fail_at(c.op, k, EAGAIN);
    const Outcome out = s.run(config);
    const bool hit = sf_fail_at_pending(c.op) == 0;
    sf_reset_faults();
    if (!hit) {
      // Past the last call: the whole scenario ran clean.
      EXPECT_EQ(out.failed_export, "") << out.text;
      s.release();
      EXPECT_EQ(live_objects(), before);
      break;
    }
    ++fired;
    if (!out.failed_export.empty()) {
      EXPECT_TRUE(out.failure_value);
      EXPECT_THAT(out.text, StartsWith(out.failed_export + " failed: "));
      // The reason reaches the host: the fabric's errno text or the step it broke.
      EXPECT_GT(out.text.size(), out.failed_export.size() + 9);
      if (!out.text.empty()) {
        EXPECT_TRUE(reason_is_listed(out.failed_export, out.text.substr(out.failed_export.size() + 9)))
            << out.text << ": a reason that docs/api/" << out.failed_export << ".md does not list";
      }
    }
    if (s.node != nullptr) {
      // Not fatal: the node goes on and completes the scenario.
      if (s.desc == nullptr) s.desc = tavrin_register_buffer(s.node, s.memory.data(), s.memory.size());
      ASSERT_NE(s.desc, nullptr) << last_error_text();
      if (!s.buffer_pool) {
        ASSERT_EQ(tavrin_init_buffer_pool(s.node, 2, 4096), 0) << last_error_text();
      }
      // The pool lends (its registration is whole).
      tavrin_buffer_desc* loan = tavrin_allocate_buffer(s.node, 100);
      ASSERT_NE(loan, nullptr) << last_error_text();
      tavrin_free_buffer(s.node, loan);
      if (s.pool == nullptr) s.pool = tavrin_create_send_pool(s.node, 4, 4096);
      ASSERT_NE(s.pool, nullptr) << last_error_text();
      std::fill(const_cast<unsigned char*>(peer.bytes()), const_cast<unsigned char*>(peer.bytes()) + 2 * kPayload, 0);
      const Outcome again = s.writes();
      EXPECT_EQ(again.failed_export, "") << again.text;
      EXPECT_EQ(peer.bytes()[0], 'm');
      EXPECT_EQ(peer.bytes()[kPayload - 1], 'm');
      EXPECT_EQ(peer.bytes()[kPayload], 's');
      EXPECT_EQ(peer.bytes()[2 * kPayload - 1], 's');
    } else {
      EXPECT_EQ(out.failed_export, "tavrin_init");
    }
    s.release();
    EXPECT_EQ(live_objects(), before) << "after a failure at " << out.failed_export << ": " << out.text;
    if (testing::Test::HasFailure()) break;
  }
  EXPECT_GE(fired, c.min_positions);
  RecordProperty("positions", static_cast<int>(fired));
}

INSTANTIATE_TEST_SUITE_P(Ops, FaultSweep, testing::ValuesIn(kOps),
                         [](const testing::TestParamInfo<OpCase>& info) { return std::string(info.param.name); });

}  // namespace
