// The event loop's receive dispatch, fed decoded completions (slot, status, opcode, byte
// length, immediate) and the control messages in their slots (kind, request id, status,
// credits, sender) on a NIC of the software fabric. Whatever arrives, exactly the right
// callback runs with the right arguments, the counters move as documented, and nothing
// outside the slot ranges is touched (ASan).
//
// Runs on the fabric: scripts/fuzz sets LD_LIBRARY_PATH to build-fuzz/softfabric.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "tavrin/src/event_loop.h"
#include "tavrin/src/nic.h"
#include "tavrin/src/nic_config.h"
#include "tavrin/src/peer_msg.h"

namespace {

// Shared by the setup and the expected results: harness() makes a credit entry for each last GID
// byte below this value, and the fuzz loop expects a grant to count just for those. Changing one
// use without the other breaks the grant check.
constexpr std::uint8_t kKnownSenders = 2;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "recv_dispatch_fuzz: %s\n", what);
    std::abort();
  }
}

// Running record of what the callbacks saw. The two counts are not reset between completions or
// inputs, so checks compare them with a copy taken just before dispatch. The NIC fields start at
// 99 so that an unset one cannot pass for NIC 0.
struct Calls {
  int receives = 0;
  std::uint32_t imm = 0;
  std::size_t receive_nic = 99;
  int completions = 0;
  std::uint64_t req_id = 0;
  std::uint32_t status = 0;
  std::size_t completion_nic = 99;
};
// The callbacks receive no context argument, so they report through this global.
Calls g_calls;

void on_receive(std::uint32_t imm, std::size_t nic) {
  ++g_calls.receives;
  g_calls.imm = imm;
  g_calls.receive_nic = nic;
}
void on_completion(std::uint64_t req_id, std::uint32_t status, std::size_t nic) {
  ++g_calls.completions;
  g_calls.req_id = req_id;
  g_calls.status = status;
  g_calls.completion_nic = nic;
}

struct Harness {
  tavrin::NicRef nic;
  tavrin::LoopShared shared;
};

// Built on the first call and kept for the whole process. Counters, credit state and recorded
// arrivals therefore carry over from one input to the next, and checks on counters must use
// differences, not absolute values.
Harness& harness() {
  static Harness* h = [] {
    tavrin_config config = tavrin::default_config();
    config.dci_count = 2;
    config.recv_slot_count = 16;
    config.credit_grant_batch = 4;
    auto nic = tavrin::NicContext::open("mlx5_0", 0, config);
    if (!nic) {
      std::fprintf(stderr, "recv_dispatch_fuzz: cannot open mlx5_0 on the fabric: %s\n", nic.error().message().c_str());
      std::abort();
    }
    auto* made = new Harness{std::move(*nic), {}};
    made->shared.peers = std::make_shared<tavrin::PeerRegistry>();
    // Grants count only from known senders: this NIC has written to GIDs ending in 0 and 1,
    // and knows nobody with 2 or 3.
    for (std::uint8_t last = 0; last < kKnownSenders; ++last) {
      tavrin::Gid gid{};
      gid[15] = last;
      (void)made->nic->flow().credit_entry(gid);
    }
    made->shared.dc_access_key = config.dc_access_key;
    made->shared.receive_cb = std::make_shared<std::atomic<tavrin_receive_cb>>(on_receive);
    made->shared.completion_cb = std::make_shared<std::atomic<tavrin_completion_cb>>(on_completion);
    made->shared.running = std::make_shared<std::atomic<bool>>(true);
    // One entry for the single NIC, which is why the checks expect index 0.
    made->shared.arrival_nic = std::make_shared<tavrin::ArrivalMap>(std::vector<std::uint32_t>{config.recv_slot_count});
    return made;
  }();
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness& h = harness();
  tavrin::NicContext& nic = *h.nic;
  FuzzedDataProvider in(data, size);
  const std::uint32_t slots = nic.recv_slot_count();
  // One input drives many completions. If the bytes run out partway through a record, the provider
  // returns the lowest value of each remaining range, so the last record is still fully formed.
  while (in.remaining_bytes() > 0) {
    tavrin::RecvCompletion c{};
    // A full 64-bit draw almost always lands outside the slots; the other branch keeps valid slots
    // frequent. The range needs at least one slot, or slots - 1 would wrap.
    c.slot =
        in.ConsumeBool() ? in.ConsumeIntegral<std::uint64_t>() : in.ConsumeIntegralInRange<std::uint64_t>(0, slots - 1);
    c.ok = in.ConsumeBool();
    c.status = in.ConsumeIntegral<std::uint8_t>();
    c.vendor_err = in.ConsumeIntegral<std::uint32_t>();
    c.opcode = static_cast<tavrin::RecvCompletion::Opcode>(in.ConsumeIntegralInRange<int>(0, 2));
    c.raw_opcode = in.ConsumeIntegral<std::uint8_t>();
    c.byte_len =
        in.ConsumeBool() ? in.ConsumeIntegral<std::uint32_t>() : in.ConsumeIntegralInRange<std::uint32_t>(0, 64);
    c.imm = in.ConsumeIntegral<std::uint32_t>();
    tavrin::PeerMsg msg{};
    msg.kind = in.ConsumeBool() ? in.ConsumeIntegral<std::uint32_t>() : in.ConsumeIntegralInRange<std::uint32_t>(0, 1);
    msg.req_id = in.ConsumeIntegral<std::uint64_t>();
    msg.status = in.ConsumeIntegral<std::uint32_t>();
    msg.credits = in.ConsumeIntegral<std::uint32_t>();
    msg.sender_gid.fill(0);
    msg.sender_gid[15] = in.ConsumeIntegralInRange<std::uint8_t>(0, 3);  // few peers: bounded state
    const bool in_range = c.slot < slots;
    // The message is written even when the completion failed, is too short or has another opcode,
    // so dispatch has to decide from the completion and not from what the slot holds.
    if (in_range) tavrin::encode_peer_msg(msg, nic.recv_slot(c.slot));

    const Calls before = g_calls;
    const std::uint64_t completions = nic.counters().recv_completions.load();
    const std::uint64_t errors = nic.counters().recv_errors.load();
    const std::uint64_t grants = nic.counters().grants_received.load();
    tavrin::dispatch_recv_completion(nic, h.shared, c);

    check(nic.counters().recv_completions.load() == completions + 1, "every completion is counted");
    // A slot out of range is expected to move only recv_completions. With 16 slots, slot 16 and ok
    // false gives one more completion, no more errors and no callback.
    const bool handled = in_range && c.ok;
    check(nic.counters().recv_errors.load() == errors + (in_range && !c.ok ? 1 : 0), "errors counted once");
    // A Recv shorter than a whole message must have no effect beyond the completion count, even
    // though its slot holds a full one.
    const bool is_msg =
        handled && c.opcode == tavrin::RecvCompletion::Opcode::Recv && c.byte_len >= tavrin::kPeerMsgSize;
    const bool completion = is_msg && msg.kind == static_cast<std::uint32_t>(tavrin::PeerMsgKind::Completion);
    // A kind that is neither Completion nor CreditGrant leaves both flags false, so neither the
    // callback nor the grant counter may move.
    const bool grant = is_msg && msg.kind == static_cast<std::uint32_t>(tavrin::PeerMsgKind::CreditGrant) &&
                       msg.sender_gid[15] < kKnownSenders;
    const bool data_in = handled && c.opcode == tavrin::RecvCompletion::Opcode::RecvWithImm;
    check(g_calls.completions == before.completions + (completion ? 1 : 0), "completion callback iff a Completion");
    if (completion) {
      // The status expected here is the one inside the message, not c.status.
      check(g_calls.req_id == msg.req_id && g_calls.status == msg.status && g_calls.completion_nic == 0,
            "completion callback gets the message's fields");
    }
    check(nic.counters().grants_received.load() == grants + (grant ? 1 : 0),
          "grant counted iff a CreditGrant from a known sender");
    check(g_calls.receives == before.receives + (data_in ? 1 : 0), "receive callback iff a write with immediate");
    if (data_in) {
      check(g_calls.imm == c.imm && g_calls.receive_nic == 0, "receive callback gets the immediate");
      // The fallback 99 makes a missing arrival fail. Earlier arrivals with the same immediate do
      // no harm, since they also came in on NIC 0.
      check(h.shared.arrival_nic->oldest(c.imm).value_or(99) == 0, "arrival recorded");
    }
  }
  return 0;
}
