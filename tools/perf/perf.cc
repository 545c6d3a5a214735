// tavrin-perf: bandwidth, message rate and latency of tavrin writes between two processes,
// possibly on two hosts. The server lends buffers, the clients write into them; node cards,
// descriptors and results travel over a TCP side connection. Public C interface only.
#include "tools/perf/client.h"
#include "tools/perf/options.h"
#include "tools/perf/server.h"

int main(int argc, char** argv) {
  const tavrin_perf::Options o = tavrin_perf::parse_options(argc, argv);
  return o.server ? tavrin_perf::run_server(o) : tavrin_perf::run_client(o);
}
