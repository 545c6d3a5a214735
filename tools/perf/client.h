// The client role: greets the server, then for each size asks for buffers, runs its writer
// threads into them and reports the round with the server's findings.
#pragma once

#include "tools/perf/options.h"

namespace tavrin_perf {

// The exit status.
int run_client(const Options& o);

}  // namespace tavrin_perf
