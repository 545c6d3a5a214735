// One-sided writes (one-shot and streamed), local key resolution and completion notices.
#include "tavrin/src/transfer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "morvane-core/src/log.h"
#include "morvane-core/src/transport.h"
#include "tavrin/src/peer_msg.h"

namespace tavrin {

using morvane_core::fail;
using morvane_core::Transport;
using morvane_core::TransportError;

namespace {

constexpr const char* kTarget = "tavrin::transfer";

// A write that cannot be expressed as one work request is refused before anything is taken
// or posted. TavError has no kind of its own for it; it is reported as a refused post, so
// the text reads "transport error: RDMA post send failed: ..." like other posts that do not
// go out, and no caller mistakes it for a registration problem.
TavError refused_post(std::string text) {
  return TavError{TavError::TransportFailed{TransportError::PostFailed{std::move(text)}}};
}

[[gnu::noinline]] TavError extent_error(std::uint64_t remote_addr, std::size_t len, std::uint64_t remote_offset) {
  if (static_cast<std::uint64_t>(len) > kMaxWriteLen) {
    return refused_post(fmt::format("write length {} exceeds the 4294967295-byte limit of one scatter entry", len));
  }
  return refused_post(
      fmt::format("remote address {:#x} + offset {:#x} wraps around the address space", remote_addr, remote_offset));
}

// Where one write goes, from a target's key entry or from a stream.
struct Destination {
  Route& route;
  std::uint32_t dctn;
  std::uint32_t rkey;
  std::uint64_t remote_addr;  // offset applied
  std::uint64_t req_id;
};

// How the two kinds of write differ: which initiator they use, and whether a credit taken
// for a write whose completion never came stays spent (a one-shot write may still have
// consumed the destination's receive slot; a stream's chunk gives it back regardless).
struct WritePolicy {
  std::optional<std::size_t> dci_index;  // the stream's initiator; any when absent
  bool keep_credit_after_timeout;
};

// What a write that fails still holds: its window bytes (when held) and a credit (when
// present).
struct Held {
  FlowControl& flow;
  PeerWindow& window;
  ThreadSpares::Spare* spare;
  std::size_t len;
  bool window_held;
  FlowControl::Credits* credit;
};

// The credit a failed write gives back: none for a plain write, nor for a one-shot write
// whose last completion wait timed out, as its receive slot may have been used. A post
// failure on a retry does not clear "last wait".
FlowControl::Credits* credit_back(bool notify, const WritePolicy& policy, bool last_wait_timed_out,
                                  FlowControl::Credits* credits) {
  return notify && !(policy.keep_credit_after_timeout && last_wait_timed_out) ? credits : nullptr;
}

// Gives back what a failed write holds and returns its error; out of line, so the write's
// own path carries none of it.
[[gnu::noinline]] Result<void> give_up(const Held& held, TavError error) {
  if (held.window_held) held.flow.release_window(held.window, held.spare, held.len);
  if (held.credit != nullptr) held.flow.release_credit(*held.credit);
  return fail(std::move(error));
}

// Key resolution, window, credit, then post and wait with retries; everything taken is
// given back as the outcome requires.
// Inlined into its two callers: the call and its eight arguments cost more than the body's
// own steps on a warm write.
[[gnu::always_inline]] inline Result<void> run_write(NicContext& nic, const Destination& dst, const void* local,
                                                     std::size_t len, bool notify, std::uint64_t dc_key,
                                                     const WritePolicy& policy) {
  // Held (when registered on the fly) until this function returns, whatever the outcome.
  std::optional<LocalKey> registered;
  const auto local_addr = reinterpret_cast<std::uint64_t>(local);
  std::optional<std::uint32_t> found =
      local_addr <= UINT64_MAX - len ? nic.find_send_region(local_addr, len) : std::nullopt;
  if (!found) {
    auto key = resolve_local_lkey(nic, local, len);
    MORVANE_RETURN_IF_ERROR(key);
    registered.emplace(std::move(key).value());
    found = registered->lkey;
  }
  const std::uint32_t lkey = *found;

  FlowControl& flow = nic.flow();
  NicCounters& counters = nic.counters();
  NicCounters::Writer write_counts = counters.writer();
  morvane_core::DciPool& pool = nic.dci_pool();
  const NicSettings& settings = nic.settings();
  const auto length = static_cast<std::uint32_t>(len);  // checked against 32 bits by the caller

  // The peer's entries come with its route; they live as long as the NIC.
  const Gid& gid = dst.route.gid();
  const morvane_core::AddressHandle ah = dst.route.ah();
  PeerWindow& window = dst.route.window(flow);
  ThreadSpares::Spare* spare = window.spares.mine();
  if (!FlowControl::try_admit(window, spare, len)) MORVANE_RETURN_IF_ERROR(flow.acquire_window(gid, window, len));
  FlowControl::Credits* credits = nullptr;
  if (notify) {
    credits = &dst.route.credits(flow);
    if (!FlowControl::try_take_credit(*credits)) {
      CreditAsker asker(nic, ah, dst.dctn, dc_key);
      if (auto credit = flow.acquire_credit(gid, *credits, asker.request()); !credit.ok()) {
        flow.release_window(window, len);
        return fail(std::move(credit).error());
      }
    }
  }

  bool last_wait_timed_out = false;
  for (std::uint32_t attempt = 1;; ++attempt) {
    std::optional<morvane_core::DciGuard> guard =
        policy.dci_index ? pool.acquire_at(*policy.dci_index) : pool.acquire();
    if (!guard)
      return give_up({flow, window, spare, len, true, credit_back(notify, policy, last_wait_timed_out, credits)},
                     TavError{TavError::NoDciAvailable{}});
    morvane_core::Dci& dci = guard->dci();
    // Every attempt has its own id, so only its own completion can decide its outcome.
    const std::uint64_t wr_id = dci.next_wr_id();

    auto posted = notify ? Transport::post_dc_write_imm(dci, ah, dst.dctn, dc_key, local_addr, lkey, dst.remote_addr,
                                                        dst.rkey, length, static_cast<std::uint32_t>(dst.req_id), wr_id)
                         : Transport::post_dc_op(dci, morvane_core::DcOp::Write, ah, dst.dctn, dc_key, local_addr, lkey,
                                                 dst.remote_addr, dst.rkey, length, wr_id);
    if (!posted.ok()) {
      (void)pool.recover(dci);
      guard.reset();
      return give_up({flow, window, spare, len, true, credit_back(notify, policy, last_wait_timed_out, credits)},
                     TavError{TavError::TransportFailed{std::move(posted).error()}});
    }
    if (notify) write_counts.posted();

    auto polled = Transport::poll_completion(dci.cq(), wr_id, settings.completion_timeout);
    if (notify) write_counts.wait_ended();
    if (polled.ok()) {
      if (notify) write_counts.completed();
      flow.window_increase(window);
      guard.reset();
      flow.release_window(window, spare, len);
      return {};
    }

    // The initiator may be in the error state: re-arm it before anyone else takes it. A
    // failed recovery leaves it as it is; the next holder's post will tell.
    (void)pool.recover(dci);
    guard.reset();
    TransportError error = std::move(polled).error();
    last_wait_timed_out = error.is<TransportError::PollTimeout>();
    // Which failures are worth another attempt is the transport's to say; how many attempts
    // and how they are paced is this library's.
    if (!error.retryable() || attempt - 1 >= settings.max_write_retries) {
      return give_up({flow, window, spare, len, true, credit_back(notify, policy, last_wait_timed_out, credits)},
                     TavError{TavError::TransportFailed{std::move(error)}});
    }

    flow.window_decrease(window);
    NicCounters::bump(counters.flow_stalls);
    flow.release_window(window, spare, len);
    std::this_thread::sleep_for(retry_backoff(attempt));
    if (auto again = flow.acquire_window(gid, window, len); !again.ok()) {
      return give_up({flow, window, spare, len, false, credit_back(notify, policy, last_wait_timed_out, credits)},
                     std::move(again).error());
    }
  }
}

}  // namespace

std::chrono::milliseconds retry_backoff(std::uint32_t attempt) {
  const std::uint32_t shift = std::min<std::uint32_t>(attempt, 6);
  return std::chrono::milliseconds(std::min<std::uint64_t>(std::uint64_t{1} << shift, 50));
}

Gid gid_of(const tavrin_nic_key& key) {
  Gid gid;
  std::memcpy(gid.data(), key.gid, gid.size());
  return gid;
}

std::optional<TavError> refuse_extent(std::uint64_t remote_addr, std::size_t len, std::uint64_t remote_offset) {
  if (extent_ok(remote_addr, len, remote_offset)) return std::nullopt;
  return extent_error(remote_addr, len, remote_offset);
}

std::size_t select_key_entry(const Gid& local, std::size_t nic_index, const tavrin_buffer_desc& target) {
  const std::size_t count = std::min<std::size_t>(target.nic_count, TAVRIN_MAX_DESC_NICS);
  std::uint64_t prefix;
  std::memcpy(&prefix, local.data(), sizeof prefix);
  const bool zero_prefix = prefix == 0;
  const bool link_local = local[0] == 0xFE && (local[1] & 0xC0) == 0x80;
  // Only a routable prefix says which subnet a NIC is on; IPv4-mapped, link-local and the
  // like pair NICs by index.
  if (!zero_prefix && !link_local) {
    for (std::size_t i = 0; i < count; ++i) {
      if (std::memcmp(target.keys[i].gid, local.data(), 8) == 0) return i;
    }
  }
  return nic_index % count;
}

Result<LocalKey> resolve_local_lkey(NicContext& nic, const void* ptr, std::size_t len) {
  const auto start = reinterpret_cast<std::uint64_t>(ptr);
  if (start <= UINT64_MAX - len) {
    if (auto lkey = nic.find_send_region(start, len)) return LocalKey{*lkey, nullptr};
  }
  NicCounters::bump(nic.counters().lkey_registrations);
  // The region is only ever the source of this write: it asks for no access at all.
  auto region = nic.register_source(ptr, len);
  if (!region.ok()) {
    morvane_core::log::trace(kTarget, "resolve_local_lkey: register_mr failed: data={:#x} len={} err={}", start, len,
                             region.error().message());
    return fail(std::move(region).error());
  }
  const std::uint32_t lkey = (*region)->lkey;
  return LocalKey{lkey, std::move(region).value()};
}

Result<void> write_one_on_nic(const NicList& nics, std::size_t nic_index, const tavrin_buffer_desc& target,
                              const void* local, std::size_t len, std::uint64_t remote_offset, bool notify,
                              std::uint64_t dc_key) {
  if (nic_index >= nics.size()) return fail(TavError{TavError::NoNicAvailable{}});
  if (target.nic_count == 0) return fail(TavError{TavError::NicKeyMismatch{nic_index}});
  if (!extent_ok(target.addr, len, remote_offset)) return fail(extent_error(target.addr, len, remote_offset));
  NicContext& nic = *nics[nic_index];

  const tavrin_nic_key& entry = target.keys[select_key_entry(nic.gid(), nic_index, target)];
  const Gid gid = gid_of(entry);
  Route* route = nic.find_route(gid, entry.lid);
  if (route == nullptr) {
    auto made = nic.route_to(gid, entry.lid);
    MORVANE_RETURN_IF_ERROR(made);
    route = *made;
  }

  const Destination dst{*route, entry.dctn, entry.rkey, target.addr + remote_offset, target.id};
  return run_write(nic, dst, local, len, notify, dc_key, WritePolicy{std::nullopt, /*keep_credit_after_timeout=*/true});
}

Result<WriteStream> write_begin_on_nic(const NicList& nics, std::size_t nic_index, const tavrin_buffer_desc& target) {
  if (nic_index >= nics.size()) return fail(TavError{TavError::NoNicAvailable{}});
  if (target.nic_count == 0) return fail(TavError{TavError::NicKeyMismatch{nic_index}});
  NicContext& nic = *nics[nic_index];

  const std::size_t key_index = select_key_entry(nic.gid(), nic_index, target);
  const tavrin_nic_key& entry = target.keys[key_index];
  auto route = nic.route_to(gid_of(entry), entry.lid);
  MORVANE_RETURN_IF_ERROR(route);

  std::size_t dci_index;
  {
    // Only the index is kept: the initiator is free again as soon as this block ends.
    auto guard = nic.dci_pool().acquire();
    if (!guard) return fail(TavError{TavError::NoDciAvailable{}});
    dci_index = guard->index();
  }
  morvane_core::log::trace(kTarget, "write_begin: nic={} dci={} remote_dctn={} rkey={:#x} remote_addr={:#x} req_id={}",
                           nic_index, dci_index, entry.dctn, entry.rkey, target.addr, target.id);
  return WriteStream{nic_index, dci_index, target.id, key_index, *route, entry.dctn, entry.rkey, target.addr};
}

Result<void> write_chunk(const NicList& nics, WriteStream& stream, const void* local, std::size_t len,
                         std::uint64_t remote_offset, bool notify, std::uint64_t dc_key) {
  if (stream.nic_index >= nics.size()) return fail(TavError{TavError::NoNicAvailable{}});
  if (!extent_ok(stream.remote_addr, len, remote_offset)) {
    return fail(extent_error(stream.remote_addr, len, remote_offset));
  }
  NicContext& nic = *nics[stream.nic_index];
  const Destination dst{*stream.route, stream.dctn, stream.rkey, stream.remote_addr + remote_offset, stream.req_id};
  return run_write(nic, dst, local, len, notify, dc_key,
                   WritePolicy{stream.dci_index, /*keep_credit_after_timeout=*/false});
}

Result<void> send_completion(const NicList& nics, PeerRegistry& peers, ArrivalMap& arrival_nic,
                             std::string_view peer_id, std::uint64_t req_id, std::uint32_t status,
                             std::uint64_t dc_key) {
  if (nics.empty()) return fail(TavError{TavError::NoNicAvailable{}});
  // The peer's registry shard stays read-locked while the notice is sent (registry first,
  // then the arrival map, flow control, AH cache and an initiator).
  auto sent = peers.with(peer_id, [&](const PeerInfo& peer) -> Result<void> {
    if (peer.nics.empty()) return fail(TavError{TavError::PeerNotFound{std::string(peer_id)}});
    std::size_t k = 0;
    if (auto arrived = arrival_nic.take(static_cast<std::uint32_t>(req_id))) {
      k = std::min(*arrived, nics.size() - 1);
      nics[k]->grants().record_acknowledged(peer_id);
      // A sleeping loop would not look at it before its next arrival.
      nics[k]->loop_wake().nudge();
    }
    NicContext& nic = *nics[k];
    auto posted =
        post_peer_msg(nic, peer.entry_for(k), completion_msg(req_id, status), dc_key, kCompletionNoticeTimeout);
    if (!posted.ok()) return posted;
    NicCounters::bump(nic.counters().peer_msgs_sent);
    return {};
  });
  if (!sent) return fail(TavError{TavError::PeerNotFound{std::string(peer_id)}});
  return std::move(*sent);
}

}  // namespace tavrin
