// The exports that belong to no node: the default configuration and the version.
#include <cstdint>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tavrin.h"
#include "tavrin/src/nic_config.h"

namespace {

TEST(DefaultConfigExport, WritesTheRecordTavrinInitUsesForNull) {
  tavrin_config out;
  // The fill makes any byte the export leaves unwritten differ from the expected record in the
  // memcmp below, which compares the whole struct and not field by field.
  std::memset(&out, 0xab, sizeof out);  // reserved bytes included
  ASSERT_EQ(tavrin_default_config(&out), 0);
  const tavrin_config expected = tavrin::default_config();
  EXPECT_EQ(std::memcmp(&out, &expected, sizeof out), 0);
  // The documented values a host relies on, the zero-ruled fields left at 0.
  EXPECT_EQ(out.dci_count, 256u);
  EXPECT_EQ(out.dc_access_key, tavrin::kDefaultDcAccessKey);
  EXPECT_EQ(out.recv_buf_size, 64u);
  EXPECT_EQ(out.credit_grant_batch, 1024u);
  EXPECT_EQ(out.inflight_bytes_max, 0u);
  EXPECT_EQ(out.inflight_bytes_initial, 0u);
  EXPECT_EQ(out.inflight_bytes_min, 0u);
  EXPECT_EQ(out.traffic_class, 0u);
  for (std::uint8_t b : out.reserved0) EXPECT_EQ(b, 0u);
  for (std::uint8_t b : out.reserved3) EXPECT_EQ(b, 0u);
}

TEST(DefaultConfigExport, NullRecordFails) { EXPECT_EQ(tavrin_default_config(nullptr), -1); }

TEST(VersionExport, NumbersAndTextOfThisBuild) {
  // The start value 99 shows whether each number was really written by the call.
  std::uint32_t major = 99, minor = 99, patch = 99;
  const char* text = tavrin_version(&major, &minor, &patch);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(major, static_cast<std::uint32_t>(TAVRIN_VERSION_MAJOR));
  EXPECT_EQ(minor, static_cast<std::uint32_t>(TAVRIN_VERSION_MINOR));
  EXPECT_EQ(patch, static_cast<std::uint32_t>(TAVRIN_VERSION_PATCH));
  // The text is compared with the numbers the call returned, so the two cannot drift apart.
  EXPECT_EQ(std::string(text), fmt::format("{}.{}.{}", major, minor, patch));
  // Two decimal digits each are kept for minor and patch: 1.2.3 would be 10203.
  EXPECT_EQ(TAVRIN_VERSION, TAVRIN_VERSION_MAJOR * 10000 + TAVRIN_VERSION_MINOR * 100 + TAVRIN_VERSION_PATCH);
}

TEST(VersionExport, AnyPartMayBeLeftOut) {
  // With no place to store a number the call must still return its text, and the same one each
  // time.
  EXPECT_STREQ(tavrin_version(nullptr, nullptr, nullptr), tavrin_version(nullptr, nullptr, nullptr));
  std::uint32_t minor = 99;
  // Only the middle pointer is given, so a number stored for the wrong part would show, and the
  // text must still carry all three.
  const char* text = tavrin_version(nullptr, &minor, nullptr);
  EXPECT_EQ(minor, static_cast<std::uint32_t>(TAVRIN_VERSION_MINOR));
  EXPECT_EQ(std::string(text), fmt::format("{}.{}.{}", TAVRIN_VERSION_MAJOR, TAVRIN_VERSION_MINOR,
                                           TAVRIN_VERSION_PATCH));
}

}  // namespace
