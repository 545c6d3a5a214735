/*
 * Drives the wake-ups of a completion queue over a non-blocking channel. A poller arms the queue,
 * waits on the descriptor, and take() drains the events and counts them in unacked_. They are
 * acknowledged in batches, on move assignment or on destruction, because destroying a CQ blocks
 * until its events are acknowledged.
 */
#include "morvane-core/src/cq_events.h"

#include <fcntl.h>

#include <cerrno>

#include "morvane-core/src/os_error.h"

namespace morvane_core {

namespace {
ibv_cq* plain(const CqRef& cq) { return ibv_cq_ex_to_cq(cq.get()); }
}  // namespace

Result<CqEvents, DcError> CqEvents::create(ChannelRef channel, CqRef cq) {
  const int flags = fcntl(channel->fd, F_GETFL);
  if (flags < 0 || fcntl(channel->fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(DcError::CreateCq{"completion channel: " + os_error_text(errno)});
  }
  return CqEvents(std::move(channel), std::move(cq));
}

CqEvents& CqEvents::operator=(CqEvents&& other) noexcept {
  if (this != &other) {
    ack_all();
    cq_ = std::move(other.cq_);
    channel_ = std::move(other.channel_);
    unacked_ = std::exchange(other.unacked_, 0);
  }
  return *this;
}

bool CqEvents::arm() const { return verbs::req_notify_cq(plain(cq_), 0) == 0; }

std::uint32_t CqEvents::take() {
  const verbs::Table& v = verbs::api();
  std::uint32_t taken = 0;
  ibv_cq* cq = nullptr;
  void* context = nullptr;
  while (v.get_cq_event(channel_.get(), &cq, &context) == 0) {
    ++taken;
    ++unacked_;
  }
  // With 63 pending, one more event makes 64 and acknowledges them all; fewer wait for a later
  // call.
  if (unacked_ >= kAckBatch) ack_all();
  return taken;
}

void CqEvents::ack_all() {
  if (unacked_ == 0 || !cq_) return;
  verbs::api().ack_cq_events(plain(cq_), unacked_);
  unacked_ = 0;
}

}  // namespace morvane_core
