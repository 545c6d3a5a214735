// What tavrin-perf counts: latency histograms that event-loop threads and writer threads
// fill at once, and the byte pattern that lets the receiver check every byte.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tavrin_perf {

// Log-linear histogram of nanosecond values: exact below 64 ns, then 32 steps per power of
// two (about 3% wide). Recording is lock-free, so callbacks on several event loops may
// record into one histogram while a writer thread does too.
class Histogram {
 public:
  static constexpr std::size_t kBuckets = 64 + 58 * 32;

  void record(std::uint64_t ns);
  void merge_from(const Histogram& other);
  void clear();

  std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  std::uint64_t max() const { return max_.load(std::memory_order_relaxed); }
  // The value at quantile q (0 < q <= 1), as the middle of its bucket and never above the
  // largest value recorded; absent when nothing was recorded.
  std::optional<double> quantile_us(double q) const;
  std::optional<double> max_us() const;

  static std::size_t bucket_of(std::uint64_t ns);
  static std::uint64_t bucket_low(std::size_t bucket);
  static std::uint64_t bucket_high(std::size_t bucket);  // exclusive

 private:
  std::array<std::atomic<std::uint64_t>, kBuckets> buckets_{};
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> max_{0};
};

// The contents of message `seq` of writer `thread` of client `client`: 64-bit words derived
// from the three and the word's position, so a byte that lands in the wrong place, at the
// wrong time or not at all is seen.
std::uint64_t pattern_key(std::uint32_t client, std::uint32_t thread, std::uint64_t seq);
void fill_pattern(std::uint8_t* dst, std::size_t from, std::size_t to, std::uint64_t key);
// Number of bytes in [from, to) that differ from the pattern.
std::size_t count_pattern_mismatches(const std::uint8_t* src, std::size_t from, std::size_t to, std::uint64_t key);

// Header at the start of every notified message: what the receiver needs to acknowledge it
// and to time it.
struct MessageHeader {
  std::uint64_t request_id;  // (thread << 40) | seq, passed back in the completion notice
  std::uint64_t sent_ns;     // CLOCK_MONOTONIC at the write call
  std::uint32_t flags;       // kHeaderMeasured: counted in the results (not warm-up)
  std::uint32_t magic;
};
static_assert(sizeof(MessageHeader) == 24);
inline constexpr std::uint32_t kHeaderMagic = 0x7470'6d68;
inline constexpr unsigned kRequestThreadShift = 40;
inline constexpr std::uint64_t kRequestSeqMask = (std::uint64_t{1} << kRequestThreadShift) - 1;
inline constexpr std::uint32_t kHeaderMeasured = 1;

std::uint64_t monotonic_ns();

}  // namespace tavrin_perf
