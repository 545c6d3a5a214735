// Records of the side connection. Both ends run this program, so the records travel as they
// are laid out in memory (the library requires one byte order across a deployment anyway).
//
// A connection opens with four records: the client's hello (its card, what it will measure
// and a nonce), the server's challenge (its own nonce, or a refusal), the client's proof and
// the server's welcome (its proof, its card and the client's place, or a refusal). A proof
// is an HMAC under the DC access key over both nonces, so each end learns that the other
// holds the key and neither sends it. Then rounds follow, one per size, until a Bye.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tavrin.h"
#include "tools/perf/limits.h"

namespace tavrin_perf {

inline constexpr std::uint32_t kProtocolMagic = 0x7470'7266;  // "frpt"
inline constexpr std::uint32_t kProtocolVersion = 3;
inline constexpr std::size_t kNodeIdMax = 32;
inline constexpr std::size_t kNonceBytes = 32;
inline constexpr std::size_t kProofBytes = 32;  // HMAC-SHA-256
inline constexpr std::size_t kRefusalMax = 200;

// A node as its peers register it, plus what tells whether the two ends share a host.
struct NodeCard {
  char node_id[kNodeIdMax];
  std::uint32_t nic_count;
  std::uint32_t reserved;
  tavrin_peer_nic nics[TAVRIN_MAX_DESC_NICS];
  char boot_id[40];  // /proc/sys/kernel/random/boot_id: equal means one host, one clock
  char host[64];
};

// How every version's first record begins, so that each end can tell the other's version
// before it knows the rest of its layout.
struct Preamble {
  std::uint32_t magic;
  std::uint32_t version;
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
  std::uint32_t batch;   // messages per batch call; 0: one call per message
  std::uint8_t nonce[kNonceBytes];
};

struct ServerChallenge {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint8_t nonce[kNonceBytes];
  char refusal[kRefusalMax];  // empty: the client may prove itself
};

struct ClientProof {
  std::uint8_t proof[kProofBytes];
};

struct ServerWelcome {
  std::uint8_t proof[kProofBytes];  // zero with a refusal
  NodeCard card;
  std::uint32_t peers;
  std::uint32_t client_index;
  char refusal[kRefusalMax];  // empty: accepted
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
  char refusal[kRefusalMax];
};

struct RoundEnd {
  std::uint32_t failed;  // the client saw a failure and stops after this round
  std::uint32_t threads;
  std::uint64_t bytes;                          // measured phase
  std::uint64_t writes;                         // measured phase
  std::uint64_t calls;                          // measured phase: write, chunk or batch calls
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

// The first version's greetings, kept so that its peers are refused in records they read.
namespace v1 {

inline constexpr std::uint32_t kVersion = 1;

struct NodeCard {
  char node_id[kNodeIdMax];
  std::uint32_t nic_count;
  std::uint32_t reserved;
  tavrin_peer_nic nics[TAVRIN_MAX_DESC_NICS];
  std::uint64_t dc_access_key;
  char boot_id[40];
  char host[64];
};

struct ClientHello {
  std::uint32_t magic;
  std::uint32_t version;
  NodeCard card;
  std::uint32_t threads, notify, outstanding, verify, chunks, reserved;
};

struct ServerHello {
  std::uint32_t magic;
  std::uint32_t version;
  NodeCard card;
  std::uint32_t peers;
  std::uint32_t client_index;
  char refusal[kRefusalMax];
};

}  // namespace v1

// A server of the first version reads a whole first-version hello before it answers.
static_assert(sizeof(ClientHello) >= sizeof(v1::ClientHello));

}  // namespace tavrin_perf
