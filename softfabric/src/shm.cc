// Shared memory: the rendezvous directory, the registry, joining it (a process slot, its lock
// file, the file under its arena), peers (other processes' arenas as mapped here), liveness,
// this process's DC targets and the moving of registered pages onto shared files.
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "softfabric/src/net.h"
#include "softfabric/src/registry.h"

namespace sf {

namespace {
constexpr uint64_t kRegMagic = 0x5346524547303033ull;
// Layout of the shared files: part of every file name, so that builds of another layout
// sharing the directory keep to their own files.
constexpr const char* kLayout = "v6.";
// The owner-dead mark of the liveness mutex answers at once; the lock file is looked at
// again this often in case a robust-list update was lost.
constexpr uint64_t kLivenessPeriodNs = 100000000;
std::atomic<uint64_t> g_liveness_period_ns{kLivenessPeriodNs};

struct LocalExtent {
  uint64_t len;
  uint32_t slot;
};

struct State {
  std::mutex mu;
  Arena arena;  // set once
  Registry* reg = nullptr;
  uint32_t slot = 0, gen = 0;
  std::string dir;  // empty: this process works alone
  int join_error = 0;  // why joining the shared fabric failed (errno)
  int arena_fd = -1;
  Peer self;
  std::atomic<Peer*> peers[kMaxProcs] = {};
  std::mutex share_mu;                      // page moves
  std::map<uint64_t, LocalExtent> extents;  // start -> extent; guarded by share_mu
  uint32_t next_file = 1;                   // guarded by share_mu
  Here here;                                // published in g_here once set
};

State& st() {
  static State* s = new State;
  return *s;
}

void* map_anon(size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

bool private_file_ok(int fd) {
  struct stat sb;
  return fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_uid == getuid() && (sb.st_mode & 077) == 0;
}

// The per-user rendezvous directory, created 0700; empty if it cannot be trusted.
std::string rendezvous_dir() {
  const char* off = std::getenv("SOFTFABRIC_LOCAL_ONLY");
  if (off && *off && std::strcmp(off, "0") != 0) return {};
  std::string dir;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  struct stat sb;
  if (xdg && *xdg && lstat(xdg, &sb) == 0 && S_ISDIR(sb.st_mode) && sb.st_uid == getuid())
    dir = std::string(xdg) + "/softfabric";
  else
    dir = "/dev/shm/softfabric-" + std::to_string(getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  if (lstat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode) || sb.st_uid != getuid() || (sb.st_mode & 077)) {
    std::fprintf(stderr, "softfabric: %s is not a private directory of this user; working in-process only\n",
                 dir.c_str());
    return {};
  }
  return dir;
}

// "<dir>/v5.p<slot>.<gen>." Built by appends: GCC 12 at -O3 reports a false -Wrestrict on
// "p" + std::to_string(...).
std::string proc_prefix(const std::string& dir, uint32_t slot, uint32_t gen) {
  std::string p = dir;
  p += '/';
  p += kLayout;
  p += 'p';
  p += std::to_string(slot);
  p += '.';
  p += std::to_string(gen);
  p += '.';
  return p;
}

std::string proc_file(const std::string& dir, uint32_t slot, uint32_t gen, const char* kind) {
  return proc_prefix(dir, slot, gen) + kind;
}

std::string extent_file(const std::string& dir, uint32_t slot, uint32_t gen, uint32_t id) {
  return proc_prefix(dir, slot, gen) + "x" + std::to_string(id);
}

// Maps `bytes` of the file; `keep_fd` (when given) receives the descriptor instead of closing it.
void* map_file(const std::string& path, size_t bytes, bool create, int* keep_fd = nullptr) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT | O_EXCL : 0), 0600);
  if (fd < 0) return nullptr;
  struct stat sb;
  if (!private_file_ok(fd) || (create && ftruncate(fd, static_cast<off_t>(bytes)) != 0) || fstat(fd, &sb) != 0 ||
      static_cast<uint64_t>(sb.st_size) < bytes) {
    close(fd);
    return nullptr;
  }
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
  if (keep_fd && p != MAP_FAILED)
    *keep_fd = fd;
  else
    close(fd);
  return p == MAP_FAILED ? nullptr : p;
}

Registry* open_registry(const std::string& dir) {
  std::string path = dir + "/" + kLayout + "registry";
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      struct stat sb;
      if (!private_file_ok(fd) || fstat(fd, &sb) != 0 || static_cast<size_t>(sb.st_size) != sizeof(Registry)) {
        close(fd);
        return nullptr;
      }
      void* p = mmap(nullptr, sizeof(Registry), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      close(fd);
      if (p == MAP_FAILED) return nullptr;
      auto* r = static_cast<Registry*>(p);
      if (__atomic_load_n(&r->magic, __ATOMIC_ACQUIRE) != kRegMagic) {
        munmap(p, sizeof(Registry));
        return nullptr;
      }
      return r;
    }
    // Build a new registry under a private name, then publish it atomically.
    std::string tmp = path + ".new." + std::to_string(getpid());
    auto* r = static_cast<Registry*>(map_file(tmp, sizeof(Registry), true));
    if (!r) return nullptr;
    r->lock.init();
    r->next_qpn.store(0x100);
    r->next_gen.store(1);
    __atomic_store_n(&r->magic, kRegMagic, __ATOMIC_RELEASE);
    int lr = link(tmp.c_str(), path.c_str());
    unlink(tmp.c_str());
    if (lr == 0) return r;
    munmap(r, sizeof(Registry));
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

// A lock file that can be locked belongs to a dead process.
bool lock_file_dead(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return true;
  bool dead = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return dead;
}

void remove_proc_files(const std::string& dir, uint32_t slot, uint32_t gen) {
  const std::string prefix = proc_prefix(dir, slot, gen);
  unlink((prefix + "arena").c_str());
  for (uint32_t i = 1; i < 1u << 16; ++i)
    if (unlink(extent_file(dir, slot, gen, i).c_str()) != 0 && errno == ENOENT && i > 64) break;
  for (uint32_t i = 1; i < 1u << 16; ++i)
    if (unlink((prefix + "c" + std::to_string(i)).c_str()) != 0 && errno == ENOENT && i > 64) break;
  unlink((prefix + "lock").c_str());
}

long futex(std::atomic<uint32_t>* word, int op, uint32_t val) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, val, nullptr, nullptr, 0);
}

// The sf-events thread: holds the process's liveness mutex for the life of the process and
// raises the events other processes leave for this one (they ring the arena's doorbell).
void start_events_thread(State& s) {
  auto locked = std::make_shared<std::atomic<uint32_t>>(0);
  std::thread t([&s, locked] {
    pthread_setname_np(pthread_self(), "sf-events");
    s.reg->procs[s.slot].alive.lock();
    locked->store(1, std::memory_order_release);
    futex(locked.get(), FUTEX_WAKE_PRIVATE, 1);
    std::atomic<uint32_t>& bell = s.arena.hdr()->doorbell;
    for (;;) {
      uint32_t v = bell.load(std::memory_order_acquire);
      raise_remote_events();
      futex(&bell, FUTEX_WAIT, v);
    }
  });
  t.detach();
  while (!locked->load(std::memory_order_acquire)) futex(locked.get(), FUTEX_WAIT_PRIVATE, 0);
}

// The process slots a process may take: all of them, or the first SOFTFABRIC_PROCESS_SLOTS
// (tests fill a small table); 0 when the variable is not a number from 1 to kMaxProcs.
uint32_t process_slots() {
  const char* v = std::getenv("SOFTFABRIC_PROCESS_SLOTS");
  if (!v) return kMaxProcs;
  char* end = nullptr;
  errno = 0;
  const unsigned long n = std::strtoul(v, &end, 10);
  return *v >= '0' && *v <= '9' && *end == '\0' && errno == 0 && n >= 1 && n <= kMaxProcs ? static_cast<uint32_t>(n)
                                                                                           : 0;
}

// Joins the shared fabric: a process slot, its lock file and its arena file. 0, or the errno
// of what failed with `why` saying what (EAGAIN: every process slot is taken by a live process).
int join(State& s, std::string* why) {
  const uint32_t slots = process_slots();
  if (slots == 0) {
    *why = "SOFTFABRIC_PROCESS_SLOTS is not a number from 1 to " + std::to_string(kMaxProcs);
    return EINVAL;
  }
  errno = 0;
  s.reg = open_registry(s.dir);
  if (!s.reg) {
    *why = "its registry cannot be opened";
    return errno ? errno : EIO;
  }
  Registry& r = *s.reg;
  ShmGuard g(r.lock);
  int found = -1;
  // Every dead process found on the way is cleared, not only the first.
  for (uint32_t i = 0; i < slots; ++i) {
    uint32_t pid = r.procs[i].pid.load();
    if (pid == 0) {
      if (found < 0) found = static_cast<int>(i);
    } else {
      uint32_t gen = r.procs[i].gen.load();
      if (lock_file_dead(proc_file(s.dir, i, gen, "lock"))) {
        remove_proc_files(s.dir, i, gen);
        for (auto& d : r.dcts)
          if (d.state.load() == 1 && d.proc.load() == i && d.proc_gen.load() == gen) {
            d.state.store(2);
            d.gen.fetch_add(1);
          }
        r.procs[i].pid.store(0);
        if (found < 0) found = static_cast<int>(i);
      }
    }
  }
  if (found < 0) {
    *why = "all " + std::to_string(slots) + " process slots are taken by live processes of this user";
    return EAGAIN;
  }
  s.slot = static_cast<uint32_t>(found);
  s.gen = r.next_gen.fetch_add(1);
  errno = 0;
  int lfd = open(proc_file(s.dir, s.slot, s.gen, "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lfd < 0 || flock(lfd, LOCK_EX) != 0) {
    *why = "its lock file cannot be made";
    return errno ? errno : EIO;
  }
  // lfd stays open for the life of the process: its lock says we are alive.
  errno = 0;
  auto* base =
      static_cast<uint8_t*>(map_file(proc_file(s.dir, s.slot, s.gen, "arena"), kArenaBytes, true, &s.arena_fd));
  if (!base) {
    *why = "its arena file cannot be made";
    return errno ? errno : EIO;
  }
  s.arena.base = base;
  s.arena.size = kArenaBytes;
  // The generation is published before the liveness mutex is taken: whoever sees the mutex
  // held sees the generation of its holder.
  r.procs[s.slot].gen.store(s.gen);
  r.procs[s.slot].alive.init();
  start_events_thread(s);
  r.procs[s.slot].pid.store(static_cast<uint32_t>(getpid()));
  return 0;
}

void leave_at_exit() {
  State& s = st();
  if (s.dir.empty() || !s.reg) return;
  Registry& r = *s.reg;
  {
    ShmGuard g(r.lock);
    for (auto& d : r.dcts)
      if (d.state.load() == 1 && d.proc.load() == s.slot && d.proc_gen.load() == s.gen) {
        d.state.store(2);
        d.gen.fetch_add(1);
      }
    r.procs[s.slot].pid.store(0);
  }
  remove_proc_files(s.dir, s.slot, s.gen);
}

void init_locked(State& s) {
  if (s.arena.base) return;
  s.dir = rendezvous_dir();
  std::string why;
  if (!s.dir.empty() && (s.join_error = join(s, &why)) != 0) {
    // Working alone would leave every other process unreachable while every call succeeds:
    // the process gets no devices instead (its controls still work, on a private arena).
    std::fprintf(stderr, "softfabric: cannot join the shared fabric in %s: %s; no devices are listed (%s)\n",
                 s.dir.c_str(), why.c_str(), std::strerror(s.join_error));
    s.dir.clear();
    s.reg = nullptr;
    s.arena = Arena{};
  }
  if (s.dir.empty()) {
    s.reg = static_cast<Registry*>(map_anon(sizeof(Registry)));
    if (!s.reg || !arena_map_private(&s.arena, &s.arena_fd)) std::abort();
    s.reg->magic = kRegMagic;
    s.reg->lock.init();
    s.reg->next_qpn.store(0x100);
    s.slot = 0;
    s.gen = 1;
  } else {
    std::atexit(leave_at_exit);
  }
  arena_stamp(s.arena, static_cast<uint32_t>(getpid()), s.gen);
  s.self.slot = s.slot;
  s.self.gen = s.gen;
  s.self.self = true;
  s.self.arena = s.arena;
}
}  // namespace

std::atomic<Here*> g_here{nullptr};

Here& here_init() {
  State& s = st();
  std::lock_guard<std::mutex> g(s.mu);
  if (Here* h = g_here.load(std::memory_order_relaxed)) return *h;
  init_locked(s);
  Here& h = s.here;
  h.arena = s.arena;
  h.arena_fd = s.arena_fd;
  h.reg = s.reg;
  h.self = &s.self;
  h.slot = s.slot;
  h.gen = s.gen;
  h.lock_id = uint64_t{s.gen} << 32 | (s.slot + 1);
  h.shared = !s.dir.empty();
  h.join_error = s.join_error;
  g_here.store(&h, std::memory_order_release);
  if (h.shared && net_on()) net_start();
  return h;
}

Peer* peer_for(uint32_t slot, uint32_t gen) {
  const Here& h = here();
  if (slot == h.slot && gen == h.gen) return h.self;
  State& s = st();
  if (s.dir.empty() || slot >= kMaxProcs) return nullptr;
  Peer* p = s.peers[slot].load(std::memory_order_acquire);
  if (p && p->gen == gen) return p;
  std::lock_guard<std::mutex> g(s.mu);
  p = s.peers[slot].load(std::memory_order_relaxed);
  if (p && p->gen == gen) return p;
  // A peer of an older generation stays mapped (in-flight users may hold it) but is replaced.
  auto* base = static_cast<uint8_t*>(map_file(proc_file(s.dir, slot, gen, "arena"), kArenaBytes, false));
  if (!base) return nullptr;
  auto* np = new Peer;
  np->slot = slot;
  np->gen = gen;
  np->arena.base = base;
  np->arena.size = kArenaBytes;
  np->lock_fd = open(proc_file(s.dir, slot, gen, "lock").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (np->lock_fd < 0) np->dead.store(true);
  np->retired = p;
  s.peers[slot].store(np, std::memory_order_release);
  return np;
}

bool proc_alive(uint32_t slot, uint32_t gen) {
  const Here& h = here();
  if (slot == h.slot && gen == h.gen) return true;
  if (!h.shared || slot >= kMaxProcs) return false;
  RegProc& rp = h.reg->procs[slot];
  // The futex word of a robust mutex: the owner's thread id, and FUTEX_OWNER_DIED once the
  // kernel found the owner dead.
  const int w = __atomic_load_n(&rp.alive.m.__data.__lock, __ATOMIC_ACQUIRE);
  if ((w & FUTEX_TID_MASK) == 0 || (w & FUTEX_OWNER_DIED)) return false;
  return rp.gen.load(std::memory_order_acquire) == gen;
}

bool peer_alive(Peer* p) {
  if (p->self) return true;
  if (p->dead.load(std::memory_order_relaxed)) return false;
  if (!proc_alive(p->slot, p->gen)) {
    p->dead.store(true, std::memory_order_relaxed);
    return false;
  }
  uint64_t now = now_ns();
  uint64_t next = p->next_check_ns.load(std::memory_order_relaxed);
  if (now < next) return true;
  if (!p->next_check_ns.compare_exchange_strong(next, now + g_liveness_period_ns.load(std::memory_order_relaxed)))
    return true;
  if (flock(p->lock_fd, LOCK_EX | LOCK_NB) == 0) {
    flock(p->lock_fd, LOCK_UN);
    p->dead.store(true);
    return false;
  }
  return true;
}

uint8_t* peer_span(Peer* p, uint64_t hva, uint64_t* n) {
  if (p->self) return reinterpret_cast<uint8_t*>(hva);
  ArenaHeader* h = p->arena.hdr();
  uint32_t file = 0;
  uint64_t start = 0, elen = 0;
  for (uint32_t i = 0; i < kExtentSlots; ++i) {
    ExtentEntry& e = h->extents[i];
    uint32_t f = e.file.load(std::memory_order_acquire);
    if (!f) continue;
    uint64_t s0 = e.start.load(std::memory_order_relaxed), l0 = e.len.load(std::memory_order_relaxed);
    if (hva >= s0 && hva - s0 < l0) {
      file = f;
      start = s0;
      elen = l0;
      break;
    }
  }
  if (!file) return nullptr;
  uint8_t* base = nullptr;
  {
    std::lock_guard<std::mutex> g(p->mu);
    for (auto& [id, m] : p->files)
      if (id == file) base = m;
    if (!base) {
      base = static_cast<uint8_t*>(map_file(extent_file(st().dir, p->slot, p->gen, file), elen, false));
      if (!base) return nullptr;
      p->files.emplace_back(file, base);
    }
  }
  *n = std::min<uint64_t>(*n, start + elen - hva);
  return base + (hva - start);
}

bool peer_copy_shared(Peer* p, uint64_t hva, uint8_t* local, uint64_t len, bool to_peer) {
  while (len) {
    uint64_t n = len;
    uint8_t* ptr = peer_span(p, hva, &n);
    if (!ptr) return false;
    if (to_peer)
      std::memcpy(ptr, local, n);
    else
      std::memcpy(local, ptr, n);
    hva += n;
    local += n;
    len -= n;
  }
  return true;
}

void ring_doorbell(ArenaHeader* hdr) {
  hdr->doorbell.fetch_add(1, std::memory_order_release);
  futex(&hdr->doorbell, FUTEX_WAKE, INT32_MAX);
}

namespace {
// A destroy waits this long for the deliveries inside its target; deliveries still inside
// then (their process stopped, or slow) keep the target and its rings, and the destroy returns.
constexpr uint64_t kDrainNs = 100000000;

std::mutex g_target_mu;
uint32_t g_target_next = 0;  // guarded by g_target_mu
// Targets destroyed while a delivery of a live process was inside them, and the freed rings
// that such a target names: both stay reserved until the last of those deliveries ends or its
// process dies, so a late delivery touches nothing that another object has taken.
std::vector<TargetBlock*> g_held;                       // guarded by g_target_mu
std::vector<std::pair<uint64_t, size_t>> g_held_rings;  // offset, bytes; guarded by g_target_mu

// Whether a delivery of a live process is inside the target; waits for that to end until
// `deadline` (0: looks once).
bool pinned(TargetBlock* t, uint64_t deadline) {
  TargetPins& pins = pins_of(my_arena().hdr(), t);
  for (uint32_t lane = 0; lane < kPinLanes; ++lane) {
    for (uint32_t slot = 0; slot < kMaxProcs; ++slot) {
      for (unsigned spins = 0;; ++spins) {
        uint64_t v = pins.by_proc[lane][slot].load(std::memory_order_seq_cst);
        if ((v & 0xffffffffu) == 0 || !proc_alive(slot, static_cast<uint32_t>(v >> 32))) break;
        if (now_ns() >= deadline) return true;
        if (spins < 64)
          std::this_thread::yield();
        else
          std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
  }
  return false;
}

void free_target_locked(TargetBlock* t) {
  Arena& a = my_arena();
  // Drained: a late initiator's count that the release wipes only looks like one of a dead
  // process (its decrement wraps the generation).
  arena_release(a.off(&pins_of(a.hdr(), t)), sizeof(TargetPins));
  t->used = 0;
}

bool named_by_held_locked(uint64_t off) {
  for (TargetBlock* t : g_held)
    if (t->srq_off == off || t->rcq_off == off) return true;
  return false;
}

// Gives back the held targets whose deliveries have ended, then the rings no held target names.
void sweep_locked() {
  if (g_held.empty() && g_held_rings.empty()) return;
  for (auto it = g_held.begin(); it != g_held.end();) {
    if (pinned(*it, 0)) {
      ++it;
    } else {
      free_target_locked(*it);
      it = g_held.erase(it);
    }
  }
  for (auto it = g_held_rings.begin(); it != g_held_rings.end();) {
    if (named_by_held_locked(it->first)) {
      ++it;
    } else {
      arena_free(it->first, it->second);
      it = g_held_rings.erase(it);
    }
  }
}
}  // namespace

TargetBlock* target_alloc(uint64_t* off) {
  Arena& a = my_arena();
  ArenaHeader* h = a.hdr();
  std::lock_guard<std::mutex> g(g_target_mu);
  sweep_locked();
  for (uint32_t i = 0; i < kTargetSlots; ++i) {
    TargetBlock& t = h->targets[(g_target_next + i) % kTargetSlots];
    if (t.used) continue;
    g_target_next = (g_target_next + i + 1) % kTargetSlots;
    t.used = 1;
    t.closed.store(0, std::memory_order_relaxed);
    t.error.store(0, std::memory_order_relaxed);
    t.state.store(IBV_QPS_RESET, std::memory_order_relaxed);
    t.access.store(0, std::memory_order_relaxed);
    t.min_rnr.store(0, std::memory_order_relaxed);
    *off = a.off(&t);
    return &t;
  }
  return nullptr;
}

void target_retire(TargetBlock* t) {
  const bool held = pinned(t, now_ns() + kDrainNs);
  std::lock_guard<std::mutex> g(g_target_mu);
  if (held)
    g_held.push_back(t);
  else
    free_target_locked(t);
}

void ring_free(uint64_t off, size_t bytes) {
  std::lock_guard<std::mutex> g(g_target_mu);
  sweep_locked();
  if (named_by_held_locked(off))
    g_held_rings.emplace_back(off, bytes);
  else
    arena_free(off, bytes);
}

size_t held_targets() {
  std::lock_guard<std::mutex> g(g_target_mu);
  sweep_locked();
  return g_held.size();
}

int registry_add_dct(Qp* q) {
  Registry& r = registry();
  State& s = st();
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
    d.proc.store(s.slot, std::memory_order_relaxed);
    d.proc_gen.store(s.gen, std::memory_order_relaxed);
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

namespace {
struct Vma {
  uint64_t lo, hi;
  char perms[5];
  uint64_t inode;
  std::string path;
};

std::vector<Vma> read_maps() {
  std::vector<Vma> out;
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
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
  while (std::getline(in, line)) {
    Vma v{};
    unsigned long long a, b, off, ino;
    char perms[8] = {}, dev[16] = {};
    int pos = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %15s %llu %n", &a, &b, perms, &off, dev, &ino, &pos) < 6)
      continue;
    v.lo = a;
    v.hi = b;
    std::memcpy(v.perms, perms, 4);
    v.inode = ino;
    if (pos > 0 && static_cast<size_t>(pos) <= line.size()) v.path = line.substr(static_cast<size_t>(pos));
    out.push_back(v);
  }
  return out;
}
}  // namespace

// Every byte of the range must be mapped, readable and (when asked) writable.
int check_mapped(const void* addr, size_t len, bool write) {
  uint64_t lo = reinterpret_cast<uint64_t>(addr), hi = lo + len;
  if (hi < lo) return EFAULT;
  uint64_t need = lo;
  for (const Vma& v : read_maps()) {
    if (need >= hi) break;
    if (v.hi <= need) continue;
    if (v.lo > need) return EFAULT;
    if (v.perms[0] != 'r' || (write && v.perms[1] != 'w')) return EFAULT;
    need = v.hi;
  }
  return need >= hi ? 0 : EFAULT;
}

// The kernel reads one byte of each page for us (faulting it in, as a registration pins it),
// up to IOV_MAX pages per call; where the call is refused the map is read instead.
int check_readable(const void* addr, size_t len) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t a = reinterpret_cast<uint64_t>(addr);
  if (len == 0 || a + len < a || a + len > UINT64_MAX - page) return EFAULT;
  constexpr size_t kBatch = 1024;
  char sink[kBatch];
  iovec pages[kBatch];
  const uint64_t hi = (a + len + page - 1) & ~(page - 1);
  for (uint64_t p = a & ~(page - 1); p < hi;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kBatch, (hi - p) / page));
    for (size_t i = 0; i < n; ++i) pages[i] = iovec{reinterpret_cast<void*>(p + i * page), 1};
    iovec local{sink, n};
    const ssize_t got = process_vm_readv(static_cast<pid_t>(my_pid()), &local, 1, pages, n, 0);
    if (got < 0 && errno != EFAULT) return check_mapped(addr, len, false);
    if (got != static_cast<ssize_t>(n)) return EFAULT;
    p += n * page;
  }
  return 0;
}

// Moves the pages under [addr, addr+len) onto shared files (see the README). Ranges that are not
// private anonymous memory stay where they are; the MR is then reachable in-process only.
void share_pages(uint64_t addr, uint64_t len, MrEntry* e) {
  State& s = st();
  if (s.dir.empty()) return;
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  uint64_t lo = addr & ~(page - 1), hi = (addr + len + page - 1) & ~(page - 1);
  std::lock_guard<std::mutex> g(s.share_mu);
  const std::string mine = proc_prefix(s.dir, s.slot, s.gen) + "x";
  std::vector<Vma> maps = read_maps();
  uint64_t sp;
  asm volatile("mov %%rsp, %0" : "=r"(sp));
  // First pass: is every part either ours already or movable?
  for (const Vma& v : maps) {
    if (v.hi <= lo || v.lo >= hi) continue;
    bool ours = v.path.compare(0, mine.size(), mine) == 0;
    bool anon = v.inode == 0 && (v.path.empty() || v.path == "[heap]");
    if (!ours && !anon) return;
    if (v.perms[3] != 'p' && !ours) return;
    if (sp >= v.lo && sp < v.hi) return;  // never move the stack we run on
  }
  for (const Vma& v : maps) {
    if (v.hi <= lo || v.lo >= hi) continue;
    uint64_t a = std::max(lo, v.lo), b = std::min(hi, v.hi);
    if (v.path.compare(0, mine.size(), mine) == 0) continue;
    // Stale records of pages that were unmapped and mapped again as anonymous memory.
    for (auto it = s.extents.begin(); it != s.extents.end();) {
      if (it->first < b && it->first + it->second.len > a) {
        s.self.arena.hdr()->extents[it->second.slot].file.store(0, std::memory_order_release);
        it = s.extents.erase(it);
      } else {
        ++it;
      }
    }
    uint32_t slot = kExtentSlots;
    ArenaHeader* h = s.self.arena.hdr();
    for (uint32_t i = 0; i < kExtentSlots; ++i)
      if (h->extents[i].file.load(std::memory_order_relaxed) == 0) {
        slot = i;
        break;
      }
    if (slot == kExtentSlots) return;
    uint32_t id = s.next_file++;
    std::string path = extent_file(s.dir, s.slot, s.gen, id);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    bool ok = ftruncate(fd, static_cast<off_t>(b - a)) == 0;
    // The kernel copies the pages (through /proc/self/mem) so that bytes of the page cover
    // outside any host object are read without tripping memory checkers.
    void* tmp = ok ? mmap(nullptr, b - a, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    ok = tmp != MAP_FAILED;
    int mem = ok ? open("/proc/self/mem", O_RDONLY | O_CLOEXEC) : -1;
    ok = ok && mem >= 0;
    for (uint64_t off = 0; ok && off < b - a;) {
      ssize_t n = pread(mem, static_cast<uint8_t*>(tmp) + off, b - a - off, static_cast<off_t>(a + off));
      if (n <= 0)
        ok = false;
      else
        off += static_cast<uint64_t>(n);
    }
    if (mem >= 0) close(mem);
    if (tmp != MAP_FAILED) munmap(tmp, b - a);
    int prot = (v.perms[0] == 'r' ? PROT_READ : 0) | (v.perms[1] == 'w' ? PROT_WRITE : 0) |
               (v.perms[2] == 'x' ? PROT_EXEC : 0);
    if (ok && mmap(reinterpret_cast<void*>(a), b - a, prot, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) ok = false;
    close(fd);
    if (!ok) {
      unlink(path.c_str());
      return;
    }
    h->extents[slot].start.store(a, std::memory_order_relaxed);
    h->extents[slot].len.store(b - a, std::memory_order_relaxed);
    h->extents[slot].file.store(id, std::memory_order_release);
    s.extents[a] = LocalExtent{b - a, slot};
  }
  e->shared.store(1, std::memory_order_relaxed);
}

std::string channel_socket_path(uint32_t slot, uint32_t gen, uint32_t id) {
  const State& s = st();
  if (s.dir.empty()) return {};
  return proc_prefix(s.dir, slot, gen) + "c" + std::to_string(id);
}

}  // namespace sf

using namespace sf;

SF_EXPORT long sf_held_targets(void) { return static_cast<long>(held_targets()); }

SF_EXPORT void sf_set_liveness_fallback(uint64_t usec) {
  g_liveness_period_ns.store(usec == 0 || usec > UINT64_MAX / 1000 ? kLivenessPeriodNs : usec * 1000,
                             std::memory_order_relaxed);
}
