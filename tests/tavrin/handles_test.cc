// The process-wide handle table: a released entry comes back as late as it can, after every
// entry released before it, and under a new generation.
#include "tavrin/src/handles.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace handles = tavrin::handles;
using handles::detail::index_of;

TEST(HandleTable, ReleasedEntriesComeBackOldestFirst) {
  // Entries other tests released may wait in the free list before these; they come first.
  constexpr std::size_t kReleased = 4;
  std::array<int, kReleased> objects{};
  std::array<std::uint64_t, kReleased> released{};
  for (std::size_t i = 0; i < kReleased; ++i) released[i] = handles::insert(tavrin::kNodeMagic, &objects[i]);
  for (std::size_t i = 0; i < kReleased; ++i) ASSERT_EQ(handles::release(released[i], tavrin::kNodeMagic), &objects[i]);

  // Handles taken until every released entry is in use again, in the order they came back.
  int object = 0;
  std::vector<std::uint64_t> taken;
  std::vector<std::uint32_t> returned;
  while (returned.size() < kReleased && taken.size() < (1u << 20)) {
    const std::uint64_t h = handles::insert(tavrin::kStreamMagic, &object);
    taken.push_back(h);
    for (const std::uint64_t old : released) {
      if (index_of(old) == index_of(h)) {
        returned.push_back(index_of(h));
        EXPECT_EQ(handles::find(old, tavrin::kNodeMagic), nullptr) << "the released handle names its entry again";
        EXPECT_EQ(handles::find(h, tavrin::kStreamMagic), &object);
      }
    }
  }
  for (const std::uint64_t h : taken) EXPECT_EQ(handles::release(h, tavrin::kStreamMagic), &object);

  std::vector<std::uint32_t> in_release_order;
  for (const std::uint64_t old : released) in_release_order.push_back(index_of(old));
  EXPECT_EQ(returned, in_release_order);
}

}  // namespace
