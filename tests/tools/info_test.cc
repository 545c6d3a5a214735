// tavrin-info against the fabric's default topology: two RoCE v2 devices, each with a
// link-local and an IPv4-mapped GID.
#include <gtest/gtest.h>

#include "tavrin/src/peer.h"
#include "tests/tools/info_kit.h"
#include "tools/common/config_fields.h"
#include "tools/common/json.h"

namespace tavrin_test {
namespace {

// Runs tavrin-info as a child process and holds its answers against literals or against what the
// library, called in the test's own process, does with the same input. JSON answers come through
// run_info; the table output, bad command lines and log records are read from a ToolProcess
// directly. Resolve cases are replayed through NicContext::open and config cases through
// derive_nic_settings, so those expected values follow the library, while literals pin chosen
// rules. Exit status matters throughout: 0 for an answer, 1 for a refusal explained in JSON, 2 for
// an unusable command line.
TEST(InfoDevices, ListsEveryDeviceWithPortsAndGidTable) {
  const InfoRun r = run_info({});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto& devices = r.json["devices"].arr();
  // An ASSERT, because the loop indexes both entries and must not run on a shorter list.
  ASSERT_EQ(devices.size(), 2u);
  const char* names[] = {"mlx5_0", "mlx5_1"};
  const char* ips[] = {"::ffff:192.0.2.1", "::ffff:192.0.2.2"};
  for (std::size_t i = 0; i < 2; ++i) {
    const Json& d = devices[i];
    EXPECT_EQ(d["name"].str(), names[i]);
    EXPECT_TRUE(d["dc"]["supported"].boolean());
    EXPECT_TRUE(d["gid_table_readable"].boolean());
    ASSERT_EQ(d["ports"].arr().size(), 1u);
    const Json& p = d["ports"].arr()[0];
    EXPECT_EQ(p["port"].num(), 1);
    EXPECT_EQ(p["state"].str(), "ACTIVE");
    EXPECT_EQ(p["link_layer"].str(), "Ethernet");
    // The MTU is expected in bytes, not as the verbs enum code, which is 5 for 4096.
    EXPECT_EQ(p["active_mtu"].num(), 4096);
    ASSERT_EQ(p["gids"].arr().size(), 2u);
    const Json& ll = p["gids"].arr()[0];
    const Json& global = p["gids"].arr()[1];
    EXPECT_EQ(ll["index"].num(), 0);
    EXPECT_EQ(ll["type"].str(), "RoCE v2");
    EXPECT_TRUE(ll["link_local"].boolean());
    // The last digit follows the device: i = 0 gives fe80::200:ff:fe00:1 and i = 1 gives ...:2.
    // The cast is needed because '1' + i has the type of i, which cannot be appended to a string.
    EXPECT_EQ(ll["gid"].str(), std::string("fe80::200:ff:fe00:") + static_cast<char>('1' + i));
    EXPECT_EQ(ll["ifindex"].num(), 1001 + i);
    EXPECT_EQ(global["index"].num(), 1);
    EXPECT_EQ(global["type"].str(), "RoCE v2");
    EXPECT_FALSE(global["link_local"].boolean());
    EXPECT_EQ(global["gid"].str(), ips[i]);
  }
}

// Each row is one spelling of an address. Rows with a null device must fail in the tool and the
// library alike, and their GID index and type are not looked at; the rule is checked for them too,
// so a failed resolve still has to say which rule it followed. A single number after the device
// name is a GID index, not a port: mlx5_0:1 opens index 1, while the three-part form is device,
// port, index.
TEST(InfoResolve, NamesWhatTheLibraryOpens) {
  const ResolveCase cases[] = {
      {"192.0.2.1", "mlx5_0", 1, "RoCE v2", "the first entry carrying the address"},
      {"::ffff:192.0.2.2", "mlx5_1", 1, "RoCE v2", "the first entry carrying the address"},
      {"[192.0.2.2]:4791", "mlx5_1", 1, "RoCE v2", "the first entry carrying the address"},
      {"fe80::200:ff:fe00:2", "mlx5_1", 0, "RoCE v2", "the first entry carrying the address"},
      {"mlx5_1", "mlx5_1", 0, "RoCE v2", "no GID index given"},
      {"mlx5_0:1:1", "mlx5_0", 1, "RoCE v2", "the GID index given"},
      {"mlx5_0:1", "mlx5_0", 1, "RoCE v2", "the GID index given"},
      {"", "mlx5_0", 0, "RoCE v2", "the first device"},
      {"mlx5_7", nullptr, 0, "", "no GID index given"},
      {"mlx5_0:2:0", nullptr, 0, "", "the GID index given"},
      // Empty GID slots: the device opens, its initiators cannot reach RTR.
      {"mlx5_0:1:2", nullptr, 0, "", "the GID index given"},
      {"mlx5_0:5", nullptr, 0, "", "the GID index given"},
      {"mlx5_0:1:99", nullptr, 0, "", "the GID index given"},
      {"192.0.2.77", nullptr, 0, "", "no GID carries the address"},
  };
  // An ASSERT that fails inside the helper returns from the helper only, so the remaining cases
  // still run.
  for (const auto& c : cases) expect_resolve_matches_library(c);
}

// Looks at the explanation around the choice: the candidates considered, the notes and the
// lossless verdict. An address that lands on a global entry gives no note, while a bare device
// name that lands on a link-local one gives exactly one.
TEST(InfoResolve, ExplainsTheCandidatesAndPointsAtGlobalEntries) {
  const InfoRun ip = run_info({"resolve", "192.0.2.2"});
  ASSERT_EQ(ip.status, 0);
  ASSERT_EQ(ip.json["candidates"].arr().size(), 1u);
  EXPECT_EQ(ip.json["candidates"].arr()[0]["device"].str(), "mlx5_1");
  EXPECT_TRUE(ip.json["candidates"].arr()[0]["accepted"].boolean());
  EXPECT_TRUE(ip.json["notes"].arr().empty());
  // A device name opens GID index 0, link-local here: the user is told which index is global.
  const InfoRun dev = run_info({"resolve", "mlx5_0"});
  ASSERT_EQ(dev.json["notes"].arr().size(), 1u);
  // The note has to hold the full device:port:index form, which the user can pass back to resolve
  // as it is.
  EXPECT_NE(dev.json["notes"].arr()[0].str().find("mlx5_0:1:1"), std::string::npos) << dev.json["notes"].arr()[0].str();
  // The fabric has no sysfs: detection cannot find the interface and says why.
  EXPECT_FALSE(dev.json["lossless"]["detected"].boolean());
  // The path ends in 0 because the bare device name opened GID index 0; the verdict names the
  // sysfs entry of the chosen GID.
  EXPECT_NE(dev.json["lossless"]["verdict"].str().find("gid_attrs/ndevs/0"), std::string::npos);
  // With an interface named, an entry whose interface is unknown is not taken.
  const InfoRun zone = run_info({"resolve", "192.0.2.1%sfeth0"});
  // The GID matches the address but the interface does not, so the resolve fails. The entry still
  // appears among the candidates, marked as not accepted, which shows the user what was passed
  // over.
  EXPECT_EQ(zone.status, 1);
  ASSERT_EQ(zone.json["candidates"].arr().size(), 1u);
  EXPECT_FALSE(zone.json["candidates"].arr()[0]["accepted"].boolean());
  EXPECT_NE(zone.json["error"].str().find("no RDMA device carries 192.0.2.1 on interface sfeth0"), std::string::npos);
}

// One configuration given twice: the settings are key=value strings that go to the tool behind
// --set and into the in-process record through apply_setting. The peer count goes to the tool as
// --peers and to per_peer_credit_cap.
struct ConfigCase {
  std::vector<std::string> settings;
  unsigned peers;
};

// The expected numbers come from the library's own derivation, so a changed rule moves both sides
// together and this loop stays green. What it catches is the tool drifting from the library; the
// literal checks after the loop are what notice a changed rule.
TEST(InfoConfig, ReportsTheLibrarysDerivationAndCreditCap) {
  const ConfigCase cases[] = {
      {{}, 1},
      {{"inflight_bytes_min=1048576", "inflight_bytes_max=65536"}, 1},
      {{"inflight_bytes_max=262144"}, 2},
      {{"inflight_bytes_initial=100"}, 3},
      {{"credit_grant_batch=0", "completion_timeout_ms=0", "credit_timeout_ms=0"}, 1},
      {{"traffic_class=96", "service_level=3"}, 1},
      {{"recv_slot_count=1024", "initial_peer_credits=8192"}, 5},
      {{"recv_slot_count=100"}, 64},
      {{"dci_count=0", "completion_timeout_ms=2500"}, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"config", "--peers", std::to_string(c.peers)};
    // A fresh record for each case, so that settings from one row do not leak into the next.
    tavrin_config config = tavrin_tools::default_config();
    std::string trace;
    for (const auto& s : c.settings) {
      args.push_back("--set");
      args.push_back(s);
      // apply_setting returns an empty string on success. Stopping here keeps a misspelt key from
      // being compared as if it had been applied.
      ASSERT_EQ(tavrin_tools::apply_setting(config, s), "");
      trace += s + " ";
    }
    SCOPED_TRACE(trace + "peers " + std::to_string(c.peers));
    const InfoRun r = run_info(args);
    ASSERT_EQ(r.status, 0) << r.err;
    auto want = tavrin::derive_nic_settings(config, std::nullopt);
    ASSERT_TRUE(static_cast<bool>(want));
    const Json& j = r.json;
    EXPECT_EQ(j["inflight_bytes_min"].num(), want->inflight_min);
    EXPECT_EQ(j["inflight_bytes_max"].num(), want->inflight_max);
    EXPECT_EQ(j["inflight_bytes_initial"].num(), want->inflight_initial);
    EXPECT_EQ(j["credit_grant_batch"].num(), want->credit_grant_batch);
    // Dividing by 1e6 turns the library's nanosecond count into the milliseconds the tool prints:
    // 2500 ms is a count of 2,500,000,000. The divisor is a double, so a fraction of a millisecond
    // would survive.
    EXPECT_EQ(j["credit_timeout_ms"].num(), want->credit_timeout.count() / 1e6);
    EXPECT_EQ(j["completion_timeout_ms"].num(), want->completion_timeout.count() / 1e6);
    EXPECT_EQ(j["traffic_class"].num(), want->traffic_class);
    EXPECT_EQ(j["service_level"].num(), want->service_level);
    EXPECT_EQ(j["scratch_slots"].u64(), want->scratch_slots);
    EXPECT_EQ(j["recv_slot_count"].num(), want->recv_slot_count);
    EXPECT_EQ(j["dci_count"].u64(), want->dci_count);
    EXPECT_EQ(j["recv_buf_size"].u64(), want->recv_buf_size);
    EXPECT_EQ(j["peers"].num(), c.peers);
    EXPECT_EQ(j["format_version"].num(), tavrin_tools::kJsonFormatVersion);
    EXPECT_EQ(j["per_peer_credit_cap"].i64(), tavrin::per_peer_credit_cap(want->recv_slot_count, c.peers));
    // A peer starts with the configured credits or the cap, whichever is smaller. The row with
    // 1024 receive slots, 8192 initial credits and 5 peers asks for more credits than there are
    // slots.
    EXPECT_EQ(
        j["peer_start_credits"].num(),
        std::min<double>(want->initial_peer_credits, tavrin::per_peer_credit_cap(want->recv_slot_count, c.peers)));
  }
  // Values the rules fix, spelled out.
  const InfoRun swapped =
      run_info({"config", "--set", "inflight_bytes_min=1048576", "--set", "inflight_bytes_max=65536"});
  // When the bounds cross, the maximum is raised to the minimum, 65536 becoming 1048576; the
  // minimum is not lowered.
  EXPECT_EQ(swapped.json["inflight_bytes_max"].num(), 1048576);
  ASSERT_EQ(swapped.json["notes"].arr().size(), 1u);
  EXPECT_EQ(swapped.json["notes"].arr()[0].str(),
            "inflight_bytes_min (1048576) exceeds inflight_bytes_max (65536); using min as both");
  const InfoRun defaults = run_info({"config", "--peers", "4"});
  // Works out to 7680 / 4 = 1920 credits for each peer.
  EXPECT_EQ(defaults.json["per_peer_credit_cap"].i64(), (8192 - 512) / 4);
  // The event loops' idle mode of a process without TAVRIN_LOOP_IDLE or TAVRIN_LOOP_QUIET_US.
  EXPECT_EQ(defaults.json["loop_idle"].str(), "spin");
  EXPECT_EQ(defaults.json["loop_quiet_us"].u64(), 1000u);
}

// The third row passes the default key explicitly and still expects "default", so the state must
// depend on the key's value and not on whether the setting was given. Both output forms are
// checked, as each could leak the key separately.
TEST(InfoConfig, TheAccessKeyIsSaidToBeDefaultOrSetNeverShown) {
  const struct {
    std::vector<std::string> settings;
    const char* state;
  } cases[] = {
      {{}, "default"},
      {{"--set", "dc_access_key=0xc94a099e2c599f8c"}, "set"},
      {{"--set", "dc_access_key=0x27a9527dc0bfe841"}, "default"},  // the default, given
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"config"};
    args.insert(args.end(), c.settings.begin(), c.settings.end());
    SCOPED_TRACE(c.state);
    const InfoRun json = run_info(args);
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.json["dc_access_key"].str(), c.state);
    // Built by hand because run_info appends --json, and this run needs the plain table.
    std::vector<std::string> text{tool_path("tavrin-info")};
    text.insert(text.end(), args.begin(), args.end());
    ToolProcess table(text);
    ASSERT_EQ(table.wait(10000), 0) << table.err();
    // The padding after the name is part of the match, so a change to the table's column width has
    // to be made here too.
    EXPECT_NE(table.out().find(std::string("dc_access_key            ") + c.state), std::string::npos) << table.out();
    const std::string& json_text = json.out;
    // Both keys are looked for in every case, in hexadecimal without the 0x prefix and in decimal,
    // since a number printed either way would reveal them.
    for (const char* shown : {"5ec7e7abcdef0123", "6829682085011063075", "74617672696e4443", "8386114214907757635"}) {
      EXPECT_EQ(json_text.find(shown), std::string::npos) << json_text;
      EXPECT_EQ(table.out().find(shown), std::string::npos) << table.out();
    }
  }
}

// Separates two kinds of failure. A well-formed command whose values the library refuses exits
// with 1 and still prints its JSON line; a command line that cannot be understood exits with 2 and
// explains itself on standard error.
TEST(InfoConfig, RefusedRecordsAndBadCommandLines) {
  const InfoRun small = run_info({"config", "--set", "recv_buf_size=39"});
  EXPECT_EQ(small.status, 1);
  EXPECT_EQ(small.json["error"].str(), "recv_buf_size 39 is smaller than the 40-byte PeerMsg header");
  EXPECT_EQ(small.json["error_code"].num(), TAVRIN_ERROR_RECV_BUF_TOO_SMALL);
  // The other side of the limit: 40 bytes hold exactly the header and are accepted, 39 are not.
  EXPECT_EQ(run_info({"config", "--set", "recv_buf_size=40"}).status, 0);
  // Detection on a NIC of the fabric: no interface, so traffic class 0 stays.
  const InfoRun detect = run_info({"config", "-d", "mlx5_0"});
  EXPECT_EQ(detect.status, 0);
  EXPECT_FALSE(detect.json["lossless_detected"].boolean());
  EXPECT_NE(detect.json["detection"].str().find("not detected"), std::string::npos);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"config", "--set", "bogus=1"},
                                                                                    {"config", "--peers", "0"},
                                                                                    {"resolve"},
                                                                                    {"frobnicate"},
                                                                                    {"--set", "hop_limit=1"}}) {
    // run_info would add a failure of its own here, as it expects exactly one line of JSON on
    // standard output.
    std::vector<std::string> a{tool_path("tavrin-info")};
    a.insert(a.end(), args.begin(), args.end());
    ToolProcess p(a);
    EXPECT_EQ(p.wait(10000), 2) << args[0];
    EXPECT_NE(p.err().find("tavrin-info: "), std::string::npos);
  }
}

// tavrin-info opens NICs without tavrin_init, and still honours TAVRIN_LOG_LEVEL.
TEST(InfoLogLevel, TheLibrarysRecordsReachStandardErrorOnlyWhenAsked) {
  // The whole of standard error is compared with this text, prefix and newline included, so a
  // second record at debug level would fail the test as well.
  const std::string record =
      "[tavrin] debug tavrin::nic: inflight_bytes_min (1048576) exceeds inflight_bytes_max (65536); using min as both\n";
  for (const char* level : {"debug", "error", ""}) {
    SCOPED_TRACE(std::string("TAVRIN_LOG_LEVEL=") + level);
    ToolProcess p({tool_path("tavrin-info"), "config", "--set", "inflight_bytes_min=1048576", "--set",
                   "inflight_bytes_max=65536"},
                  {std::string("TAVRIN_LOG_LEVEL=") + level});
    // Crossed bounds are adjusted, not refused, so the exit status is 0 whatever the log level.
    ASSERT_EQ(p.wait(30000), 0) << p.err();
    EXPECT_EQ(p.err(), std::string(level) == "debug" ? record : "");
  }
}

}  // namespace
}  // namespace tavrin_test
