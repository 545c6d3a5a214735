// Exports of the transfer family: peers, writes, streams, completion notices, callbacks and
// the event loops.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "morvane-core/src/log.h"
#include "morvane-core/src/text.h"
#include "tavrin.h"
#include "tavrin/src/batch.h"
#include "tavrin/src/frame.h"
#include "tavrin/src/node.h"
#include "tavrin/src/transfer.h"

namespace {

using tavrin::Result;
using tavrin::TavError;
using tavrin::TavNode;
using tavrin::WriteStream;
using Status = Result<std::int32_t>;

// The status form of a write's outcome: 0, or the error for the frame to record.
Status status_of(Result<void> outcome) {
  // An error leaves here unchanged; a success carries no number of its own, so the next line
  // supplies the 0 that the C interface returns.
  MORVANE_RETURN_IF_ERROR(outcome);
  return 0;
}

// The last-error text of a failed batch names the operation, then its reason.
void record_batch_failure(const tavrin::BatchFailure& f) {
  // For an index of 2 the text after the export's prefix starts "operation 2: ". The code is
  // recorded in the same call, so text and code describe the same failure.
  tavrin::record_error(tavrin::exports::write_batch.prefix(fmt::format("operation {}: {}", f.index, f.error.message())),
                       f.error.code());
}

// A target without key entries cannot be written on any NIC; reported for local NIC 0.
std::optional<TavError> unusable_target(const TavNode& node, const tavrin_buffer_desc& target, bool need_nic) {
  // Tested first, so a target without keys is reported as a key mismatch even on a node that has
  // no NIC.
  if (target.nic_count == 0) return TavError{TavError::NicKeyMismatch{0}};
  // Callers that let the node pick a NIC pass need_nic, so next_nic_index is not asked to choose
  // among none. A caller that names its NIC passes false.
  if (need_nic && node.nic_count() == 0) return TavError{TavError::NoNicAvailable{}};
  return std::nullopt;
}

}  // namespace

extern "C" void tavrin_register_peer(tavrin_node* node, const char* node_id, const tavrin_peer_nic* nics,
                                     size_t count) {
  using namespace tavrin;
  // There is no return value to carry a refusal: the host sees nothing when its arguments are
  // dropped here.
  if (node_id == nullptr || nics == nullptr || count == 0) return;
  with_handle<TavNode>(Export{"tavrin_register_peer"}, node, kNodeMagic, [&](TavNode& n) {
    const std::string_view id(node_id);
    if (id.empty() || !morvane_core::is_valid_utf8(id)) {
      morvane_core::log::debug("tavrin", "tavrin_register_peer: node_id is empty or not valid UTF-8");
      return;
    }
    // The id is only a view of the host's string, and nics is the host's own array; both are
    // guaranteed just for the length of this call.
    n.register_peer(id, nics, count);
  });
}

extern "C" int32_t tavrin_write_one(tavrin_node* node, const tavrin_buffer_desc* target, const void* src, size_t len,
                                    uint64_t remote_offset, int notify) {
  using namespace tavrin;
  // Refused with a bare -1 before the handle is looked at. The target has to be non-NULL by the
  // time unusable_target reads its nic_count.
  if (target == nullptr || src == nullptr || len == 0) return -1;
  return with_handle<TavNode>(exports::write_one, node, kNodeMagic, [&](TavNode& n) -> Status {
    // Comes before the NIC is picked, so a refused write does not call next_nic_index.
    if (auto refused = unusable_target(n, *target, /*need_nic=*/true)) return morvane_core::fail(std::move(*refused));
    // The NIC is asked for anew on each call, so consecutive writes may leave through different
    // NICs. Any nonzero notify counts as true.
    return status_of(write_one_on_nic(n.nics(), n.next_nic_index(), *target, src, len, remote_offset, notify != 0,
                                      n.dc_access_key()));
  });
}

extern "C" int32_t tavrin_write_one_on_nic(tavrin_node* node, size_t nic, const tavrin_buffer_desc* target,
                                           const void* src, size_t len, uint64_t remote_offset, int notify) {
  using namespace tavrin;
  if (target == nullptr || src == nullptr || len == 0) return -1;
  return with_handle<TavNode>(exports::write_one_on_nic, node, kNodeMagic, [&](TavNode& n) -> Status {
    // The host's index goes on to write_one_on_nic as given; a node without NICs is not singled
    // out here.
    if (auto refused = unusable_target(n, *target, /*need_nic=*/false)) return morvane_core::fail(std::move(*refused));
    return status_of(write_one_on_nic(n.nics(), nic, *target, src, len, remote_offset, notify != 0, n.dc_access_key()));
  });
}

extern "C" tavrin_write_stream* tavrin_write_begin(tavrin_node* node, const char* text,
                                                   const tavrin_buffer_desc* target) {
  using namespace tavrin;
  if (text == nullptr || target == nullptr) return nullptr;
  return with_handle<TavNode>(exports::write_begin, node, kNodeMagic, [&](TavNode& n) -> Result<tavrin_write_stream*> {
    // The text is read to its end and has no other use: the target names the destination.
    (void)std::strlen(text);
    if (auto refused = unusable_target(n, *target, /*need_nic=*/true)) {
      return morvane_core::fail(std::move(*refused));
    }
    // The NIC is picked once, here, for the whole stream: tavrin_write_chunk passes on the stream
    // and no index.
    auto stream = write_begin_on_nic(n.nics(), n.next_nic_index(), *target);
    MORVANE_RETURN_IF_ERROR(stream);
    // The stream moves to the heap so that a handle can name it. From here the handle owns it, and
    // the host must end it with tavrin_write_end.
    return issue_handle<tavrin_write_stream>(kStreamMagic, std::make_unique<WriteStream>(std::move(stream).value()));
  });
}

extern "C" int32_t tavrin_write_chunk(tavrin_node* node, tavrin_write_stream* stream, const void* src, size_t len,
                                      uint64_t remote_offset, int notify) {
  using namespace tavrin;
  // An empty chunk is refused with -1, not taken as a write of nothing.
  if (src == nullptr || len == 0) return -1;
  // Each handle is checked against its own kind. A node handle has top byte 0xA1 and a stream
  // handle 0xA2, so swapped arguments do not pass.
  return with_handles<TavNode, WriteStream>(
      exports::write_chunk, node, kNodeMagic, stream, kStreamMagic, [&](TavNode& n, WriteStream& s) -> Status {
        // Each chunk brings its own remote_offset; nothing here derives it from the chunk before,
        // so the host lays out the target itself.
        return status_of(write_chunk(n.nics(), s, src, len, remote_offset, notify != 0, n.dc_access_key()));
      });
}

extern "C" void tavrin_write_end(tavrin_write_stream* stream) {
  using namespace tavrin;
  // The stream's handle is enough, no node is needed. It is released before the delete, and a NULL
  // from checked_release makes the delete do nothing.
  guarded<void>(Export{"tavrin_write_end"},
                [&] { delete checked_release<WriteStream>(stream, "tavrin_write_end", kStreamMagic); });
}

extern "C" int32_t tavrin_send_completion(tavrin_node* node, const char* peer_id, uint64_t request_id,
                                          uint32_t status) {
  using namespace tavrin;
  if (peer_id == nullptr) return -1;
  return with_handle<TavNode>(exports::send_completion, node, kNodeMagic, [&](TavNode& n) -> Status {
    const std::string_view id(peer_id);
    // Not a TavError: refused without a last-error text.
    if (id.empty() || !morvane_core::is_valid_utf8(id)) return -1;
    // A failed send, unlike the refusal above, travels as an error Result and so keeps its reason.
    return status_of(n.send_completion(id, request_id, status));
  });
}

extern "C" void tavrin_set_receive_callback(tavrin_node* node, tavrin_receive_cb callback) {
  using namespace tavrin;
  with_handle<TavNode>(Export{"tavrin_set_receive_callback"}, node, kNodeMagic,
                       [&](TavNode& n) { n.set_receive_callback(callback); });
}

extern "C" void tavrin_set_completion_callback(tavrin_node* node, tavrin_completion_cb callback) {
  using namespace tavrin;
  with_handle<TavNode>(Export{"tavrin_set_completion_callback"}, node, kNodeMagic,
                       [&](TavNode& n) { n.set_completion_callback(callback); });
}

extern "C" void tavrin_start_event_loops(tavrin_node* node) {
  using namespace tavrin;
  // LoopThreads::start returns at once when its loops already run, so a repeated start adds no
  // threads.
  with_handle<TavNode>(Export{"tavrin_start_event_loops"}, node, kNodeMagic, [](TavNode& n) { n.start_event_loops(); });
}

extern "C" void tavrin_stop_event_loops(tavrin_node* node) {
  using namespace tavrin;
  // Called from a callback on a loop thread, LoopThreads::stop joins only threads that have
  // already ended, so loops may still be finishing when this returns. From another thread it joins
  // them all.
  with_handle<TavNode>(Export{"tavrin_stop_event_loops"}, node, kNodeMagic, [](TavNode& n) { n.stop_event_loops(); });
}

extern "C" int32_t tavrin_set_loop_idle(tavrin_node* node, uint32_t mode) {
  using namespace tavrin;
  // Unknown modes stop here, so the choice below, which maps whatever is not BLOCK to Spin, sees
  // only the two known values.
  if (mode != TAVRIN_LOOP_IDLE_SPIN && mode != TAVRIN_LOOP_IDLE_BLOCK) return -1;
  const LoopIdle idle = mode == TAVRIN_LOOP_IDLE_BLOCK ? LoopIdle::Block : LoopIdle::Spin;
  // LoopThreads::set_idle refuses while loops run, which gives -1 here; the mode has to be set
  // before a start or after a stop.
  return with_handle<TavNode>(Export{"tavrin_set_loop_idle"}, node, kNodeMagic,
                              [idle](TavNode& n) -> int32_t { return n.set_loop_idle(idle) ? 0 : -1; });
}

extern "C" int32_t tavrin_write_batch(tavrin_node* node, const tavrin_write_op* ops, size_t count, int notify,
                                      uint32_t* status) {
  using namespace tavrin;
  // The upper bound keeps the array's size in bytes within size_t: were an operation 32 bytes, a
  // 64-bit host could pass at most 2^59 - 1. A refusal here leaves status untouched, as the count
  // cannot be relied on for filling it.
  if (count == 0 || count > SIZE_MAX / sizeof(tavrin_write_op)) return -1;
  // Without a status array the span is empty, so the fill below does nothing and write_batch
  // receives no place for statuses.
  std::span<std::uint32_t> statuses = status != nullptr ? std::span(status, count) : std::span<std::uint32_t>();
  // Whatever is refused below, nothing was posted.
  std::fill(statuses.begin(), statuses.end(), TAVRIN_OP_NOT_ATTEMPTED);
  // Tested after the fill, so the host finds its statuses set even when ops is NULL.
  if (ops == nullptr) return -1;
  const std::span<const tavrin_write_op> batch(ops, count);
  // The whole batch is checked before anything is posted: if the last of ten operations has a zero
  // length, the nine good ones are not written either.
  for (const tavrin_write_op& op : batch) {
    if (op.target == nullptr || op.src == nullptr || op.len == 0) return -1;
  }
  // Records its own failure text, which names the operation before the reason.
  return with_handle<TavNode>(exports::write_batch, node, kNodeMagic, [&](TavNode& n) -> int32_t {
    // The NIC chooser is a lambda without captures, so the node reaches it as the untyped last
    // argument. That argument must stay a TavNode pointer, because the lambda casts it back to
    // one.
    const std::optional<BatchFailure> failed = write_batch(
        n.nics(), batch, notify != 0, n.dc_access_key(), statuses,
        [](void* c) { return static_cast<TavNode*>(c)->next_nic_index(); }, &n);
    // Without a failure there is nothing to record. Otherwise the text is stored first and -1
    // returned as a plain value, not as an error Result.
    if (!failed) return 0;
    record_batch_failure(*failed);
    return -1;
  });
}
