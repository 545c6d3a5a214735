// Running tavrin-info and comparing what it says with what the library opens itself.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavrin/src/nic.h"
#include "tavrin/src/nic_config.h"
#include "tests/support/json.h"
#include "tests/support/tool_process.h"

namespace tavrin_test {

struct InfoRun {
  int status;
  Json json;
  std::string err;
  std::string out;  // the line the JSON was read from
};

inline InfoRun run_info(std::vector<std::string> args) {
  args.insert(args.begin(), tool_path("tavrin-info"));
  args.push_back("--json");
  ToolProcess p(args);
  const int status = p.wait(30000);
  const auto lines = lines_of(p.out());
  EXPECT_EQ(lines.size(), 1u) << p.out() << p.err();
  auto json = lines.empty() ? std::nullopt : Json::parse(lines[0]);
  EXPECT_TRUE(json.has_value()) << p.out();
  return InfoRun{status, json.value_or(Json{}), p.err(), p.out()};
}

struct ResolveCase {
  const char* address;
  const char* device;  // nullptr: the open fails
  unsigned gid_index;
  const char* gid_type;
  const char* rule_part;  // a piece of the rule that chose
};

// `tavrin-info resolve` names what a NIC context of the library opens for the same address
// (or fails as it does).
inline void expect_resolve_matches_library(const ResolveCase& c) {
  SCOPED_TRACE(std::string("address '") + c.address + "'");
  const InfoRun r = run_info({"resolve", c.address});
  auto nic = tavrin::NicContext::open(c.address, 0, tavrin::default_config());
  if (c.device == nullptr) {
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.json["ok"].boolean());
    ASSERT_FALSE(static_cast<bool>(nic));
    EXPECT_NE(r.json["error"].str(), "");
    EXPECT_NE(nic.error().message().find(r.json["error"].str()), std::string::npos)
        << "library: " << nic.error().message() << "\ntool: " << r.json["error"].str();
    EXPECT_EQ(r.json["error_code"].num(), nic.error().code());
  } else {
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(static_cast<bool>(nic)) << nic.error().message();
    const auto& dev = (*nic)->device();
    EXPECT_EQ(r.json["device"].str(), dev.name());
    EXPECT_EQ(r.json["port"].num(), dev.port());
    EXPECT_EQ(r.json["gid_index"].num(), dev.gid_index());
    EXPECT_EQ(r.json["gid_index"].num(), c.gid_index);
    EXPECT_EQ(r.json["device"].str(), c.device);
    EXPECT_EQ(r.json["gid_type"].str(), c.gid_type);
    EXPECT_EQ(r.json["link_layer"].str(), dev.is_ib() ? "InfiniBand" : "Ethernet");
    EXPECT_EQ(r.json["lid"].num(), dev.lid());
    EXPECT_TRUE(r.json["lossless"].has("verdict"));
  }
  EXPECT_NE(r.json["rule"].str().find(c.rule_part), std::string::npos) << r.json["rule"].str();
}

}  // namespace tavrin_test
