/*
 * Turns 64-bit nanosecond values into histogram buckets and quantiles, and generates and checks a
 * byte pattern that depends on a key and a position. bucket_of picks the counter that record
 * raises; quantile_us walks the counters upwards and turns the bucket it stops in back into a
 * value through bucket_low and bucket_high, so these three must agree on the layout. The filler
 * and the checker likewise share pattern_word and need the same key and offsets. The histogram's
 * counters are separate relaxed atomics, so a reader running beside a writer may see one updated
 * before another.
 */
#include "tools/perf/measures.h"

#include <time.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace tavrin_perf {

std::size_t Histogram::bucket_of(std::uint64_t ns) {
  if (ns < 64) return static_cast<std::size_t>(ns);
  // For ns = 100, e is 6 and sub is (100 >> 1) & 31 = 18, which gives bucket 82; its bounds come
  // back as 100 and 102, so 101 shares it.
  const unsigned e = 63u - static_cast<unsigned>(std::countl_zero(ns));  // 6 .. 63
  const std::uint64_t sub = (ns >> (e - 5)) & 31u;
  return 64 + (e - 6) * 32 + static_cast<std::size_t>(sub);
}

std::uint64_t Histogram::bucket_low(std::size_t bucket) {
  if (bucket < 64) return bucket;
  const std::size_t e = (bucket - 64) / 32 + 6, sub = (bucket - 64) % 32;
  return (std::uint64_t{32} + sub) << (e - 5);
}

std::uint64_t Histogram::bucket_high(std::size_t bucket) {
  if (bucket < 64) return bucket + 1;
  const std::size_t e = (bucket - 64) / 32 + 6;
  const std::uint64_t low = bucket_low(bucket), width = std::uint64_t{1} << (e - 5);
  // The last bucket starts at 63 << 58 and would end at 2^64, which does not fit, so its end is
  // held at UINT64_MAX.
  return low > UINT64_MAX - width ? UINT64_MAX : low + width;
}

void Histogram::record(std::uint64_t ns) {
  buckets_[bucket_of(ns)].fetch_add(1, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  std::uint64_t seen = max_.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once this value is stored or another thread
  // has stored one at least as large.
  while (ns > seen && !max_.compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
  }
}

void Histogram::merge_from(const Histogram& other) {
  for (std::size_t i = 0; i < kBuckets; ++i) {
    buckets_[i].fetch_add(other.buckets_[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
  }
  count_.fetch_add(other.count(), std::memory_order_relaxed);
  std::uint64_t seen = max_.load(std::memory_order_relaxed);
  const std::uint64_t theirs = other.max();
  while (theirs > seen && !max_.compare_exchange_weak(seen, theirs, std::memory_order_relaxed)) {
  }
}

void Histogram::clear() {
  for (auto& b : buckets_) b.store(0, std::memory_order_relaxed);
  count_.store(0, std::memory_order_relaxed);
  max_.store(0, std::memory_order_relaxed);
}

std::optional<double> Histogram::quantile_us(double q) const {
  const std::uint64_t n = count();
  if (n == 0) return std::nullopt;
  // The smallest value with at least ceil(q * n) values at or below it.
  std::uint64_t rank = static_cast<std::uint64_t>(q * static_cast<double>(n));
  if (static_cast<double>(rank) < q * static_cast<double>(n)) ++rank;
  rank = std::clamp<std::uint64_t>(rank, 1, n);
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    seen += buckets_[i].load(std::memory_order_relaxed);
    if (seen >= rank) {
      const double mid = (static_cast<double>(bucket_low(i)) + static_cast<double>(bucket_high(i) - 1)) / 2.0;
      return std::min(mid, static_cast<double>(max())) / 1000.0;
    }
  }
  // Reached when count_ was read ahead of bucket increments, which leaves the sum short of the
  // rank.
  return static_cast<double>(max()) / 1000.0;
}

std::optional<double> Histogram::max_us() const {
  if (count() == 0) return std::nullopt;
  return static_cast<double>(max()) / 1000.0;
}

std::uint64_t pattern_key(std::uint32_t client, std::uint32_t thread, std::uint64_t seq) {
  return (std::uint64_t{client} << 56) ^ (std::uint64_t{thread} << 44) ^ (seq * 0x9e3779b97f4a7c15ULL) ^
         0x5bd1e9955bd1e995ULL;
}

namespace {

// Word `i` of the pattern for `key` (splitmix64 of key + i).
inline std::uint64_t pattern_word(std::uint64_t key, std::uint64_t i) {
  std::uint64_t z = key + (i + 1) * 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

inline std::uint8_t pattern_byte(std::uint64_t key, std::size_t pos) {
  return static_cast<std::uint8_t>(pattern_word(key, pos / 8) >> (8 * (pos % 8)));
}

}  // namespace

// dst is the start of the message, not of the range: from and to are offsets into it, so a range
// filled in pieces gets the same bytes as one filled at once.
void fill_pattern(std::uint8_t* dst, std::size_t from, std::size_t to, std::uint64_t key) {
  std::size_t pos = from;
  while (pos < to && pos % 8 != 0) {
    dst[pos] = pattern_byte(key, pos);
    ++pos;
  }
  for (; pos + 8 <= to; pos += 8) {
    const std::uint64_t w = pattern_word(key, pos / 8);
    std::memcpy(dst + pos, &w, 8);  // little-endian hosts: byte k of the word is byte pos + k
  }
  for (; pos < to; ++pos) dst[pos] = pattern_byte(key, pos);
}

std::size_t count_pattern_mismatches(const std::uint8_t* src, std::size_t from, std::size_t to, std::uint64_t key) {
  std::size_t bad = 0, pos = from;
  while (pos < to && pos % 8 != 0) {
    bad += src[pos] != pattern_byte(key, pos);
    ++pos;
  }
  for (; pos + 8 <= to; pos += 8) {
    std::uint64_t got;
    std::memcpy(&got, src + pos, 8);
    const std::uint64_t diff = got ^ pattern_word(key, pos / 8);
    if (diff != 0) {
      for (unsigned k = 0; k < 8; ++k) bad += ((diff >> (8 * k)) & 0xff) != 0;
    }
  }
  for (; pos < to; ++pos) bad += src[pos] != pattern_byte(key, pos);
  return bad;
}

std::uint64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace tavrin_perf
