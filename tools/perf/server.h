// The server role: lends buffers to its clients round by round, acknowledges and checks
// what they write, and reports each round.
#pragma once

#include "tools/perf/options.h"

namespace tavrin_perf {

// The exit status.
int run_server(const Options& o);

}  // namespace tavrin_perf
