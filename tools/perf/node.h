// The node that either role opens, the card its peer registers it with, and the NIC
// counters both roles report.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "tavrin.h"
#include "tools/perf/options.h"
#include "tools/perf/protocol.h"

namespace tavrin_perf {

// The calling thread's last library error, for a message.
std::string last_error();

template <std::size_t N>
void copy_text(char (&dst)[N], const std::string& src) {
  std::memset(dst, 0, N);
  std::memcpy(dst, src.data(), std::min(src.size(), N - 1));
}

template <std::size_t N>
std::string text_of(const char (&src)[N]) {
  return std::string(src, strnlen(src, N));
}

std::string gid_hex(const std::uint8_t* gid);

struct NodeOwner {
  tavrin_node* node = nullptr;
  NodeOwner() = default;
  NodeOwner(const NodeOwner&) = delete;
  NodeOwner& operator=(const NodeOwner&) = delete;
  ~NodeOwner() {
    if (node != nullptr) tavrin_shutdown(node);
  }
};

// Opens the node on the addresses of the command line; says why on failure (NULL).
tavrin_node* open_node(const Options& o);

// The card peers register this node with; false (and said) when it cannot be made.
bool describe_node(tavrin_node* node, const char* role, NodeCard* card);

bool card_is_sane(const NodeCard& card);
bool same_host(const NodeCard& a, const NodeCard& b);

struct Counters {
  std::uint64_t writes_posted = 0, writes_completed = 0, flow_stalls = 0, flow_waits = 0, grants_sent = 0,
                grants_received = 0, grant_failures = 0, recv_completions = 0, recv_errors = 0, lkey_registrations = 0;
};

// The sums over the node's NICs.
Counters read_counters(tavrin_node* node);
Counters operator-(const Counters& a, const Counters& b);

}  // namespace tavrin_perf
