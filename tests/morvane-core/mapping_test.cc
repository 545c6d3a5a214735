// The one owner of memory mappings: what it maps is usable, moves hand it over once, and it
// unmaps exactly when the owner lets go.
#include "morvane-core/src/mapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

namespace {

using morvane_core::Mapping;

// Whether the page holding `p` is mapped in this process.
bool mapped(const void* p) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  unsigned char resident = 0;
  return ::mincore(reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) & ~(page - 1)), 1, &resident) == 0;
}

TEST(Mapping, MapsZeroedWritablePagesAndUnmapsWithItsOwner) {
  std::uint8_t* base = nullptr;
  {
    std::optional<Mapping> m = Mapping::map(3 * 4096);
    ASSERT_TRUE(m.has_value());
    ASSERT_TRUE(*m);
    base = m->data();
    EXPECT_EQ(m->size(), 3u * 4096);
    EXPECT_EQ(base[0], 0);
    EXPECT_EQ(base[3 * 4096 - 1], 0);
    base[0] = 1;
    base[3 * 4096 - 1] = 2;
    EXPECT_TRUE(mapped(base) && mapped(base + 3 * 4096 - 1));
  }
  EXPECT_FALSE(mapped(base));
  EXPECT_FALSE(mapped(base + 3 * 4096 - 1));
}

TEST(Mapping, MovesHandOverTheOneMapping) {
  std::optional<Mapping> m = Mapping::map(4096);
  ASSERT_TRUE(m.has_value());
  std::uint8_t* base = m->data();
  Mapping moved = std::move(*m);
  EXPECT_FALSE(*m);
  EXPECT_EQ(m->data(), nullptr);
  EXPECT_EQ(m->size(), 0u);
  EXPECT_EQ(moved.data(), base);
  m.reset();  // the moved-from owner unmaps nothing
  EXPECT_TRUE(mapped(base));

  // Assigned over, an owner unmaps its own mapping first.
  std::optional<Mapping> other = Mapping::map(4096);
  ASSERT_TRUE(other.has_value());
  std::uint8_t* other_base = other->data();
  moved = std::move(*other);
  EXPECT_FALSE(mapped(base));
  EXPECT_EQ(moved.data(), other_base);
  moved.reset();
  EXPECT_FALSE(moved);
  EXPECT_FALSE(mapped(other_base));
}

TEST(Mapping, RefusedMappingIsAbsentWithTheSystemsReason) {
  errno = 0;
  EXPECT_FALSE(Mapping::map(0).has_value());
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_FALSE(Mapping::map(std::size_t{1} << 62).has_value());
  EXPECT_EQ(errno, ENOMEM);
}

}  // namespace
