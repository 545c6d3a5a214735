// Text and rate helpers of the verbs API.
#include <cstring>

#include "softfabric/src/fabric.h"

// Turns verbs enum values into fixed English text and converts link rates between the enum, a
// multiple of 2.5 Gbit/s and Mbit/s. The text functions index a table by enum value or switch on
// it, and give "unknown" for values they do not cover. The four rate functions scan one shared
// constant table, two in each direction. Returned strings are literals with static lifetime, so
// callers must not free them, and no function changes any state.
SF_EXPORT const char* ibv_wc_status_str(enum ibv_wc_status s) {
  static const char* const names[] = {"success",
                                      "local length error",
                                      "local QP operation error",
                                      "local EE context operation error",
                                      "local protection error",
                                      "Work Request Flushed Error",
                                      "memory management operation error",
                                      "bad response error",
                                      "local access error",
                                      "remote invalid request error",
                                      "remote access error",
                                      "remote operation error",
                                      "transport retry counter exceeded",
                                      "RNR retry counter exceeded",
                                      "local RDD violation error",
                                      "remote invalid RD request",
                                      "aborted error",
                                      "invalid EE context number",
                                      "invalid EE context state",
                                      "fatal error",
                                      "response timeout error",
                                      "general error",
                                      "TM error",
                                      "TM rendezvous incomplete"};
  // An enum argument can hold a number outside the table, so both ends are checked before
  // indexing. With 24 names, 12 gives "transport retry counter exceeded", 23 the last name and 24
  // "unknown". A new name must sit at the index equal to its enum value.
  if (s < 0 || static_cast<size_t>(s) >= sizeof(names) / sizeof(names[0])) return "unknown";
  return names[s];
}

SF_EXPORT const char* ibv_node_type_str(enum ibv_node_type t) {
  switch (t) {
    case IBV_NODE_CA:
      return "InfiniBand channel adapter";
    case IBV_NODE_SWITCH:
      return "InfiniBand switch";
    case IBV_NODE_ROUTER:
      return "InfiniBand router";
    case IBV_NODE_RNIC:
      return "iWARP NIC";
    case IBV_NODE_USNIC:
      return "usNIC";
    case IBV_NODE_USNIC_UDP:
      return "usNIC UDP";
    case IBV_NODE_UNSPECIFIED:
      return "unspecified";
    default:
      return "unknown";
  }
}

SF_EXPORT const char* ibv_port_state_str(enum ibv_port_state s) {
  static const char* const names[] = {"PORT_NOP",   "PORT_DOWN",   "PORT_INIT",
                                      "PORT_ARMED", "PORT_ACTIVE", "PORT_ACTIVE_DEFER"};
  // The limit 5 is written by hand and must move with the table: PORT_ACTIVE_DEFER is index 5, the
  // last of six names.
  if (s < 0 || s > 5) return "unknown";
  return names[s];
}

SF_EXPORT const char* ibv_event_type_str(enum ibv_event_type e) {
  static const char* const names[] = {"CQ error",
                                      "local work queue catastrophic error",
                                      "invalid request local work queue error",
                                      "local access violation work queue error",
                                      "communication established",
                                      "send queue drained",
                                      "path migrated",
                                      "path migration request error",
                                      "local catastrophic error",
                                      "port active",
                                      "port error",
                                      "LID change",
                                      "P_Key change",
                                      "SM change",
                                      "SRQ catastrophic error",
                                      "SRQ limit reached",
                                      "last WQE reached",
                                      "client reregistration",
                                      "GID table change",
                                      "WQ fatal"};
  if (e == IBV_EVENT_DEVICE_FATAL) return "local catastrophic error";
  // Twenty names cover 0 to 19, so 19 gives "WQ fatal" and 20 gives "unknown".
  if (e < 0 || static_cast<size_t>(e) >= sizeof(names) / sizeof(names[0])) return "unknown";
  return names[e];
}

// The mult column is the nominal rate over 2.5, rounded: 14 / 2.5 = 5.6 is stored as 6, and 56 /
// 2.5 = 22.4 as 22. The mbps column can differ from the nominal rate, as 103125 does for 100
// Gbit/s. Values are unique within each column; a duplicate would hide the later row from a
// lookup.
static const struct {
  ibv_rate r;
  int mult, mbps;
} kRates[] = {{IBV_RATE_2_5_GBPS, 1, 2500},    {IBV_RATE_5_GBPS, 2, 5000},       {IBV_RATE_10_GBPS, 4, 10000},
              {IBV_RATE_20_GBPS, 8, 20000},    {IBV_RATE_30_GBPS, 12, 30000},    {IBV_RATE_40_GBPS, 16, 40000},
              {IBV_RATE_60_GBPS, 24, 60000},   {IBV_RATE_80_GBPS, 32, 80000},    {IBV_RATE_120_GBPS, 48, 120000},
              {IBV_RATE_14_GBPS, 6, 14062},    {IBV_RATE_56_GBPS, 22, 56250},    {IBV_RATE_112_GBPS, 45, 112500},
              {IBV_RATE_168_GBPS, 67, 168750}, {IBV_RATE_25_GBPS, 10, 25781},    {IBV_RATE_100_GBPS, 40, 103125},
              {IBV_RATE_200_GBPS, 80, 206250}, {IBV_RATE_300_GBPS, 120, 309375}, {IBV_RATE_28_GBPS, 11, 28125},
              {IBV_RATE_50_GBPS, 20, 53125},   {IBV_RATE_400_GBPS, 160, 425000}, {IBV_RATE_600_GBPS, 240, 637500}};

SF_EXPORT int ibv_rate_to_mult(enum ibv_rate rate) {
  for (auto& x : kRates)
    if (x.r == rate) return x.mult;
  // IBV_RATE_MAX has no row, so it gives -1 just as an unknown rate does.
  return -1;
}

SF_EXPORT enum ibv_rate mult_to_ibv_rate(int mult) {
  // Matches exactly, without rounding: 6 gives IBV_RATE_14_GBPS, but 5 has no row and gives
  // IBV_RATE_MAX.
  for (auto& x : kRates)
    if (x.mult == mult) return x.r;
  return IBV_RATE_MAX;
}

SF_EXPORT int ibv_rate_to_mbps(enum ibv_rate rate) {
  for (auto& x : kRates)
    if (x.r == rate) return x.mbps;
  return -1;
}

SF_EXPORT enum ibv_rate mbps_to_ibv_rate(int mbps) {
  // Needs the table's own figure: 103125 gives IBV_RATE_100_GBPS, while 100000 matches no row and
  // gives IBV_RATE_MAX.
  for (auto& x : kRates)
    if (x.mbps == mbps) return x.r;
  return IBV_RATE_MAX;
}
