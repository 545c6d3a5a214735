// Records of the side connection. Both ends run this program, so the records travel as they
// are laid out in memory (the library requires one byte order across a deployment anyway).
#pragma once

#include <cstdint>

#include "tavrin.h"
#include "tools/perf/limits.h"

namespace tavrin_perf {

inline constexpr std::uint32_t kProtocolMagic = 0x7470'7266;  // "frpt"
inline constexpr std::uint32_t kProtocolVersion = 1;
inline constexpr std::size_t kNodeIdMax = 32;

// A node as its peers register it, plus what must agree between the two ends.
struct NodeCard {
  char node_id[kNodeIdMax];
  std::uint32_t nic_count;
  std::uint32_t reserved;
  tavrin_peer_nic nics[TAVRIN_MAX_DESC_NICS];
  std::uint64_t dc_access_key;
  char boot_id[40];  // /proc/sys/kernel/random/boot_id: equal means one host, one clock
  char host[64];
};

struct ClientHello {
  std::uint32_t magic;
  std::uint32_t version;
  NodeCard card;
  std::uint32_t threads;
  std::uint32_t notify;
  std::uint32_t outstanding;
  std::uint32_t verify;
  std::uint32_t chunks;  // chunks per message: 1 for one-shot writes
  std::uint32_t reserved;
};

struct ServerHello {
  std::uint32_t magic;
  std::uint32_t version;
  NodeCard card;
  std::uint32_t peers;
  std::uint32_t client_index;
  char refusal[200];  // empty: accepted
};

enum class Step : std::uint32_t { Round = 1, Bye = 2 };

struct RoundBegin {
  Step step;
  std::uint32_t reserved;
  std::uint64_t size;  // bytes per write (chunk)
};

// Followed by `count` descriptors: thread t's slot s is entry t * slots + s.
struct RoundReady {
  std::uint32_t count;
  std::uint32_t slots;
  char refusal[200];
};

struct RoundEnd {
  std::uint32_t failed;  // the client saw a failure and stops after this round
  std::uint32_t threads;
  std::uint64_t bytes;                          // measured phase
  std::uint64_t writes;                         // measured phase
  double seconds;                               // measured phase
  std::uint64_t messages_written[kMaxThreads];  // per thread, warm-up included
};

struct RoundResult {
  std::uint64_t messages_checked;
  std::uint64_t bad_bytes;
  std::uint64_t bad_messages;
  std::uint64_t notified_received;
  std::uint64_t completion_failures;  // completion notices the server could not send
  std::uint32_t oneway_valid;
  std::uint32_t reserved;
  double oneway_us[4];  // p50, p99, p99.9, max
};

}  // namespace tavrin_perf
