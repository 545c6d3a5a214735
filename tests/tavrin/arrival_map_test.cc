// The records of arrived writes awaiting their acknowledgement: several per immediate, taken
// oldest first, and bounded per NIC by its receive slots.
#include "tavrin/src/arrival_map.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

using tavrin::ArrivalMap;

TEST(ArrivalMap, EveryArrivalIsRecordedUntilTaken) {
  ArrivalMap map({8, 8});
  map.record(0x42, 1);
  map.record(0x42, 0);
  map.record(0x42, 1);
  map.record(0x43, 0);
  EXPECT_EQ(map.records(0), 2u);
  EXPECT_EQ(map.records(1), 2u);
  // Oldest first, whichever NIC each came in on.
  EXPECT_EQ(map.take(0x42), std::optional<std::size_t>(1));
  EXPECT_EQ(map.take(0x42), std::optional<std::size_t>(0));
  EXPECT_EQ(map.oldest(0x42), std::optional<std::size_t>(1));
  EXPECT_EQ(map.take(0x42), std::optional<std::size_t>(1));
  EXPECT_EQ(map.take(0x42), std::nullopt);
  EXPECT_FALSE(map.contains(0x42));
  EXPECT_TRUE(map.contains(0x43));
  EXPECT_EQ(map.records(0), 1u);
  EXPECT_EQ(map.records(1), 0u);
  EXPECT_EQ(map.dropped(0) + map.dropped(1), 0u);
}

// A host that never acknowledges: each NIC keeps as many records as it has receive slots,
// its oldest dropped beyond that, counted and recorded; records taken meanwhile leave room.
TEST(ArrivalMap, RecordsBeyondTheReceiveSlotsDropTheOldest) {
  ArrivalMap map({4, 100});
  tavrin_test::CapturedLog log;
  for (std::uint32_t imm = 0; imm < 6; ++imm) map.record(imm, 0);
  map.record(0x99, 1);
  EXPECT_EQ(map.records(0), 4u);
  EXPECT_EQ(map.dropped(0), 2u);
  EXPECT_FALSE(map.contains(0u));
  EXPECT_FALSE(map.contains(1u));
  EXPECT_TRUE(map.contains(2u));
  EXPECT_TRUE(map.contains(0x99u)) << "another NIC's records are not its to drop";
  EXPECT_EQ(log.count("tavrin::event_loop",
                      "tavrin NIC0 dropped the arrival record of immediate 0x1: 4 writes are not acknowledged (2 "
                      "records dropped)"),
            1u)
      << ::testing::PrintToString(log.messages());

  // Taken out of order: the next drop skips it and takes the oldest still there.
  EXPECT_EQ(map.take(3), std::optional<std::size_t>(0));
  map.record(6, 0);
  EXPECT_EQ(map.dropped(0), 2u);
  map.record(7, 0);
  EXPECT_EQ(map.dropped(0), 3u);
  EXPECT_FALSE(map.contains(2u));
  EXPECT_TRUE(map.contains(4u));
}

// Writes into one buffer, acknowledged far apart: the order of arrivals stays bounded while
// every record is taken, however many go through.
TEST(ArrivalMap, ManyArrivalsTakenOneByOneLeaveNothingBehind) {
  ArrivalMap map({16});
  for (int round = 0; round < 10000; ++round) {
    map.record(0x7, 0);
    map.record(static_cast<std::uint32_t>(round), 0);
    ASSERT_EQ(map.take(0x7), std::optional<std::size_t>(0));
    ASSERT_EQ(map.take(static_cast<std::uint32_t>(round)), std::optional<std::size_t>(0));
  }
  EXPECT_EQ(map.records(0), 0u);
  EXPECT_EQ(map.dropped(0), 0u);
}

// A NIC the map was not sized for keeps its records, unbounded.
TEST(ArrivalMap, NicBeyondTheListIsUnbounded) {
  ArrivalMap map;
  for (std::uint32_t imm = 0; imm < 100; ++imm) map.record(imm, 3);
  EXPECT_EQ(map.take(0), std::optional<std::size_t>(3));
  EXPECT_EQ(map.take(99), std::optional<std::size_t>(3));
  EXPECT_EQ(map.records(3), 0u);
}

}  // namespace
