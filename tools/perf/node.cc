/*
 * Opens the library node for either role, fills in the card that describes it to a peer, and sums
 * its NIC counters. open_node comes first, since describe_node and read_counters need a live node.
 * Failures to open or describe are printed to stderr here, so callers only have to test the
 * result. A peer's card goes through card_is_sane before its NIC count is relied on, and same_host
 * compares two cards.
 */
#include "tools/perf/node.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "tools/common/config_fields.h"

namespace tavrin_perf {
namespace {

// When the file cannot be read the id stays empty, which same_host takes as unknown.
std::string read_boot_id() {
  std::ifstream f("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(f, id);
  return id;
}

}  // namespace

std::string last_error() {
  char text[512];
  if (tavrin_last_error(text, sizeof text) == 0) return "(no error text)";
  return text;
}

std::string gid_hex(const std::uint8_t* gid) {
  std::string s;
  for (int i = 0; i < 16; ++i) s += fmt::format("{:02x}", gid[i]);
  return s;
}

tavrin_node* open_node(const Options& o) {
  // These pointers borrow the strings of o.addresses, which outlive the tavrin_init call.
  std::vector<const char*> addrs;
  for (const auto& a : o.addresses) addrs.push_back(a.c_str());
  tavrin_node* node = tavrin_init(addrs.data(), addrs.size(), o.config_set ? &o.config : nullptr);
  if (node == nullptr) {
    std::string list;
    for (const auto& a : o.addresses)
      list += (list.empty() ? "" : ", ") + (a.empty() ? std::string("(first device)") : a);
    std::fprintf(stderr, "tavrin-perf: cannot open %s: %s\n", list.c_str(), last_error().c_str());
    return nullptr;
  }
  // Before any loop runs, so the setting cannot be refused.
  if (o.idle && tavrin_set_loop_idle(node, *o.idle) != 0) {
    std::fprintf(stderr, "tavrin-perf: the library refused --idle %s\n", tavrin_tools::loop_idle_name(*o.idle));
    // The caller gets only NULL and could not shut the node down itself.
    tavrin_shutdown(node);
    return nullptr;
  }
  return node;
}

// The GIDs come from a descriptor, which carries them for every NIC.
bool describe_node(tavrin_node* node, const char* role, NodeCard* card) {
  // NIC entries past nic_count stay zero instead of holding leftover memory.
  std::memset(card, 0, sizeof *card);
  // The process id keeps apart several clients on one host, as in perf-client-1234.
  copy_text(card->node_id, fmt::format("perf-{}-{}", role, getpid()));
  // This small buffer is never written to; it exists for its descriptor and is freed once the GIDs
  // are copied.
  tavrin_buffer_desc* probe = tavrin_allocate_buffer(node, 64);
  if (probe == nullptr) {
    std::fprintf(stderr, "tavrin-perf: tavrin_allocate_buffer: %s\n", last_error().c_str());
    return false;
  }
  const std::uint32_t count = tavrin_nic_count(node);
  // Keeps the loop within the limit that card_is_sane sets for a peer's card.
  card->nic_count = std::min<std::uint32_t>(count, TAVRIN_MAX_DESC_NICS);
  for (std::uint32_t i = 0; i < card->nic_count; ++i) {
    std::memcpy(card->nics[i].gid, probe->keys[i].gid, 16);
    card->nics[i].dctn = tavrin_nic_dctn(node, i);
    card->nics[i].lid = tavrin_nic_lid(node, i);
  }
  tavrin_free_buffer(node, probe);
  copy_text(card->boot_id, read_boot_id());
  // The zeroed array and the length one short leave a terminator even when the name is cut.
  char host[64] = {};
  gethostname(host, sizeof host - 1);
  copy_text(card->host, host);
  return true;
}

// The count is bounded so that loops over nics stay in range, and node_id must end within its
// array so that it can be used as a C string.
bool card_is_sane(const NodeCard& card) {
  return card.nic_count >= 1 && card.nic_count <= TAVRIN_MAX_DESC_NICS &&
         memchr(card.node_id, 0, kNodeIdMax) != nullptr;
}

// Containers on one machine share the boot id but usually not the host name, so both must match.
// Two unknown boot ids do not count as equal. text_of stops at the array's end, so neither field
// needs a terminator.
bool same_host(const NodeCard& a, const NodeCard& b) {
  return a.boot_id[0] != '\0' && text_of(a.boot_id) == text_of(b.boot_id) && text_of(a.host) == text_of(b.host);
}

Counters read_counters(tavrin_node* node) {
  Counters c;
  const std::uint32_t nics = tavrin_nic_count(node);
  for (std::uint32_t i = 0; i < nics; ++i) {
    tavrin_stats s;
    // A NIC whose statistics cannot be read adds nothing to the sums.
    if (tavrin_nic_stats(node, i, &s) != 0) continue;
    c.writes_posted += s.writes_posted;
    c.writes_completed += s.writes_completed;
    c.flow_stalls += s.flow_stalls;
    c.flow_waits += s.flow_waits;
    c.grants_sent += s.grants_sent;
    c.grants_received += s.grants_received;
    c.grant_failures += s.grant_failures;
    c.recv_completions += s.recv_completions;
    c.recv_errors += s.recv_errors;
    c.lkey_registrations += s.lkey_registrations;
  }
  return c;
}

// The later reading goes on the left: the fields are unsigned, so a smaller left side would wrap
// to a huge count.
Counters operator-(const Counters& a, const Counters& b) {
  Counters d;
  d.writes_posted = a.writes_posted - b.writes_posted;
  d.writes_completed = a.writes_completed - b.writes_completed;
  d.flow_stalls = a.flow_stalls - b.flow_stalls;
  d.flow_waits = a.flow_waits - b.flow_waits;
  d.grants_sent = a.grants_sent - b.grants_sent;
  d.grants_received = a.grants_received - b.grants_received;
  d.grant_failures = a.grant_failures - b.grant_failures;
  d.recv_completions = a.recv_completions - b.recv_completions;
  d.recv_errors = a.recv_errors - b.recv_errors;
  d.lkey_registrations = a.lkey_registrations - b.lkey_registrations;
  return d;
}

}  // namespace tavrin_perf
