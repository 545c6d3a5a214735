// The command line of tavrin-perf: the role, what the client measures and what both ends
// share, checked before anything is opened.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavrin.h"

namespace tavrin_perf {

inline constexpr unsigned kDefaultPort = 18515;

struct Options {
  bool server = false;
  std::string server_host;
  std::vector<std::string> addresses;
  unsigned port = kDefaultPort;
  std::string bind_host;
  unsigned peers = 1;
  std::vector<std::uint64_t> sizes;
  bool sweep = false;
  unsigned threads = 1;
  bool notify = true;
  unsigned outstanding = 16;
  bool outstanding_set = false;
  unsigned chunks = 1;
  unsigned batch = 0;  // messages per tavrin_write_batch call; 0: one tavrin_write_one each
  std::uint64_t iters = 1000;
  double duration = 0;  // seconds; 0: iteration count
  std::uint64_t warmup = 100;
  std::optional<tavrin_loop_idle> idle;  // of the event loops; absent: the library's default
  bool config_set = false;
  tavrin_config config{};
  std::vector<unsigned> cpus;
  bool verify = false;
  bool json = false;
};

// Exits with status 2 and the reason on a bad command line, with 0 after --help.
Options parse_options(int argc, char** argv);

}  // namespace tavrin_perf
