// NIC contexts on the software fabric: opening (addresses, geometry, which failure wins,
// clean failure of every creation step), the receive slots as the fabric fills them,
// registrations, send regions, the address-handle cache and teardown.
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morvane-core/src/log.h"
#include "morvane-core/src/transport.h"
#include "softfabric/include/softfabric.h"
#include "tavrin/src/nic.h"
#include "tests/support/log_capture.h"
#include "tests/support/result.h"
#include "tests/support/sysfs_tree.h"

namespace {

using morvane_core::Transport;
using tavrin::NicContext;
using tavrin::NicRef;
using tavrin_test::IsOk;
using testing::HasSubstr;
using testing::StartsWith;

// mlx5_0 comes first, so an empty address opens it; plain0 is no mlx5 device; mlx5_ib is an
// InfiniBand port with LID 0x1a (readable once a sysfs fixture is installed).
constexpr const char* kTopology = R"(
device mlx5_0
  port 1
    link_layer ethernet
    state active
    mtu 4096
    netdev sfeth0 1001 192.0.2.1 fe80::200:ff:fe00:1
    gid 0 fe80::200:ff:fe00:1 roce_v2 sfeth0
    gid 1 192.0.2.1 roce_v2 sfeth0
device mlx5_1
  port 1
    link_layer ethernet
    state active
    mtu 4096
    netdev sfeth1 1002 192.0.2.2 fe80::200:ff:fe00:2
    gid 0 fe80::200:ff:fe00:2 roce_v2 sfeth1
    gid 1 192.0.2.2 roce_v2 sfeth1
device plain0
  dc 0
  port 1
    link_layer ethernet
    state active
    mtu 1024
    gid 0 fe80::200:ff:fe00:9 roce_v2 -
device mlx5_ib
  port 1
    link_layer infiniband
    state active
    mtu 4096
    lid 0x1a
    gid 0 fe80::2:c903:0:1a ib -
)";

// Written and named in the environment before main: the fabric reads it at the first verbs
// call of the process (death-test children included). Its own plain file rather than
// tavrin_test::TopologyFile: with that one the threadsafe death test below fails now and then
// under load (the re-executed child is lost before exec), which this form never showed.
struct TopologyFile {
  // `path` and the environment variable are set together, after the whole text is on disk. An
  // empty `path` therefore means the fabric was not pointed at this file, and the destructor
  // relies on that.
  TopologyFile() {
    char tmpl[] = "/tmp/nic-test-topo-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) return;
    const std::size_t len = std::strlen(kTopology);
    // A short write counts as a failure, so the fabric is not handed a truncated topology. The
    // cast matches the signed result, where -1 signals an error.
    const bool written = ::write(fd, kTopology, len) == static_cast<ssize_t>(len);
    ::close(fd);
    // The overwrite flag matters for re-executed death-test children: they inherit the parent's
    // variable, then build their own file here and must replace the inherited name with it.
    if (written) {
      path = tmpl;
      ::setenv(SF_TOPOLOGY_ENV, tmpl, 1);
    }
  }
  ~TopologyFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
  std::string path;
};
const TopologyFile g_topology;

using Live = std::array<long, SF_OBJ_COUNT>;
// Takes a snapshot with one count per object kind, indexed by `sf_obj`. The counts are not tied to
// a context, so a test takes one before and one after and compares the arrays whole. Contexts a
// test still holds are included in both.
Live live_objects() {
  Live l{};
  for (int k = 0; k < SF_OBJ_COUNT; ++k) l[k] = sf_live_objects(static_cast<sf_obj>(k));
  return l;
}

// Virtual size of the process in bytes: a mapping left behind shows here.
std::size_t mapped_bytes() {
  // The first field of statm is the total program size in pages, so 1000 pages of 4096 bytes come
  // back as 4096000. If the file cannot be read, `pages` ends as 0 and so does the result.
  std::ifstream in("/proc/self/statm");
  std::size_t pages = 0;
  in >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A small NIC unless a test needs the defaults: few initiators, few slots.
tavrin_config small_config() {
  // A slot consumed by a message stays consumed until `post_recv_slot` is called, so 64 slots
  // bound how many messages a test may send to such a NIC without reposting.
  tavrin_config c = tavrin::default_config();
  c.dci_count = 4;
  c.recv_slot_count = 64;
  c.traffic_class = 96;  // no detection unless a test asks for it
  return c;
}

// Returns the context or a null reference. The ASSERT macros need a void function, so a failed
// open is recorded as a non-fatal failure here and the caller has to stop the test with its own
// ASSERT_TRUE before using the result.
NicRef open_ok(std::string_view address, const tavrin_config& config, std::size_t index = 0) {
  auto r = NicContext::open(address, index, config);
  if (!r) {
    ADD_FAILURE() << "open(\"" << address << "\") failed: " << r.error().message();
    return nullptr;
  }
  return std::move(*r);
}

// An unexpected success turns into the text "<opened>", which then fails the caller's string
// comparison. The context goes away with `r` on return, so object counts and memory can be
// measured right after the call.
std::string open_error(std::string_view address, const tavrin_config& config) {
  auto r = NicContext::open(address, 0, config);
  if (r) return "<opened>";
  return r.error().message();
}

using tavrin_test::CapturedLog;

// Sends `len` bytes of `payload` as a DC SEND from `from` into `to`'s receive queue and
// returns the receive completion `to` takes for it.
morvane_core::Completion send_and_receive(NicContext& from, NicContext& to, const std::vector<std::uint8_t>& payload) {
  // Errors are thrown because the function returns a value and cannot use ASSERT. GoogleTest
  // reports an escaping exception as a failure of the running test. A repeated destination takes
  // its handle from the sender's cache.
  auto ah = from.get_or_create_ah(to.gid(), to.lid());
  if (!ah) throw std::runtime_error(ah.error().message());
  // The initiator is held until the function returns. Its index also picks the scratch slot, so no
  // other holder writes to that slot while the send is in progress.
  auto dci = from.dci_pool().acquire();
  if (!dci) throw std::runtime_error("no DCI");
  std::uint8_t* slot = from.scratch_slot(dci->index());
  // The copy has no bounds check: the payload must fit in `kScratchSlotSize` bytes, or it would
  // run into the neighbouring slot.
  std::memcpy(slot, payload.data(), payload.size());
  auto posted = Transport::post_dc_send(dci->dci(), *ah, to.dctn(), from.settings().dc_access_key,
                                        reinterpret_cast<std::uint64_t>(slot), from.scratch_lkey(),
                                        static_cast<std::uint32_t>(payload.size()), 1);
  if (!posted) throw std::runtime_error(posted.error().message());
  // The send completion is taken off the queue before the initiator is given back, otherwise the
  // next user of it would poll this one as its own. The five-second limit turns a lost message
  // into a failure instead of a hang.
  auto sent = Transport::poll_cq((*dci)->cq(), std::chrono::seconds(5));
  if (!sent) throw std::runtime_error("send: " + sent.error().message());
  // The receive slot is not reposted here. A caller that wants it back has to do so after reading
  // its contents.
  auto received = Transport::poll_cq(to.dct().recv_cq().get(), std::chrono::seconds(5));
  if (!received) throw std::runtime_error("receive: " + received.error().message());
  return *received;
}

class Nic : public testing::Test {
 protected:
  // A fault armed with `sf_fail_next` stays in the fabric until it is hit. Clearing it here keeps
  // a test that stopped early from failing the next one.
  void TearDown() override { sf_reset_faults(); }
};

// ---- opening ----

TEST_F(Nic, AddressesSelectDevicePortAndGidIndex) {
  struct Case {
    const char* address;
    const char* device;
    std::uint8_t gid_index;
  };
  const Case cases[] = {
      {"", "mlx5_0", 0},
      {"   ", "mlx5_0", 0},
      {"mlx5_1", "mlx5_1", 0},
      {"mlx5_1:1", "mlx5_1", 1},
      {"mlx5_1:1:1", "mlx5_1", 1},
      {"192.0.2.2", "mlx5_1", 1},
      {"::ffff:192.0.2.1", "mlx5_0", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    NicRef nic = open_ok(c.address, small_config());
    ASSERT_TRUE(nic);
    EXPECT_EQ(nic->device().name(), c.device);
    EXPECT_EQ(nic->device().port(), 1);
    EXPECT_EQ(nic->device().gid_index(), c.gid_index);
    // The context hands out the GID of the chosen index, which is what peers use to address it.
    EXPECT_EQ(nic->gid(), nic->device().gid());
  }
}

TEST_F(Nic, UnknownDeviceIsAContextError) {
  // The message lists the devices in topology order and includes plain0, although that one cannot
  // be opened as a NIC.
  EXPECT_EQ(open_error("mlx5_7", small_config()),
            "context error: device 'mlx5_7' not found (available: mlx5_0, mlx5_1, plain0, mlx5_ib)");
}

TEST_F(Nic, FreshContextHasIndexSettingsAndZeroCounters) {
  // The service level and hop limit get different values, so a mix-up between the two fields would
  // show.
  tavrin_config c = small_config();
  c.service_level = 3;
  c.hop_limit = 17;
  NicRef nic = open_ok("mlx5_0", c, 5);
  ASSERT_TRUE(nic);
  EXPECT_EQ(nic->nic_index(), 5u);
  EXPECT_EQ(nic->settings().traffic_class, 96);
  EXPECT_EQ(nic->settings().service_level, 3);
  EXPECT_EQ(nic->settings().hop_limit, 17);
  // An Ethernet port has no LID and reports 0. Compare the InfiniBand test below, which expects
  // 0x1a.
  EXPECT_EQ(nic->lid(), 0);
  EXPECT_NE(nic->dctn(), 0u);
  const tavrin_stats zero{};
  const tavrin_stats s = tavrin::stats_of(nic->counters());
  // Comparing the whole struct covers every counter without naming them, so a counter added later
  // is checked too.
  EXPECT_EQ(std::memcmp(&s, &zero, sizeof s), 0);
  EXPECT_EQ(nic->grants().reposts_since_grant().load(), 0u);
  EXPECT_EQ(nic->flow().peer_credit_cap(), INT64_MAX);
}

TEST_F(Nic, WhichOpeningFailureWins) {
  struct Case {
    const char* address;
    std::uint64_t recv_buf_size;
    const char* message;  // nullptr: opens
  };
  // The rows combine faults to fix the order of the checks. With size 39, an unknown device wins
  // over the size, and missing DC support wins over it too. The size error shows only on a device
  // that is otherwise usable. Sizes 39 and 40 sit on either side of the 40-byte header.
  const Case cases[] = {
      {"nosuch0", 39,
       "context error: device 'nosuch0' not found (available: mlx5_0, mlx5_1, "
       "plain0, mlx5_ib)"},
      {"plain0", 39, "DC transport not supported (requires mlx5/ConnectX-4+)"},
      {"plain0", 64, "DC transport not supported (requires mlx5/ConnectX-4+)"},
      {"mlx5_0", 39, "recv_buf_size 39 is smaller than the 40-byte PeerMsg header"},
      {"mlx5_0", 0, "recv_buf_size 0 is smaller than the 40-byte PeerMsg header"},
      {"mlx5_0", 40, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} recv_buf_size {}", c.address, c.recv_buf_size));
    tavrin_config cfg = small_config();
    cfg.recv_buf_size = c.recv_buf_size;
    const Live before = live_objects();
    auto r = NicContext::open(c.address, 0, cfg);
    if (c.message == nullptr) {
      ASSERT_THAT(r, IsOk());
      EXPECT_EQ((*r)->recv_buf_size(), c.recv_buf_size);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
      // Each refusal must leave the counts as they were, whichever check it came from.
      EXPECT_EQ(live_objects(), before);
    }
  }
}

TEST_F(Nic, WindowRecordComesBeforeTheDeviceIsOpened) {
  CapturedLog log;
  tavrin_config cfg = small_config();
  cfg.inflight_bytes_min = 1048576;
  cfg.inflight_bytes_max = 65536;
  // The device does not exist, so the window record asserted below can only have been written
  // before the lookup failed.
  EXPECT_THAT(open_error("nosuch0", cfg), StartsWith("context error: device 'nosuch0'"));
  const auto records = log.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front().target, "tavrin::nic");
  EXPECT_EQ(records.front().message,
            "inflight_bytes_min (1048576) exceeds inflight_bytes_max (65536); using min as both");

  NicRef nic = open_ok("mlx5_0", cfg);
  ASSERT_TRUE(nic);
  // With min 1048576 and max 65536 the minimum wins, and the initial window is brought to the same
  // value, so all three settings agree.
  EXPECT_EQ(nic->settings().inflight_min, 1048576u);
  EXPECT_EQ(nic->settings().inflight_max, 1048576u);
  EXPECT_EQ(nic->settings().inflight_initial, 1048576u);
  EXPECT_EQ(log.messages_with_prefix("tavrin::nic", "inflight_bytes_min").size(), 2u);  // once per open
}

TEST_F(Nic, DefaultGeometryPostsEveryReceiveSlotWithItsIndex) {
  // Defaults: 8192 slots of 64 bytes, 256 initiators, 256 scratch slots. Every slot is
  // consumed exactly once by a SEND that lands at the address its work-request id names;
  // the sends come from every scratch slot in turn.
  tavrin_config cfg = tavrin::default_config();
  cfg.traffic_class = 96;
  NicRef a = open_ok("mlx5_0", cfg);
  NicRef b = open_ok("mlx5_1", cfg);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->recv_slot_count(), 8192u);
  ASSERT_EQ(a->recv_buf_size(), 64u);
  // The slots lie back to back in one area: slot 8191 starts 8191 * 64 = 524224 bytes after slot
  // 0.
  EXPECT_EQ(a->recv_slot(8191) - a->recv_slot(0), 8191 * 64);
  // Receive slots and scratch slots treat a too-large index differently: this one throws, while
  // the scratch index below wraps, so 256 lands on slot 0 again.
  EXPECT_THROW((void)a->recv_slot(8192), std::out_of_range);
  ASSERT_EQ(b->dci_pool().size(), 256u);
  EXPECT_EQ(b->scratch_slot(255) - b->scratch_slot(0), 255 * 64);
  EXPECT_EQ(b->scratch_slot(256), b->scratch_slot(0));

  std::vector<bool> seen(8192, false);
  for (std::uint32_t i = 0; i < 8192; ++i) {
    std::vector<std::uint8_t> msg(tavrin::kPeerMsgSize);
    // Each message starts 7 higher than the one before, so message 0 begins with 0 and message 1
    // with 7. Contents left in the wrong slot by a neighbouring message would not compare equal.
    for (std::size_t k = 0; k < msg.size(); ++k) msg[k] = static_cast<std::uint8_t>(i * 7 + k);
    const morvane_core::Completion c = send_and_receive(*b, *a, msg);
    // The range check has to come first and has to be fatal, because `wr_id` indexes `seen` on the
    // next line.
    ASSERT_LT(c.wr_id, 8192u) << "message " << i;
    ASSERT_FALSE(seen[c.wr_id]) << "slot " << c.wr_id << " consumed twice";
    seen[c.wr_id] = true;
    ASSERT_EQ(c.byte_len, msg.size());
    ASSERT_EQ(std::memcmp(a->recv_slot(c.wr_id), msg.data(), msg.size()), 0) << "slot " << c.wr_id;
  }
}

TEST_F(Nic, RepostedSlotReceivesAgain) {
  tavrin_config cfg = small_config();
  // With a single slot every round depends on the repost at the end of the previous one. Without
  // it the second send would find no receive buffer.
  cfg.recv_slot_count = 1;
  NicRef a = open_ok("mlx5_0", cfg);
  NicRef b = open_ok("mlx5_1", cfg);
  ASSERT_TRUE(a && b);
  EXPECT_THROW((void)a->recv_slot(1), std::out_of_range);
  for (std::uint8_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(static_cast<int>(round));
    // The payload is filled with the round number, so data left over from the previous round
    // cannot pass for the new message.
    const std::vector<std::uint8_t> msg(tavrin::kPeerMsgSize, round);
    const morvane_core::Completion c = send_and_receive(*b, *a, msg);
    EXPECT_EQ(c.wr_id, 0u);
    EXPECT_EQ(std::memcmp(a->recv_slot(0), msg.data(), msg.size()), 0);
    auto reposted = a->post_recv_slot(0);
    ASSERT_THAT(reposted, IsOk());
  }
}

TEST_F(Nic, ScratchAreaFollowsTheInitiatorCount) {
  struct Case {
    std::uint64_t dci_count;
    std::size_t slots;
  };
  // The scratch area has one slot per initiator but at least one, so a NIC without initiators
  // still has a valid slot 0 and the wrap has something to divide by.
  for (const Case c : {Case{256, 256}, Case{3, 3}, Case{0, 1}}) {
    SCOPED_TRACE(c.dci_count);
    tavrin_config cfg = small_config();
    cfg.dci_count = c.dci_count;
    NicRef nic = open_ok("mlx5_0", cfg);
    ASSERT_TRUE(nic);
    EXPECT_EQ(nic->dci_pool().size(), c.dci_count);
    EXPECT_EQ(nic->settings().scratch_slots, c.slots);
    // For three slots the last starts (3 - 1) * 64 = 128 bytes after the first, and index 3 wraps
    // back to slot 0.
    EXPECT_EQ(nic->scratch_slot(c.slots - 1) - nic->scratch_slot(0),
              static_cast<std::ptrdiff_t>((c.slots - 1) * NicContext::kScratchSlotSize));
    EXPECT_EQ(nic->scratch_slot(c.slots), nic->scratch_slot(0));
    // The last slot lies inside the registration: a send from it goes through.
    if (c.dci_count > 0) {
      NicRef peer = open_ok("mlx5_1", small_config());
      ASSERT_TRUE(peer);
      auto ah = nic->get_or_create_ah(peer->gid(), peer->lid());
      ASSERT_TRUE(ah);
      // Asking for the last initiator by index makes the send use the last scratch slot, for
      // example index 2 of 3. A plain `acquire` would not promise which one comes back.
      auto dci = nic->dci_pool().acquire_at(c.dci_count - 1);
      ASSERT_TRUE(dci);
      std::uint8_t* slot = nic->scratch_slot(dci->index());
      // The whole slot is filled and sent, so the registration has to cover it up to its last
      // byte.
      std::memset(slot, 0xab, NicContext::kScratchSlotSize);
      ASSERT_TRUE(Transport::post_dc_send(dci->dci(), *ah, peer->dctn(), nic->settings().dc_access_key,
                                          reinterpret_cast<std::uint64_t>(slot), nic->scratch_lkey(),
                                          NicContext::kScratchSlotSize, 0));
      auto done = Transport::poll_cq((*dci)->cq(), std::chrono::seconds(5));
      ASSERT_THAT(done, IsOk());
    } else {
      // An empty pool answers with no value at once, and callers have to check for that.
      EXPECT_FALSE(nic->dci_pool().acquire().has_value());
    }
  }
}

TEST_F(Nic, TwoContextsOnOneDeviceAndPortAreIndependent) {
  NicRef first = open_ok("mlx5_0", small_config(), 0);
  NicRef second = open_ok("mlx5_0", small_config(), 1);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->dctn(), second->dctn());
  EXPECT_NE(first->recv_slot(0), second->recv_slot(0));
  EXPECT_NE(first->scratch_slot(0), second->scratch_slot(0));
  EXPECT_NE(first->dct().recv_cq(), second->dct().recv_cq());
  // Both leases are temporaries that end with this statement, so the initiators are back in their
  // pools before the send below needs one.
  EXPECT_NE(first->dci_pool().acquire()->dci().qp(), second->dci_pool().acquire()->dci().qp());

  // A message to the second lands there and nowhere else.
  const std::vector<std::uint8_t> msg(tavrin::kPeerMsgSize, 0x5a);
  const morvane_core::Completion c = send_and_receive(*first, *second, msg);
  EXPECT_EQ(std::memcmp(second->recv_slot(c.wr_id), msg.data(), msg.size()), 0);
  // Running into the timeout is the expected outcome, and `poll_cq` reports it as an error. The
  // wait is short because a passing test always spends it in full.
  auto nothing = Transport::poll_cq(first->dct().recv_cq().get(), std::chrono::milliseconds(20));
  EXPECT_FALSE(nothing);

  // Dropping one leaves the other working.
  first.reset();
  // `first` is gone, so a fresh context on the other device has to act as the sender.
  NicRef third = open_ok("mlx5_1", small_config());
  ASSERT_TRUE(third);
  const morvane_core::Completion again = send_and_receive(*third, *second, msg);
  // The slot of the first message was not reposted, so the second message must use another one.
  EXPECT_NE(again.wr_id, c.wr_id);
}

// ---- failures of the creation steps ----

TEST_F(Nic, EveryFailingCreationStepLeavesNothingBehind) {
  // A 32 MiB receive area, so that a mapping left behind would show in the process size.
  struct Case {
    const char* step;
    sf_op op;
    std::uint64_t dci_count;  // 0 where the first call of `op` must be the target's
    const char* prefix;
  };
  // Initiators and the DC target are both made with SF_OP_CREATE_QP, and the initiators come
  // first. With 4 of them the armed fault would hit an initiator, so the target rows use 0 to let
  // the fault reach the target.
  const Case cases[] = {
      {"device open", SF_OP_OPEN_DEVICE, 4, "context error: failed to open device: "},
      {"DCI create", SF_OP_CREATE_QP, 4, "DC error: failed to create DCI: mlx5dv_create_qp failed: "},
      {"DCI RTS", SF_OP_MODIFY_RTS, 4, "DC error: failed to transition QP: DCI RTS: "},
      {"SRQ create", SF_OP_CREATE_SRQ, 4, "DC error: failed to create SRQ: "},
      {"DCT create", SF_OP_CREATE_QP, 0, "DC error: failed to create DCT: mlx5dv_create_qp failed: "},
      {"DCT RTR", SF_OP_MODIFY_RTR, 0, "DC error: failed to transition QP: DCT RTR: "},
      {"receive area registration", SF_OP_REG_MR, 4,
       "buffer registration failed: failed to register memory region at 0x"},
      {"first receive post", SF_OP_POST_SRQ_RECV, 4,
       "transport error: RDMA post send failed: ibv_post_srq_recv returned 12: "},
  };
  tavrin_config base = small_config();
  base.recv_slot_count = 8192;
  base.recv_buf_size = 4096;
  // 8192 slots of 4096 bytes make 33554432 bytes, the length the registration error must quote at
  // the end of the test.
  const std::size_t area = 8192u * 4096u;

  // Let the fabric set itself up (arena, registry) before anything is measured; then check
  // that the measurement sees an open context.
  ASSERT_TRUE(open_ok("mlx5_0", small_config()));
  const std::size_t idle = mapped_bytes();
  {
    NicRef nic = open_ok("mlx5_0", base);
    ASSERT_TRUE(nic);
    // Without this check the leak test below could pass even if the receive area did not show in
    // the process size at all.
    EXPECT_GE(mapped_bytes(), idle + area);
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    tavrin_config cfg = base;
    cfg.dci_count = c.dci_count;
    const Live before = live_objects();
    const std::size_t mapped_before = mapped_bytes();
    // Arms one failure for the next call of this operation. ENOMEM is 12 on Linux, the number the
    // receive-post message quotes.
    sf_fail_next(c.op, 1, ENOMEM);
    const std::string message = open_error("mlx5_0", cfg);
    // Cleared before any check, so a fault that was not reached cannot hit a later case.
    sf_reset_faults();
    EXPECT_THAT(message, StartsWith(c.prefix));
    EXPECT_EQ(live_objects(), before);
    // Half the area, 16 MiB, leaves room for ordinary allocator growth and is still well below the
    // 32 MiB that a forgotten receive area would add.
    EXPECT_LT(mapped_bytes(), mapped_before + area / 2);
  }
  // The registration error names the area it could not register.
  sf_fail_next(SF_OP_REG_MR, 1, ENOMEM);
  EXPECT_THAT(open_error("mlx5_0", base),
              HasSubstr(fmt::format(" len {}: failed to register memory region (for GPU memory, "
                                    "ensure nvidia_peermem is loaded)",
                                    area)));
  // And the fabric is usable afterwards.
  EXPECT_TRUE(open_ok("mlx5_0", base));
}

// Sizes the device cannot hold and codes the verbs attributes cannot carry are refused before
// anything is created, naming the field and its limit (the fabric reports max_qp 262144,
// max_cqe 4194303, max_qp_wr 32768, max_srq_wr 32767, max_mr_size 2^40, 16 reads).
TEST_F(Nic, ValuesTheDeviceCannotHonourAreRefusedBeforeAnythingIsCreated) {
  struct Case {
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*set)(tavrin_config&);
    const char* message;
  };
  // Each row breaks one limit. The DC target needs a queue pair of its own, which leaves 262144 -
  // 1 = 262143 for initiators. The UINT64_MAX row guards the arithmetic: a check written as
  // `dci_count + 1 > max_qp` would wrap to 0 and accept it.
  const Case cases[] = {
      {[](tavrin_config& c) { c.dci_count = 1ull << 40; },
       "unsupported configuration: dci_count 1099511627776 exceeds 262143, the device's max_qp 262144 less the DC "
       "target's queue pair"},
      {[](tavrin_config& c) { c.dci_count = UINT64_MAX; },
       "unsupported configuration: dci_count 18446744073709551615 exceeds 262143, the device's max_qp 262144 less the "
       "DC target's queue pair"},
      {[](tavrin_config& c) { c.dci_count = 262144; },
       "unsupported configuration: dci_count 262144 exceeds 262143, the device's max_qp 262144 less the DC target's "
       "queue pair"},
      {[](tavrin_config& c) { c.cq_depth = UINT32_MAX; },
       "unsupported configuration: cq_depth 4294967295 exceeds 4194303, the device's max_cqe 4194303"},
      {[](tavrin_config& c) { c.dci_send_queue_depth = 32769; },
       "unsupported configuration: dci_send_queue_depth 32769 exceeds 32768, the device's max_qp_wr 32768"},
      {[](tavrin_config& c) { c.recv_slot_count = 32768; },
       "unsupported configuration: recv_slot_count 32768 exceeds 32767, the device's max_srq_wr 32767"},
      // A receive work request carries a 32-bit length: the slot is refused, not truncated.
      {[](tavrin_config& c) {
         // 2^32 is one more than a 32-bit length can hold. A single slot keeps the total far below
         // the 2^40 region limit, so the length check is the one that answers.
         c.recv_slot_count = 1;
         c.recv_buf_size = 1ull << 32;
       },
       "unsupported configuration: recv_buf_size 4294967296 exceeds 4294967295, the length of a receive work request"},
      {[](tavrin_config& c) {
         // UINT32_MAX still fits a work request, but 257 such slots exceed one memory region. The
         // limit per slot is 2^40 / 257 rounded down, 4278255360.
         c.recv_slot_count = 257;
         c.recv_buf_size = UINT32_MAX;
       },
       "unsupported configuration: recv_buf_size 4294967295 exceeds 4278255360, the device's max_mr_size 1099511627776 "
       "over 257 receive slots"},
      {[](tavrin_config& c) { c.dci_max_rd_atomic = 17; },
       "unsupported configuration: dci_max_rd_atomic 17 exceeds 16, the device's max_qp_init_rd_atom 16"},
      {[](tavrin_config& c) { c.dci_timeout = 32; },
       "unsupported configuration: dci_timeout 32 exceeds 31, the largest local ACK timeout code"},
      {[](tavrin_config& c) { c.dci_retry_count = 8; },
       "unsupported configuration: dci_retry_count 8 exceeds 7, the largest retry count"},
      {[](tavrin_config& c) { c.dct_min_rnr_timer = 255; },
       "unsupported configuration: dct_min_rnr_timer 255 exceeds 31, the largest RNR timer code"},
  };
  EXPECT_TRUE(open_ok("mlx5_0", small_config()));  // the fabric's own mappings are in place
  const Live before = live_objects();
  const std::size_t mapped_before = mapped_bytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    tavrin_config cfg = small_config();
    c.set(cfg);
    EXPECT_EQ(open_error("mlx5_0", cfg), c.message);
    EXPECT_EQ(live_objects(), before);
  }
  // Measured once after all cases, so 64 MiB is the allowance for the whole table together.
  EXPECT_LT(mapped_bytes(), mapped_before + (64u << 20)) << "a refused NIC left memory mapped";
  // And the fabric is usable afterwards.
  EXPECT_TRUE(open_ok("mlx5_0", small_config()));
}

TEST_F(Nic, TeardownReleasesEveryVerbsObject) {
  const Live before = live_objects();
  // The counts cover the whole process, so this also requires the tests that ran before to have
  // released everything.
  ASSERT_EQ(before, Live{}) << "objects alive before the test";
  {
    NicRef a = open_ok("mlx5_0", small_config());
    NicRef b = open_ok("mlx5_1", small_config());
    ASSERT_TRUE(a && b);
    // The same GID with LIDs 0 and 9 gives two handles, since the LID is part of the cache key.
    ASSERT_TRUE(a->get_or_create_ah(b->gid(), 0));
    ASSERT_TRUE(a->get_or_create_ah(b->gid(), 9));
    std::vector<std::uint8_t> host(10000);
    auto mr = a->register_mr(host.data(), host.size());
    ASSERT_TRUE(mr);
    // A send region is a start address, an end address one past the last byte, and the key to send
    // with. The list holds the key alone; the registration stays with `mr`.
    a->add_send_region({reinterpret_cast<std::uint64_t>(host.data()),
                        reinterpret_cast<std::uint64_t>(host.data()) + host.size(), (*mr)->lkey});
    (void)send_and_receive(*a, *b, std::vector<std::uint8_t>(40, 1));
    const Live open = live_objects();
    EXPECT_EQ(open[SF_OBJ_CONTEXT], 2);
    EXPECT_EQ(open[SF_OBJ_AH], 2);  // the send reused the LID 0 handle
    // Each of the two contexts registers its receive area and its scratch area, and the host
    // buffer adds one: 2 * 2 + 1 = 5.
    EXPECT_EQ(open[SF_OBJ_MR], 5);
    EXPECT_EQ(open[SF_OBJ_SRQ], 2);
  }
  // Leaving the scope destroys the locals in reverse order, so the host registration goes before
  // the contexts. After that every count must be zero.
  EXPECT_EQ(live_objects(), Live{});
}

// ---- routing ----

class NicRouting : public Nic {
 protected:
  // The fixture has to be in place before a test opens a NIC. A fatal failure in SetUp keeps the
  // test body from running.
  void SetUp() override { ASSERT_EQ(sf_write_sysfs_fixture(sys_.path("").c_str()), 0) << std::strerror(errno); }
  // inotify on the file the netdev lookup reads for mlx5_0 port 1 GID index 0.
  int watch_ndevs() {
    // Non-blocking, so that `opened_since` can ask whether anything happened without waiting for
    // it.
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return -1;
    const std::string file = sys_.path("class/infiniband/mlx5_0/ports/1/gid_attrs/ndevs/0").string();
    if (::inotify_add_watch(fd, file.c_str(), IN_OPEN) < 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Reading removes the pending events, so each call reports the opens since the previous call.
  // With nothing pending the read returns -1 and the answer is false.
  static bool opened_since(int fd) {
    // The kernel writes `inotify_event` records into the buffer, which therefore needs their
    // alignment.
    alignas(inotify_event) char buf[4096];
    return ::read(fd, buf, sizeof buf) > 0;
  }
  tavrin_test::SysfsTree sys_;
};

TEST_F(NicRouting, ConfiguredTrafficClassSkipsDetection) {
  CapturedLog log;
  const int fd = watch_ndevs();
  ASSERT_GE(fd, 0) << std::strerror(errno);
  tavrin_config cfg = small_config();
  cfg.traffic_class = 96;
  cfg.service_level = 2;
  NicRef nic = open_ok("mlx5_0", cfg);
  ASSERT_TRUE(nic);
  EXPECT_FALSE(opened_since(fd)) << "the interface behind the GID was looked up";
  EXPECT_EQ(nic->settings().traffic_class, 96);
  EXPECT_EQ(nic->settings().service_level, 2);
  EXPECT_FALSE(nic->settings().lossless_detected);

  // The same open with traffic class 0 does look: the watch sees it.
  cfg.traffic_class = 0;
  // This second open is the control: if the watch did not work, the check that no lookup took
  // place would pass for the wrong reason.
  NicRef detecting = open_ok("mlx5_0", cfg);
  ASSERT_TRUE(detecting);
  EXPECT_TRUE(opened_since(fd));
  // sfeth0 exists only in the fabric, so the kernel has no DCB settings for it.
  EXPECT_EQ(detecting->settings().traffic_class, 0);
  EXPECT_EQ(detecting->settings().service_level, 2);
  EXPECT_FALSE(detecting->settings().lossless_detected);
  EXPECT_TRUE(log.messages_with_prefix("tavrin::nic", "tavrin NIC").empty());
  ::close(fd);
}

// ---- registrations and send regions ----

TEST_F(Nic, RegisterMrCoversTheRangeOrReportsTheDeviceError) {
  NicRef nic = open_ok("mlx5_0", small_config());
  ASSERT_TRUE(nic);
  std::vector<std::uint8_t> host(12345);
  // Taken after the open, because the context holds registrations of its own.
  const Live before = live_objects();
  {
    auto mr = nic->register_mr(host.data(), host.size());
    ASSERT_THAT(mr, IsOk());
    EXPECT_EQ((*mr)->addr, host.data());
    EXPECT_EQ((*mr)->length, host.size());
    // The registration belongs to `mr` and is released at the end of the block, which the
    // comparison after it confirms.
    EXPECT_EQ(live_objects()[SF_OBJ_MR], before[SF_OBJ_MR] + 1);
  }
  EXPECT_EQ(live_objects(), before);

  // The fault is armed for one call. The failed registration must be reported by kind and by
  // address and length, and must leave no object behind.
  sf_fail_next(SF_OP_REG_MR, 1, EINVAL);
  auto failed = nic->register_mr(host.data(), host.size());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<tavrin::TavError::RegistrationFailed>());
  EXPECT_EQ(failed.error().message(),
            fmt::format("buffer registration failed: failed to register memory region at {:#x} "
                        "len {}: failed to register memory region (for GPU memory, ensure "
                        "nvidia_peermem is loaded)",
                        reinterpret_cast<std::uint64_t>(host.data()), host.size()));
  EXPECT_EQ(live_objects(), before);
}

TEST_F(Nic, SendRegionsAreSearchedNewestFirst) {
  NicRef nic = open_ok("mlx5_0", small_config());
  ASSERT_TRUE(nic);
  EXPECT_FALSE(nic->find_send_region(0x1000, 1));
  // The addresses are only numbers to the list and are not read from, so no memory has to back
  // them.
  nic->add_send_region({0x1000, 0x2000, 1});
  nic->add_send_region({0x1800, 0x3000, 2});
  nic->add_send_region({0x1000, 0x2000, 3});
  struct Case {
    std::uint64_t ptr, len;
    std::optional<std::uint32_t> lkey;
  };
  // A region matches when it covers the whole range. 0x1900 + 0x1000 ends at 0x2900, past the
  // 0x2000 end of keys 1 and 3, so the search falls through to key 2, which ends at 0x3000. 0x1800
  // + 0x800 ends exactly at 0x2000 and still fits key 3.
  const Case cases[] = {
      {0x1000, 0x1000, 3},  // both equal regions cover it; the newer wins
      {0x1800, 0x800, 3},
      {0x1900, 0x1000, 2},
      {0x2fff, 1, 2},
      {0x3000, 1, std::nullopt},       // one past the end
      {0x0fff, 2, std::nullopt},       // starts before every region
      {0x1000, 0x2000, std::nullopt},  // spans two regions, covered by neither
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{:#x}+{:#x}", c.ptr, c.len));
    EXPECT_EQ(nic->find_send_region(c.ptr, c.len), c.lkey);
  }
  nic->remove_send_regions(0x1000, 0x2000);  // both equal entries go
  EXPECT_EQ(nic->find_send_region(0x1800, 0x800), 2u);
  EXPECT_FALSE(nic->find_send_region(0x1000, 0x100));
  // Removal compares both bounds with the stored entry. A range that merely lies inside a region
  // removes nothing.
  nic->remove_send_regions(0x1800, 0x2000);  // not an entry: nothing changes
  EXPECT_EQ(nic->find_send_region(0x1800, 0x800), 2u);
}

// The list outgrows its first array (16 entries) several times: every entry stays findable
// with its own key, order is kept across the moves, and removals in the middle close the gap.
TEST_F(Nic, SendRegionListKeepsEntriesAndOrderAsItGrows) {
  NicRef nic = open_ok("mlx5_0", small_config());
  ASSERT_TRUE(nic);
  constexpr std::uint64_t kBase = 0x100000, kStep = 0x1000;
  // 70 entries go well past the initial 16, so the list has to move its contents more than once.
  constexpr std::uint32_t kCount = 70;
  for (std::uint32_t i = 0; i < kCount; ++i)
    nic->add_send_region({kBase + i * kStep, kBase + (i + 1) * kStep, 100 + i});
  nic->add_send_region({kBase, kBase + kCount * kStep, 999});  // newest, covers them all
  EXPECT_EQ(nic->find_send_region(kBase + 5 * kStep, 8), 999u);
  // Once the covering entry is gone, the 70 small ones must show through again, each with its own
  // key.
  nic->remove_send_regions(kBase, kBase + kCount * kStep);
  for (std::uint32_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(nic->find_send_region(kBase + i * kStep, kStep), 100 + i);
  }
  // Removes the 35 entries with even index, which leaves gaps between all the remaining ones.
  for (std::uint32_t i = 0; i < kCount; i += 2) nic->remove_send_regions(kBase + i * kStep, kBase + (i + 1) * kStep);
  for (std::uint32_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    const std::optional<std::uint32_t> expected = i % 2 == 1 ? std::optional<std::uint32_t>(100 + i) : std::nullopt;
    EXPECT_EQ(nic->find_send_region(kBase + i * kStep, 1), expected);
  }
  // Entries added after removals go to the end, as the newest.
  nic->add_send_region({kBase + kStep, kBase + 2 * kStep, 7});
  // Entry 1 with key 101 is still in the list and covers the same range. Getting 7 shows that the
  // new entry counts as newer and did not land in an earlier gap.
  EXPECT_EQ(nic->find_send_region(kBase + kStep, 1), 7u);
}

// ---- address handles ----

const tavrin::Gid kPeerGid = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x00, 0x00, 0xff, 0xfe, 0x00, 0x00, 0x02};

TEST_F(Nic, AddressHandlesAreCachedPerGidAndLid) {
  NicRef nic = open_ok("mlx5_0", small_config());
  ASSERT_TRUE(nic);
  CapturedLog log;
  const long ahs = sf_live_objects(SF_OBJ_AH);

  auto first = nic->get_or_create_ah(kPeerGid, 0);
  ASSERT_THAT(first, IsOk());
  // The second LID must create a handle of its own. Sharing one would send to the wrong port on a
  // network that routes by LID.
  auto other_lid = nic->get_or_create_ah(kPeerGid, 7);
  ASSERT_TRUE(other_lid);
  EXPECT_NE(*first, *other_lid);
  EXPECT_EQ(sf_live_objects(SF_OBJ_AH), ahs + 2);

  auto again = nic->get_or_create_ah(kPeerGid, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(sf_live_objects(SF_OBJ_AH), ahs + 2);

  const auto traces = log.messages_with_prefix("tavrin::nic", "create_ah ");
  // Three calls but two records: the cache hit returns before the creation step that writes the
  // trace.
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[0],
            "create_ah dest_lid=0 local_lid=0 is_ib=false gid_index=0 port=1 dest_gid=[fe, 80, 00, "
            "00, 00, 00, 00, 00, 02, 00, 00, ff, fe, 00, 00, 02]");
  EXPECT_THAT(traces[1], StartsWith("create_ah dest_lid=7 "));
  for (const auto& r : log.records()) {
    if (r.message.starts_with("create_ah ")) {
      EXPECT_EQ(r.level, morvane_core::log::Level::Debug);
    }
  }

  // The handle carries the NIC's routing attributes and reaches the peer it names.
  NicRef peer = open_ok("mlx5_1", small_config());
  ASSERT_TRUE(peer);
  // `kPeerGid` is written out as bytes and must equal GID 0 of mlx5_1 in the topology,
  // fe80::200:ff:fe00:2. If either is changed, the other has to follow.
  ASSERT_EQ(peer->gid(), kPeerGid);
  (void)send_and_receive(*nic, *peer, std::vector<std::uint8_t>(40, 2));
}

TEST_F(Nic, InfinibandDestinationWithoutLidFailsEveryTime) {
  // It must exist before the open below, which reads the LID from it.
  tavrin_test::SysfsTree sys;  // the port's LID is read from sysfs
  ASSERT_EQ(sf_write_sysfs_fixture(sys.path("").c_str()), 0);
  NicRef nic = open_ok("mlx5_ib", small_config());
  ASSERT_TRUE(nic);
  ASSERT_TRUE(nic->device().is_ib());
  EXPECT_EQ(nic->lid(), 0x1a);
  CapturedLog log;
  const long ahs = sf_live_objects(SF_OBJ_AH);
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    // On InfiniBand, LID 0 means the peer has no address yet, so the request is refused. The
    // Ethernet tests above pass 0 and succeed.
    auto r = nic->get_or_create_ah(kPeerGid, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "transport error: failed to create AH: InfiniBand peer has no destination LID; the "
              "peer did not advertise one, or its subnet manager has not assigned it");
    EXPECT_EQ(sf_live_objects(SF_OBJ_AH), ahs);
  }
  // Not cached: every attempt tried again.
  const auto traces = log.messages_with_prefix("tavrin::nic", "create_ah ");
  // The trace is written before the LID is checked, so refused attempts show up in it as well. The
  // local LID 0x1a is printed in decimal, as 26.
  ASSERT_EQ(traces.size(), 3u);
  EXPECT_THAT(traces[0], StartsWith("create_ah dest_lid=0 local_lid=26 is_ib=true gid_index=0 port=1 "));
  // A LID makes it work.
  auto with_lid = nic->get_or_create_ah(kPeerGid, 0x1b);
  ASSERT_THAT(with_lid, IsOk());
  EXPECT_EQ(sf_live_objects(SF_OBJ_AH), ahs + 1);
}

TEST_F(Nic, AddressHandleCreationFailureIsNotCached) {
  NicRef nic = open_ok("mlx5_0", small_config());
  ASSERT_TRUE(nic);
  // One failure is armed, so the first call uses it up and the retry with the same key reaches the
  // fabric normally. A cached failure would make the retry fail too.
  sf_fail_next(SF_OP_CREATE_AH, 1, ENOMEM);
  auto failed = nic->get_or_create_ah(kPeerGid, 0);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), StartsWith("transport error: failed to create AH: ibv_create_ah failed: "));
  auto retried = nic->get_or_create_ah(kPeerGid, 0);
  EXPECT_TRUE(retried);
}

TEST_F(Nic, DebugSwitchEchoesTheFirstCreationOnce) {
  // In this style the child is a fresh run of the test binary, so any once-per-process state
  // behind the echo starts out unset in it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string line =
      "[tavrin] create_ah dest_lid=3 local_lid=0 is_ib=false gid_index=0 port=1 dest_gid=[fe, "
      "80, 00, 00, 00, 00, 00, 00, 02, 00, 00, ff, fe, 00, 00, 02]\n";
  // Holds when the exact line is present, nothing after it mentions create_ah, and the first
  // mention in the output is the one inside it, 9 characters in, after the "[tavrin] " prefix.
  // Together this means exactly one echo. The line is captured by copy, so the matcher does not
  // depend on the local variable.
  const auto echoed_once = [line](const std::string& err) {
    const auto at = err.find(line);
    return at != std::string::npos && err.find("create_ah", at + line.size()) == std::string::npos &&
           err.find("create_ah") == at + std::strlen("[tavrin] ");
  };
  EXPECT_EXIT(
      {
        setenv("TAVRIN_DEBUG", "1", 1);
        auto nic = NicContext::open("mlx5_0", 0, small_config());
        if (!nic) std::exit(2);
        for (int i = 0; i < 3; ++i) {
          // The same key is requested three times, so one creation is followed by two cache hits.
          // Exit code 2 stands for a failed open and 3 for a failed handle, which tells them apart
          // from an echo mismatch.
          if (!(*nic)->get_or_create_ah(kPeerGid, 3)) std::exit(3);
        }
        std::exit(0);
      },
      testing::ExitedWithCode(0), testing::Truly(echoed_once));
  // Without the switch and without a sink nothing is written.
  EXPECT_EXIT(
      {
        unsetenv("TAVRIN_DEBUG");
        auto nic = NicContext::open("mlx5_0", 0, small_config());
        if (!nic || !(*nic)->get_or_create_ah(kPeerGid, 3)) std::exit(2);
        std::exit(0);
      },
      testing::ExitedWithCode(0), testing::Not(HasSubstr("create_ah")));
}

}  // namespace
