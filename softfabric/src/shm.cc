// Shared memory: this process's arena, the registry, peers and registered-page sharing.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "registry.h"

namespace sf {

namespace {
constexpr uint64_t kArenaMagic = 0x534641524e413031ull;
constexpr uint64_t kRegMagic = 0x5346524547303031ull;
constexpr size_t kArenaBytes = 64ull << 20;

struct State {
  std::mutex mu;
  Arena arena;            // set once
  Registry* reg = nullptr;
  uint32_t slot = 0, gen = 0;
  Peer self;
};

State& st() {
  static State* s = new State;
  return *s;
}

void* map_anon(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void init_locked(State& s) {
  if (s.arena.base) return;
  s.reg = static_cast<Registry*>(map_anon(sizeof(Registry)));
  if (!s.reg) std::abort();
  s.reg->magic = kRegMagic;
  s.reg->lock.init();
  s.reg->next_qpn.store(0x100);
  s.reg->next_gen.store(1);
  s.slot = 0;
  s.gen = 1;
  s.reg->procs[0].pid.store(static_cast<uint32_t>(getpid()));
  s.reg->procs[0].gen.store(1);
  auto* base = static_cast<uint8_t*>(map_anon(kArenaBytes));
  if (!base) std::abort();
  auto* h = reinterpret_cast<ArenaHeader*>(base);
  h->magic = kArenaMagic;
  h->pid = static_cast<uint32_t>(getpid());
  h->gen = s.gen;
  h->bump.store((sizeof(ArenaHeader) + 4095) & ~size_t{4095});
  s.self.slot = s.slot;
  s.self.gen = s.gen;
  s.self.self = true;
  s.self.arena.base = base;
  s.self.arena.size = kArenaBytes;
  s.arena = s.self.arena;
}
}  // namespace

Arena& my_arena() {
  State& s = st();
  if (!s.arena.base) {
    std::lock_guard<std::mutex> g(s.mu);
    init_locked(s);
  }
  return s.arena;
}

Registry& registry() {
  my_arena();
  return *st().reg;
}

uint32_t my_slot() {
  my_arena();
  return st().slot;
}

Peer* peer_for(uint32_t slot, uint32_t gen) {
  State& s = st();
  if (slot == s.slot && gen == s.gen) return &s.self;
  return nullptr;
}

bool peer_alive(Peer* p) { return p->self || !p->dead; }

uint8_t* peer_translate(Peer* p, uint64_t addr, uint64_t, bool) {
  if (p->self) return reinterpret_cast<uint8_t*>(addr);
  return nullptr;
}

int registry_add_dct(Qp* q) {
  Registry& r = registry();
  const Port* port = nullptr;
  for (const Port& p : q->ctx->ds->topo->ports)
    if (p.num == q->port) port = &p;
  if (!port) return -1;
  uint32_t dctn = q->qpx.qp_base.qp_num;
  uint32_t h = (dctn * 2654435761u) % kMaxDcts;
  ShmGuard g(r.lock);
  for (uint32_t i = 0; i < kMaxDcts; ++i) {
    uint32_t idx = (h + i) % kMaxDcts;
    RegDct& d = r.dcts[idx];
    if (d.state.load(std::memory_order_relaxed) == 1) continue;
    d.gen.fetch_add(1, std::memory_order_relaxed);
    d.dctn.store(dctn, std::memory_order_relaxed);
    d.proc.store(st().slot, std::memory_order_relaxed);
    d.proc_gen.store(st().gen, std::memory_order_relaxed);
    d.ib.store(port->ib, std::memory_order_relaxed);
    d.lid.store(port->lid, std::memory_order_relaxed);
    d.port_state.store(static_cast<uint32_t>(port->state), std::memory_order_relaxed);
    uint32_t n = 0;
    for (auto& [gi, ge] : port->gids) {
      if (n == kRegGids) break;
      uint64_t a, b;
      std::memcpy(&a, ge.gid.data(), 8);
      std::memcpy(&b, ge.gid.data() + 8, 8);
      d.gids[n][0].store(a, std::memory_order_relaxed);
      d.gids[n][1].store(b, std::memory_order_relaxed);
      ++n;
    }
    d.ngids.store(n, std::memory_order_relaxed);
    d.target_off.store(q->target_off, std::memory_order_relaxed);
    d.state.store(1, std::memory_order_release);
    d.gen.fetch_add(1, std::memory_order_release);
    return static_cast<int>(idx);
  }
  return -1;
}

void registry_remove_dct(int slot) {
  Registry& r = registry();
  ShmGuard g(r.lock);
  RegDct& d = r.dcts[slot];
  d.state.store(2, std::memory_order_release);
  d.gen.fetch_add(1, std::memory_order_release);
}

// Every byte of the range must be mapped, readable and (when asked) writable.
int check_mapped(const void* addr, size_t len, bool write) {
  uint64_t lo = reinterpret_cast<uint64_t>(addr), hi = lo + len;
  if (hi < lo) return EFAULT;
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return EFAULT;
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  std::istringstream in(text);
  std::string line;
  uint64_t need = lo;
  while (std::getline(in, line) && need < hi) {
    unsigned long long a = 0, b = 0;
    char perms[8] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %7s", &a, &b, perms) != 3) continue;
    if (b <= need) continue;
    if (a > need) return EFAULT;
    if (perms[0] != 'r' || (write && perms[1] != 'w')) return EFAULT;
    need = b;
  }
  return need >= hi ? 0 : EFAULT;
}

void share_pages(uint64_t, uint64_t, MrEntry*) {}

}  // namespace sf
