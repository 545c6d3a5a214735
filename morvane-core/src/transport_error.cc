/*
 * Turns a transport failure into text for people and into a verdict on retrying. message() visits
 * the alternative the error holds and formats it, passing a completion's status through
 * wc_status_name() and a timeout through format_duration(); retryable() looks at the same
 * alternative. Nothing here keeps state, so calls may come in any order. An alternative added to
 * the variant needs a lambda in message(), while retryable() answers false for it until told
 * otherwise.
 */
#include "morvane-core/src/transport_error.h"

#include <array>

#include <fmt/format.h>

#include "morvane-core/src/overload.h"
#include "verbs/loader.h"

namespace morvane_core {

namespace {
// Spelled as in rdma-core's enum ibv_wc_status, in value order 0..23.
constexpr std::array<std::string_view, 24> kWcStatusNames = {
    "IBV_WC_SUCCESS",
    "IBV_WC_LOC_LEN_ERR",
    "IBV_WC_LOC_QP_OP_ERR",
    "IBV_WC_LOC_EEC_OP_ERR",
    "IBV_WC_LOC_PROT_ERR",
    "IBV_WC_WR_FLUSH_ERR",
    "IBV_WC_MW_BIND_ERR",
    "IBV_WC_BAD_RESP_ERR",
    "IBV_WC_LOC_ACCESS_ERR",
    "IBV_WC_REM_INV_REQ_ERR",
    "IBV_WC_REM_ACCESS_ERR",
    "IBV_WC_REM_OP_ERR",
    "IBV_WC_RETRY_EXC_ERR",
    "IBV_WC_RNR_RETRY_EXC_ERR",
    "IBV_WC_LOC_RDD_VIOL_ERR",
    "IBV_WC_REM_INV_RD_REQ_ERR",
    "IBV_WC_REM_ABORT_ERR",
    "IBV_WC_INV_EECN_ERR",
    "IBV_WC_INV_EEC_STATE_ERR",
    "IBV_WC_FATAL_ERR",
    "IBV_WC_RESP_TIMEOUT_ERR",
    "IBV_WC_GENERAL_ERR",
    "IBV_WC_TM_ERR",
    "IBV_WC_TM_RNDV_INCOMPLETE",
};
}  // namespace

std::string_view wc_status_name(std::uint32_t status) {
  // The status is itself the index, so the names must stay in value order; 24 and above never
  // reach the array.
  return status < kWcStatusNames.size() ? kWcStatusNames[status] : "IBV_WC_UNKNOWN";
}

std::string format_duration(std::chrono::nanoseconds d) {
  struct Unit {
    std::int64_t ns;
    std::string_view suffix;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}};
  std::int64_t ns = d.count();
  if (ns < 0) ns = 0;  // limits are never negative; print what a zero limit would
  for (const Unit& u : kUnits) {
    // Units run from large to small and the first that fits wins: 1,500,000 ns skips s and takes
    // ms.
    if (ns < u.ns) continue;
    std::int64_t whole = ns / u.ns;
    std::int64_t frac = ns % u.ns;
    if (frac == 0) return fmt::format("{}{}", whole, u.suffix);
    // Fraction with the unit's full precision, trailing zeros dropped.
    int digits = u.ns == 1'000'000'000 ? 9 : u.ns == 1'000'000 ? 6 : 3;
    // Padding keeps the zeros behind the point: 1,050,000 ns leaves 50000, padded to "050000",
    // trimmed to "05", printed as "1.05ms".
    std::string f = fmt::format("{:0{}}", frac, digits);
    f.erase(f.find_last_not_of('0') + 1);
    return fmt::format("{}.{}{}", whole, f, u.suffix);
  }
  return fmt::format("{}ns", ns);
}

bool TransportError::retryable() const {
  if (is<PollTimeout>()) return true;
  if (const auto* c = get<CompletionError>()) {
    return c->status == IBV_WC_RETRY_EXC_ERR || c->status == IBV_WC_RNR_RETRY_EXC_ERR;
  }
  return false;
}

std::string TransportError::message() const {
  return std::visit(
      Overload{
          [](const PostFailed& e) { return fmt::format("RDMA post send failed: {}", e.text); },
          [](const CompletionError& e) {
            return fmt::format("work completion error: {} (status={}, vendor_err={})", wc_status_name(e.status),
                               e.status, e.vendor_err);
          },
          [](const PollTimeout& e) { return fmt::format("CQ poll timeout after {}", format_duration(e.timeout)); },
          [](const AhFailed& e) { return fmt::format("failed to create AH: {}", e.text); },
      },
      kind());
}

}  // namespace morvane_core
