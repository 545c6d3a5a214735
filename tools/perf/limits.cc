/*
 * Turns sizes, chunk counts and batch settings into a refusal text, or an empty string when they
 * can run, and works out how many target slots a writer thread rotates over. The results depend on
 * the arguments alone, so the same numbers get the same answer wherever they are checked.
 * round_slots divides by the message length, so it belongs after message_size_problem, which
 * refuses zero.
 */
#include "tools/perf/limits.h"

#include <algorithm>

#include <fmt/format.h>

#include "tools/perf/measures.h"

namespace tavrin_perf {

std::string message_size_problem(std::uint64_t size, std::uint32_t chunks, bool notify) {
  if (size == 0 || size > kMaxWriteSize) return fmt::format("-s: {} is not between 1 and 1 GiB", size);
  if (notify && chunks == 1 && size < sizeof(MessageHeader)) {
    return fmt::format("-s {}: notified writes carry a {}-byte header, so they need at least {} bytes (or use --plain)",
                       size, sizeof(MessageHeader), sizeof(MessageHeader));
  }
  // Divided, not multiplied: a product of what a peer sent could wrap.
  if (chunks == 0 || size > kMaxWriteSize / chunks)
    return fmt::format("-s {} -S {}: a message is limited to 1 GiB", size, chunks);
  // The product is at most 2^30 here and cannot wrap. Two chunks of 16 bytes have room for the
  // 24-byte header, two of 8 do not.
  if (notify && size * chunks < sizeof(MessageHeader))
    return fmt::format("-s {} -S {}: a notified message needs at least {} bytes", size, chunks, sizeof(MessageHeader));
  return {};
}

std::string batch_problem(std::uint32_t batch, std::uint32_t chunks, bool notify, std::uint32_t outstanding) {
  if (batch == 0) return {};
  if (batch > kMaxBatch) return fmt::format("--batch {}: expected a number from 1 to {}", batch, kMaxBatch);
  if (chunks != 1) return fmt::format("--batch {} -S {}: a batch's operations are one-shot writes, not streams", batch, chunks);
  if (notify && batch > kMaxOutstanding)
    return fmt::format("--batch {}: notified batches are at most {} messages (-q's limit)", batch, kMaxOutstanding);
  // Two messages of one batch in one slot would make one notice of two messages.
  if (notify && batch > outstanding)
    return fmt::format("--batch {} -q {}: a notified batch writes {} slots, each again only after its notice came "
                       "back, so -q must be at least {}",
                       batch, outstanding, batch, batch);
  return {};
}

std::string batch_size_problem(std::uint64_t size, std::uint32_t batch, bool notify, bool verify) {
  // Zero is left to message_size_problem. With a batch of 1024 the quotient is 1 MiB: messages of
  // exactly that size pass, one byte more is refused.
  if (batch < 2 || !(notify || verify) || size == 0 || size <= kMaxSourceBytes / batch) return {};
  return fmt::format("--batch {} -s {}: a batch of {} messages has a source of its own for each, {} bytes in all; at "
                     "most 1 GiB",
                     batch, size, notify ? "notified" : "checked", size * batch);
}

std::uint32_t round_slots(std::uint32_t outstanding, std::uint64_t msg_len, bool notify, bool verify,
                          std::uint32_t batch) {
  // A notified batch of 64 messages of 1 MiB would like 128 slots, but 64 MiB holds 64, so the
  // maximum is one batch's worth.
  std::uint64_t slots = 1;
  if (!notify && verify)
    slots = kMaxSlotBytes / msg_len;
  else if (notify)
    slots = std::max<std::uint64_t>(
        {2, batch, std::min<std::uint64_t>(std::uint64_t{batch} * 2, kMaxSlotBytes / msg_len), kCachedSlotBytes / msg_len});
  // Messages above 64 MiB can give a quotient of 0, which becomes one slot. The inner max keeps
  // the upper bound from falling below the lower one, which std::clamp requires.
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(slots, 1, std::max(outstanding, 1u)));
}

}  // namespace tavrin_perf
