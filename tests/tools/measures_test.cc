// The pieces the tools compute with: tavrin-perf's histogram and byte pattern, and the
// configuration-field table behind --set.
#include <cstring>
#include <limits>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "tavrin/src/nic_config.h"
#include "tests/support/json.h"
#include "tools/common/config_fields.h"
#include "tools/common/json.h"
#include "tools/common/options.h"
#include "tools/perf/measures.h"

namespace tavrin_perf {
namespace {

TEST(Histogram, BucketsTileTheRangeWithoutGapsAndStayNarrow) {
  // The loop stops one short of the last bucket, since it compares each bucket with its successor;
  // the UINT64_MAX check below covers the last one.
  for (std::size_t b = 0; b + 1 < Histogram::kBuckets; ++b) {
    ASSERT_EQ(Histogram::bucket_high(b), Histogram::bucket_low(b + 1)) << b;
    // A bucket is half open: its low bound belongs to it and its high bound to the next, so both
    // its first and its last value must map back to it.
    ASSERT_EQ(Histogram::bucket_of(Histogram::bucket_low(b)), b);
    ASSERT_EQ(Histogram::bucket_of(Histogram::bucket_high(b) - 1), b);
    // The bound is about 3.2 % of the value, which is why the quantile test can ask for 4 %. At 64
    // it allows a width of 2 (64 / 31 = 2.06). Small buckets are left out: at 10 it would allow
    // 0.32, less than one whole value.
    if (Histogram::bucket_low(b) >= 64) {
      EXPECT_LE(static_cast<double>(Histogram::bucket_high(b) - Histogram::bucket_low(b)),
                Histogram::bucket_low(b) / 31.0);
    }
  }
  EXPECT_EQ(Histogram::bucket_of(UINT64_MAX), Histogram::kBuckets - 1);
}

TEST(Histogram, QuantilesOfAKnownSpreadAndOfOutliers) {
  Histogram h;
  EXPECT_FALSE(h.quantile_us(0.5).has_value());
  // Samples go in as nanoseconds and come out as microseconds. With 1 to 1000 us recorded once
  // each, quantile q lies near q * 1000.
  for (std::uint64_t us = 1; us <= 1000; ++us) h.record(us * 1000);
  EXPECT_NEAR(*h.quantile_us(0.5), 500, 500 * 0.04);
  EXPECT_NEAR(*h.quantile_us(0.99), 990, 990 * 0.04);
  EXPECT_NEAR(*h.quantile_us(0.999), 999, 999 * 0.04);
  EXPECT_EQ(*h.max_us(), 1000);
  // One slow write among a thousand fast ones shows in p99.9 and max only.
  Histogram o;
  for (int i = 0; i < 999; ++i) o.record(2000);
  o.record(5'000'000);
  EXPECT_NEAR(*o.quantile_us(0.99), 2, 0.1);
  EXPECT_NEAR(*o.quantile_us(0.999), 2, 0.1);
  EXPECT_EQ(*o.max_us(), 5000);
  // Of 1000 samples, rank 0.999 * 1000 = 999 is still the last fast one. With a second slow write
  // there are 1001, the rank rises to 999.999, and the quantile moves to 5000 us.
  o.record(5'000'000);
  EXPECT_NEAR(*o.quantile_us(0.999), 5000, 5000 * 0.04);
  // Merging adds counts and keeps the larger maximum.
  h.merge_from(o);
  EXPECT_EQ(h.count(), 2001u);
  EXPECT_EQ(*h.max_us(), 5000);
  h.clear();
  EXPECT_EQ(h.count(), 0u);
}

TEST(Pattern, EveryWrongByteIsCountedWhereverItLies) {
  const std::uint64_t key = pattern_key(1, 2, 3);
  // The ranges cover an aligned block, an odd length from an offset past the start, eight bytes
  // across an 8-byte boundary, and a single byte. Offsets count from the buffer's start, so the
  // calls get buf.data(), not buf.data() + from.
  for (const auto& [from, to] : {std::pair<std::size_t, std::size_t>{0, 64}, {24, 101}, {3, 11}, {7, 8}}) {
    std::vector<std::uint8_t> buf(to + 8, 0xee);
    fill_pattern(buf.data(), from, to, key);
    ASSERT_EQ(count_pattern_mismatches(buf.data(), from, to, key), 0u);
    EXPECT_EQ(buf[to], 0xee) << "wrote past the end";
    if (from > 0) {
      EXPECT_EQ(buf[from - 1], 0xee) << "wrote before the start";
    }
    for (std::size_t pos = from; pos < to; ++pos) {
      // One flipped bit makes one wrong byte; the second flip restores it, so each position is
      // tested alone.
      buf[pos] ^= 0x10;
      EXPECT_EQ(count_pattern_mismatches(buf.data(), from, to, key), 1u) << pos;
      buf[pos] ^= 0x10;
    }
  }
}

TEST(Pattern, MessagesOfOtherWritersOrSequencesDoNotPass) {
  std::vector<std::uint8_t> buf(4096);
  fill_pattern(buf.data(), 0, buf.size(), pattern_key(0, 0, 7));
  // Each other key changes one argument. About 1 byte in 256 agrees by chance, some 16 of 4096, so
  // the limit of 4000 sits a little below the 4080 mismatches to expect.
  for (const std::uint64_t other : {pattern_key(0, 0, 8), pattern_key(0, 1, 7), pattern_key(1, 0, 7)}) {
    EXPECT_GT(count_pattern_mismatches(buf.data(), 0, buf.size(), other), 4000u);
  }
  // A zeroed buffer (a write that never landed) fails too.
  std::vector<std::uint8_t> zero(4096, 0);
  EXPECT_GT(count_pattern_mismatches(zero.data(), 0, zero.size(), pattern_key(0, 0, 7)), 4000u);
}

}  // namespace
}  // namespace tavrin_perf

namespace tavrin_tools {
namespace {

TEST(ConfigFields, DefaultsAreTheLibrarysOwnByteForByte) {
  // tavrin-perf starts --set from this record and passes it to tavrin_init; a different
  // access key would cut it off from every default node.
  const tavrin_config mine = default_config(), library = tavrin::default_config();
  EXPECT_EQ(std::memcmp(&mine, &library, sizeof mine), 0);
}

TEST(ConfigFields, TheTableCoversEveryByteOfTheRecordButThePadding) {
  std::vector<int> owner(sizeof(tavrin_config), 0);
  for (const ConfigField& f : config_fields()) {
    for (std::size_t b = f.offset; b < f.offset + f.size; ++b) ++owner[b];
  }
  // These offsets follow the record's layout: a field added, moved or resized can mean a new list
  // here. In the loop below a count of 2 means that two table entries overlap, and a 0 outside the
  // list means a byte no setting reaches.
  const std::set<std::size_t> padding{12, 13, 14, 15, 29, 30, 31, 49, 50, 51, 77, 78, 79};
  for (std::size_t b = 0; b < owner.size(); ++b) EXPECT_EQ(owner[b], padding.count(b) ? 0 : 1) << "byte " << b;
}

TEST(ConfigFields, SettingsReachTheirFieldOrAreRefusedLeavingTheRecordAlone) {
  tavrin_config c = default_config();
  EXPECT_EQ(apply_setting(c, "credit_grant_batch=256"), "");
  EXPECT_EQ(c.credit_grant_batch, 256u);
  EXPECT_EQ(apply_setting(c, "inflight_bytes_max=64m"), "");
  EXPECT_EQ(c.inflight_bytes_max, 64u << 20);
  EXPECT_EQ(apply_setting(c, "dc_access_key=0xffffffffffffffff"), "");
  EXPECT_EQ(c.dc_access_key, UINT64_MAX);
  EXPECT_EQ(apply_setting(c, "traffic_class=255"), "");
  EXPECT_EQ(c.traffic_class, 255);
  const tavrin_config before = c;
  // apply_setting returns the reason for a refusal and an empty string on success. Of the values
  // here, 256 is one past 8 bits and 4g is 2^32, one past 32 bits.
  for (const char* bad : {"traffic_class=256", "recv_slot_count=4g", "nosuch=1", "hop_limit",
                          "hop_limit=", "hop_limit=-1", "dci_count=0x", "reserved0=1"}) {
    EXPECT_NE(apply_setting(c, bad), "") << bad;
    EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0) << bad;
  }
}

TEST(JsonOutput, TextsSurviveQuotingAndObjectsParseBack) {
  EXPECT_EQ(json_quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\u000a\\u0001\"");
  EXPECT_EQ(json_quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");    // UTF-8 kept
  EXPECT_EQ(json_quote("x\xff\xc3"), "\"x\\u00ff\\u00c3\"");  // stray bytes escaped
  JsonObject j;
  j.add("name", "mlx5_0:1:\"3\"")
      .add("n", std::uint64_t{18446744073709551615ULL})
      .add("above_2_53", std::uint64_t{9007199254740993ULL})
      .add("n64", std::int64_t{-9007199254740993LL})
      .add("n32", std::uint32_t{4294967295U})
      .add("neg", -5)
      .add("on", true)
      .add("rate", 1.5e6)
      .add("none", std::optional<double>{})
      .add("inf", std::numeric_limits<double>::infinity())
      .add_raw("list", json_string_array({"a", "b\tc"}));
  const auto parsed = tavrin_test::Json::parse(j.str());
  ASSERT_TRUE(parsed.has_value()) << j.str();
  EXPECT_EQ((*parsed)["name"].str(), "mlx5_0:1:\"3\"");
  // 64-bit values travel as strings, so no reader rounds them; narrower ones as numbers.
  EXPECT_EQ((*parsed)["n"].u64(), 18446744073709551615ULL);
  // 2^53 + 1 is the first whole number a double cannot hold; read as a JSON number it would come
  // back as 9007199254740992.
  EXPECT_EQ((*parsed)["above_2_53"].u64(), 9007199254740993ULL);
  EXPECT_EQ((*parsed)["n64"].i64(), -9007199254740993LL);
  EXPECT_EQ((*parsed)["n32"].num(), 4294967295.0);
  EXPECT_EQ((*parsed)["neg"].num(), -5);
  EXPECT_TRUE((*parsed)["on"].boolean());
  EXPECT_EQ((*parsed)["rate"].num(), 1.5e6);
  EXPECT_TRUE((*parsed)["none"].is_null());
  EXPECT_TRUE((*parsed)["inf"].is_null());
  ASSERT_EQ((*parsed)["list"].arr().size(), 2u);
  EXPECT_EQ((*parsed)["list"].arr()[1].str(), "b\tc");
}

TEST(Options, NumbersListsAndCpuLists) {
  EXPECT_EQ(parse_size("4096"), 4096u);
  EXPECT_EQ(parse_size("4k"), 4096u);
  EXPECT_EQ(parse_size("1M"), 1u << 20);
  EXPECT_EQ(parse_size("0x10"), 16u);
  EXPECT_EQ(parse_size("18446744073709551615"), UINT64_MAX);
  // 17179869184g is 2^34 * 2^30 = 2^64: the digits fit, and only the suffix overflows. Unchecked,
  // the product would wrap to 0.
  for (const char* bad : {"", "k", "1.5", "18446744073709551616", "17179869184g", "12kb", "-1"}) {
    EXPECT_FALSE(parse_size(bad).has_value()) << bad;
  }
  EXPECT_EQ(parse_size_list("64,4k,1m"), (std::vector<std::uint64_t>{64, 4096, 1 << 20}));
  EXPECT_FALSE(parse_size_list("64,,1").has_value());
  EXPECT_EQ(parse_cpu_list("0-3,8,10-11"), (std::vector<unsigned>{0, 1, 2, 3, 8, 10, 11}));
  EXPECT_FALSE(parse_cpu_list("3-1").has_value());
  EXPECT_FALSE(parse_cpu_list("1,").has_value());
}

}  // namespace
}  // namespace tavrin_tools
