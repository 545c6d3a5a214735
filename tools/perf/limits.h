// What one run may ask for, checked alike on the client's command line and on the server
// for what a client sends.
#pragma once

#include <cstdint>
#include <string>

namespace tavrin_perf {

inline constexpr std::uint64_t kMaxWriteSize = 1ull << 30;  // one message, all its chunks
inline constexpr std::uint64_t kMaxSlotBytes = 64ull << 20;    // per writer thread and size
inline constexpr std::uint64_t kCachedSlotBytes = 2ull << 20;  // the same, unless plain writes are checked
inline constexpr std::uint32_t kMaxThreads = 64;
inline constexpr std::uint32_t kMaxOutstanding = 4096;
inline constexpr std::uint32_t kMaxChunks = 1u << 20;
inline constexpr std::uint32_t kMaxBatch = 1u << 16;
// The sources of one writer thread: a batch whose messages differ (notified or checked) has
// one source per message.
inline constexpr std::uint64_t kMaxSourceBytes = 1ull << 30;

// Why messages of `chunks` chunks of `size` bytes cannot be written (empty: they can).
std::string message_size_problem(std::uint64_t size, std::uint32_t chunks, bool notify);

// Why `batch` messages per call (0: one write per call) cannot run with the other options
// (empty: they can).
std::string batch_problem(std::uint32_t batch, std::uint32_t chunks, bool notify, std::uint32_t outstanding);

// Why batches of `batch` messages of `size` bytes cannot be written (empty: they can): messages
// that differ (notified or checked) take a source each, and notified ones a slot each.
std::string batch_size_problem(std::uint64_t size, std::uint32_t batch, bool notify, bool verify);

// Slots (target buffers) per writer thread for messages of `msg_len` (> 0) bytes, at most
// `outstanding`. Writes rotate over them, and every slot beyond the first takes room in the
// caches that the copy of a write needs: plain writes need one, unless the server checks
// what they leave in their slots; notified writes two, so that a write never waits for the
// notice of the one before, and as many more as fit kCachedSlotBytes. A notified batch of n
// messages takes 2n, so that one batch is written while the notices of the one before come
// back, or one batch's worth when two would pass kMaxSlotBytes; `outstanding` is at least n
// then (batch_problem).
std::uint32_t round_slots(std::uint32_t outstanding, std::uint64_t msg_len, bool notify, bool verify,
                          std::uint32_t batch = 0);

}  // namespace tavrin_perf
