// What the server accepts from a client, checked as the client's command line checks the
// same values: anything else is refused with its reason, so that nothing a peer sends can
// crash the server or make it allocate beyond the tool's own limits.
#pragma once

#include <cstdint>
#include <string>

#include "tools/perf/protocol.h"

namespace tavrin_perf {

// Why a server of this version does not serve a peer of `version`.
std::string version_refusal(std::uint32_t version);

// Why the server refuses a hello whose magic and version are its own (empty: it serves it).
std::string hello_problem(const ClientHello& hello);

// Why the server refuses the announcement of a round by a client that greeted it with
// `hello` (empty: it runs the round, or ends with a Bye).
std::string begin_problem(const RoundBegin& begin, const ClientHello& hello);

// Why the server refuses the end record of a round of `size` (empty: it reports it).
std::string end_problem(const RoundEnd& end, const ClientHello& hello, std::uint64_t size);

}  // namespace tavrin_perf
