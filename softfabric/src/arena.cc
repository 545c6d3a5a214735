// This process's arena: its mapping outside the shared fabric, its header, the allocator of
// its space (first fit over merged free ranges, freed pages given back by hole punching) and
// the arena controls of the control interface.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "softfabric/src/fabric.h"

namespace sf {

namespace {
constexpr uint64_t kArenaMagic = 0x534641524e413033ull;
}  // namespace

bool arena_map_private(Arena* out, int* fd) {
  *fd = memfd_create("softfabric-arena", MFD_CLOEXEC);
  if (*fd < 0) return false;
  void* m = ftruncate(*fd, static_cast<off_t>(kArenaBytes)) == 0
                ? mmap(nullptr, kArenaBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, *fd, 0)
                : MAP_FAILED;
  if (m == MAP_FAILED) {
    close(*fd);
    *fd = -1;
    return false;
  }
  out->base = static_cast<uint8_t*>(m);
  out->size = kArenaBytes;
  return true;
}

void arena_stamp(const Arena& a, uint32_t pid, uint32_t gen) {
  ArenaHeader* h = a.hdr();
  h->magic = kArenaMagic;
  h->pid = pid;
  h->gen = gen;
}

namespace {
constexpr uint64_t kPage = 4096;
uint64_t page_down(uint64_t x) { return x & ~(kPage - 1); }
uint64_t page_up(uint64_t x) { return (x + kPage - 1) & ~(kPage - 1); }

// First-fit by size over free ranges merged with their neighbours; the range below `bump` is
// handed out, everything above it is free. Invariant: every whole page inside free space is
// a hole in the arena file (reads as zero, costs no memory).
struct Allocator {
  std::mutex mu;
  bool ready = false;                              // guarded by mu
  uint64_t bump = 0;                               // guarded by mu
  uint64_t limit = 0;                              // end of usable space; guarded by mu
  uint64_t in_use = 0;                             // guarded by mu
  std::map<uint64_t, uint64_t> by_off;             // offset -> length; guarded by mu
  std::set<std::pair<uint64_t, uint64_t>> by_len;  // (length, offset); guarded by mu

  void setup_locked(const Arena& a) {
    if (ready) return;
    ready = true;
    bump = page_up(sizeof(ArenaHeader));
    limit = a.size;
  }
  void insert(uint64_t off, uint64_t len) {
    by_off.emplace(off, len);
    by_len.emplace(len, off);
  }
  void erase(std::map<uint64_t, uint64_t>::iterator it) {
    by_len.erase({it->second, it->first});
    by_off.erase(it);
  }
};
Allocator& allocator() {
  static Allocator* a = new Allocator;
  return *a;
}
}  // namespace

uint64_t arena_alloc(size_t bytes) {
  if (bytes == 0) return 0;
  bytes = (bytes + 63) & ~size_t{63};
  Arena& a = my_arena();
  Allocator& al = allocator();
  uint64_t off = 0;
  {
    std::lock_guard<std::mutex> g(al.mu);
    al.setup_locked(a);
    auto it = al.by_len.lower_bound({bytes, 0});
    if (it != al.by_len.end()) {
      auto [have, at] = *it;
      al.erase(al.by_off.find(at));
      if (have > bytes) al.insert(at + bytes, have - bytes);
      off = at;
    } else {
      if (al.bump + bytes > al.limit || al.bump + bytes < al.bump) return 0;
      off = al.bump;
      al.bump += bytes;
    }
    al.in_use += bytes;
  }
  // Whole pages inside the block are holes already; only the partial pages at its ends may
  // hold bytes of earlier blocks.
  const uint64_t end = off + bytes;
  const uint64_t head_end = std::min(end, page_up(off));
  std::memset(a.base + off, 0, head_end - off);
  const uint64_t tail = std::max(page_down(end), head_end);
  std::memset(a.base + tail, 0, end - tail);
  return off;
}

void arena_free(uint64_t off, size_t bytes) {
  if (!off || !bytes) return;
  bytes = (bytes + 63) & ~size_t{63};
  Allocator& al = allocator();
  uint64_t lo = off, hi = off + bytes;
  bool top = false;
  {
    std::lock_guard<std::mutex> g(al.mu);
    al.in_use -= bytes;
    auto next = al.by_off.lower_bound(off);
    if (next != al.by_off.end() && next->first == hi) {
      hi += next->second;
      auto n = next++;
      al.erase(n);
    }
    if (next != al.by_off.begin()) {
      auto prev = std::prev(next);
      if (prev->first + prev->second == lo) {
        lo = prev->first;
        al.erase(prev);
      }
    }
    top = hi == al.bump;
    if (top)
      al.bump = lo;
    else
      al.insert(lo, hi - lo);
  }
  // The pages that became wholly free: those meeting the freed block inside the merged range
  // (which, at the top, extends over everything above the bump).
  const uint64_t p0 = std::max(page_up(lo), page_down(off));
  const uint64_t p1 = std::min(top ? page_up(hi) : page_down(hi), page_up(off + bytes));
  if (p1 > p0) arena_release(p0, p1 - p0);
}


void arena_release(uint64_t off, uint64_t len) {
  const Here& h = here();
  if (fallocate(h.arena_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(off),
                static_cast<off_t>(len)) != 0)
    std::memset(h.arena.base + off, 0, len);  // the pages stay, but read as zero as promised
}

size_t arena_resident_bytes() {
  struct stat sb;
  return fstat(here().arena_fd, &sb) == 0 ? static_cast<size_t>(sb.st_blocks) * 512 : 0;
}

}  // namespace sf

using namespace sf;

SF_EXPORT int sf_query_arena(struct sf_arena_usage* out) {
  if (!out) {
    errno = EINVAL;
    return -1;
  }
  Arena& a = my_arena();
  Allocator& al = allocator();
  std::lock_guard<std::mutex> g(al.mu);
  al.setup_locked(a);
  out->in_use = al.in_use;
  out->resident = arena_resident_bytes();
  out->limit = al.limit - page_up(sizeof(ArenaHeader));
  return 0;
}

SF_EXPORT void sf_set_arena_limit(uint64_t bytes) {
  Arena& a = my_arena();
  Allocator& al = allocator();
  std::lock_guard<std::mutex> g(al.mu);
  al.setup_locked(a);
  const uint64_t room = a.size - page_up(sizeof(ArenaHeader));
  al.limit = page_up(sizeof(ArenaHeader)) + (bytes == 0 || bytes > room ? room : bytes);
}

