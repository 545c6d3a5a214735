// Running tavrin-perf servers and clients from tests.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/json.h"
#include "tests/support/tool_process.h"

namespace tavrin_test {

inline const std::string kPerf = tool_path("tavrin-perf");

// A server on a free port, started with `args`.
struct Server {
  ToolProcess proc;
  std::string port;
  explicit Server(std::vector<std::string> args, const std::vector<std::string>& env = {})
      : proc(
            [&] {
              std::vector<std::string> a{kPerf, "server", "-p", "0"};
              a.insert(a.end(), args.begin(), args.end());
              return a;
            }(),
            env) {
    // The port comes first on the line, the NIC count after it.
    if (!proc.wait_for_stderr(" NIC", 30000)) {
      ADD_FAILURE() << "the server did not start: " << proc.err();
      return;
    }
    const auto at = proc.err().find("listening on port ");
    if (at == std::string::npos) {
      ADD_FAILURE() << "no port in: " << proc.err();
      return;
    }
    port = std::to_string(std::stoul(proc.err().substr(at + 18)));
  }
};

inline std::vector<Json> json_lines(const std::string& out) {
  std::vector<Json> lines;
  for (const auto& l : lines_of(out)) {
    auto j = Json::parse(l);
    EXPECT_TRUE(j.has_value()) << "not JSON: " << l;
    if (j) lines.push_back(*j);
  }
  return lines;
}

}  // namespace tavrin_test
