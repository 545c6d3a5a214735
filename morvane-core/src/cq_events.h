// Wake-ups of one CQ through its completion channel: whoever polls the CQ arms it, waits
// until fd() is readable and takes the events; what it then polls is what woke it.
#pragma once

#include <cstdint>
#include <utility>

#include "morvane-core/src/dc_error.h"
#include "morvane-core/src/result.h"
#include "morvane-core/src/verbs_owners.h"

namespace morvane_core {

class CqEvents {
 public:
  // `cq` was created on `channel`; the channel's descriptor is made non-blocking here, so
  // taking events never waits.
  static Result<CqEvents, DcError> create(ChannelRef channel, CqRef cq);

  CqEvents(CqEvents&& other) noexcept
      : channel_(std::move(other.channel_)), cq_(std::move(other.cq_)), unacked_(std::exchange(other.unacked_, 0)) {}
  CqEvents& operator=(CqEvents&& other) noexcept;
  // Acknowledges every event taken, so that the CQ can be destroyed.
  ~CqEvents() { ack_all(); }

  // Readable while the channel holds an event (poll, epoll).
  int fd() const { return channel_->fd; }

  // Asks for one event at the next completion (solicited or not). Completions already in
  // the CQ raise none, so a caller polls the CQ once more after arming before it waits.
  // False when the CQ could not be armed (errno says why): no event will come.
  [[nodiscard]] bool arm() const;

  // Takes every event the channel holds now, without waiting, and returns how many.
  // Acknowledgements are batched: they take a lock that the CQ's destruction waits on.
  std::uint32_t take();

  // Events taken and not yet acknowledged.
  std::uint32_t unacknowledged() const { return unacked_; }

  // Events acknowledged together.
  static constexpr std::uint32_t kAckBatch = 64;

 private:
  CqEvents(ChannelRef channel, CqRef cq) : channel_(std::move(channel)), cq_(std::move(cq)) {}
  void ack_all();

  // The channel is declared first: it must outlive the CQ (whose owner also holds it).
  ChannelRef channel_;
  CqRef cq_;
  std::uint32_t unacked_ = 0;
};

}  // namespace morvane_core
