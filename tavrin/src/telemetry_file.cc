/*
 * Keeps one process's telemetry in a shared memory-mapped file and reads such files back from
 * other processes without any lock between them. The two sides meet in the header's sequence word:
 * publishing makes it odd, rewrites the covered header fields and the records, then makes it even,
 * and a reader keeps a copy only if it saw the same even value before and after. A file is built
 * under a temporary name and renamed once its header is complete. The directory scan reads each
 * file found, removes those whose process is gone and returns the rest with a snapshot or an
 * error.
 */
#include "tavrin/src/telemetry_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace tavrin {

namespace {

constexpr std::string_view kPrefix = "tavrin-";
constexpr std::string_view kSuffix = ".telemetry";
// The leading dot keeps a file under construction apart from a finished one: ".tavrin-12.tmp" does
// not match kPrefix, so telemetry_file_pid gives nothing for it.
constexpr std::string_view kTempPrefix = ".tavrin-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kHeaderBytes = sizeof(TelemetryFileHeader);
constexpr std::size_t kNicBytes = sizeof(TelemetryNicRecord);
constexpr std::size_t kPeerBytes = sizeof(TelemetryPeerRecord);
constexpr std::size_t kSequenceOffset = offsetof(TelemetryFileHeader, sequence);

static_assert(kHeaderBytes % 8 == 0 && kNicBytes % 8 == 0 && kPeerBytes % 8 == 0,
              "records are copied as whole words");

// The offset must be a multiple of 8, since atomic_ref needs an aligned word. The base is the
// start of a mapping, which is page aligned.
std::uint64_t* word_at(std::uint8_t* base, std::size_t offset) {
  return reinterpret_cast<std::uint64_t*>(base + offset);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

// The word copies of the sequence's covered part. Each store releases, so a reader that sees
// one of them also sees the odd sequence stored before it; each load acquires, so the
// sequence read after a copy is not read before it.
void store_words(std::uint8_t* base, std::size_t offset, const void* from, std::size_t bytes) {
  const auto* src = static_cast<const std::uint8_t*>(from);
  // Steps by whole words, so `bytes` must be a multiple of 8; with zero bytes `from` is not read,
  // which lets an empty vector's data() be passed.
  for (std::size_t i = 0; i < bytes; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, src + i, 8);
    std::atomic_ref<std::uint64_t>(*word_at(base, offset + i)).store(w, std::memory_order_release);
  }
}

void load_words(const std::uint8_t* base, std::size_t offset, void* to, std::size_t bytes) {
  auto* dst = static_cast<std::uint8_t*>(to);
  auto* b = const_cast<std::uint8_t*>(base);  // atomic_ref needs a non-const object; only loads
  for (std::size_t i = 0; i < bytes; i += 8) {
    const std::uint64_t w = std::atomic_ref<std::uint64_t>(*word_at(b, offset + i)).load(std::memory_order_acquire);
    std::memcpy(dst + i, &w, 8);
  }
}

std::atomic_ref<std::uint64_t> sequence_of(std::uint8_t* base) {
  return std::atomic_ref<std::uint64_t>(*word_at(base, kSequenceOffset));
}

// Header, NIC records and peer records, in that order in the file, rounded up to whole pages. With
// 4096-byte pages, 5000 bytes give (5000 + 4095) / 4096 = 2 pages, so 8192.
std::size_t file_bytes_for(std::uint32_t nics, std::uint32_t peers) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t bytes = kHeaderBytes + nics * kNicBytes + peers * kPeerBytes;
  return (bytes + page - 1) / page * page;
}

std::string temp_name(pid_t pid) { return fmt::format("{}{}{}", kTempPrefix, pid, kTempSuffix); }

// Gives the pid only for a name the formatting functions here could have made:
// "tavrin-12.telemetry" gives 12, while "tavrin-012.telemetry" and "tavrin-12x.telemetry" give
// nothing. The size test comes first, so that at least one character lies between prefix and
// suffix and digits.front() is valid.
std::optional<pid_t> pid_between(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
      name.substr(name.size() - suffix.size()) != suffix) {
    return std::nullopt;
  }
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.front() == '0' && digits.size() > 1) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // from_chars stops at the first character that is no digit, hence the test of `end`. It also
  // accepts a minus sign, so "-5" parses and is refused here for not being positive, as is "0".
  if (ec != std::errc{} || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

// Takes errno as it stands at this call, so it has to run before any clean-up call that could
// overwrite it.
TelemetryError system_error(std::string what) { return TelemetryError{TelemetryError::System{std::move(what), errno}}; }

// A descriptor and a read-only mapping of a file being read.
class ReadMapping {
 public:
  // Takes ownership of the descriptor, which the destructor closes.
  explicit ReadMapping(int fd) : fd_(fd) {}
  ReadMapping(const ReadMapping&) = delete;
  ReadMapping& operator=(const ReadMapping&) = delete;
  ~ReadMapping() {
    unmap();
    if (fd_ >= 0) ::close(fd_);
  }
  // Maps the file's whole current length; false with errno on failure.
  bool map(std::size_t& len) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return false;
    // The old mapping goes before the new one is made, so pointers from an earlier data() are dead
    // after this call, even when it fails.
    unmap();
    len = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero. An empty file counts as mapped, with data() null and size()
    // 0, and the caller must check the length before it reads.
    if (len == 0) return true;
    void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return false;
    base_ = static_cast<std::uint8_t*>(p);
    len_ = len;
    return true;
  }
  const std::uint8_t* data() const { return base_; }
  std::size_t size() const { return len_; }

 private:
  void unmap() {
    if (base_ != nullptr) ::munmap(base_, len_);
    base_ = nullptr;
    len_ = 0;
  }
  int fd_;
  std::uint8_t* base_ = nullptr;
  std::size_t len_ = 0;
};

// Takes over `fd`: the mapping object closes it on every return path. `patience` bounds the
// retries while a writer is active, not the time of a single copy.
TelemetryResult<TelemetrySnapshot> read_open_file(int fd, const std::string& path, std::chrono::milliseconds patience) {
  ReadMapping m(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return morvane_core::fail(system_error(fmt::format("cannot read {}", path)));
  // The open did not look at the kind of file, so a FIFO or a device gets this far and is turned
  // away before it is mapped.
  if (!S_ISREG(st.st_mode)) return morvane_core::fail(TelemetryError{TelemetryError::NotTelemetry{path}});
  std::size_t len = 0;
  if (!m.map(len)) return morvane_core::fail(system_error(fmt::format("cannot map {}", path)));
  if (len < kHeaderBytes) {
    return morvane_core::fail(TelemetryError{TelemetryError::WrongSize{path, len, kHeaderBytes, "its header"}});
  }
  TelemetryFileHeader fixed{};
  // The fields ahead of the sequence are written before the file gets its final name, and publish
  // leaves them alone. They can therefore be read once, outside the retry loop.
  load_words(m.data(), 0, &fixed, kSequenceOffset);
  if (fixed.magic != kTelemetryMagic) return morvane_core::fail(TelemetryError{TelemetryError::NotTelemetry{path}});
  if (fixed.version != kTelemetryVersion) {
    return morvane_core::fail(TelemetryError{TelemetryError::WrongVersion{path, fixed.version}});
  }
  // Records are copied as raw bytes into this build's structs, so a file whose record sizes differ
  // cannot be read even if its version matches.
  if (fixed.header_bytes != kHeaderBytes || fixed.nic_record_bytes != kNicBytes ||
      fixed.peer_record_bytes != kPeerBytes) {
    return morvane_core::fail(TelemetryError{TelemetryError::NotTelemetry{path}});
  }

  TelemetrySnapshot snap;
  snap.pid = fixed.pid;
  snap.process_start = fixed.process_start;
  snap.interval_ns = fixed.interval_ns;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (unsigned attempt = 0;; ++attempt) {
    // The deadline is looked at from the second attempt on, so even a patience of zero gets one
    // full try. Attempts 1 to 63 just yield, as a publication is normally short; later ones sleep
    // 200 microseconds each.
    if (attempt > 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        return morvane_core::fail(TelemetryError{TelemetryError::Busy{path}});
      }
      if (attempt < 64) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    auto* base = const_cast<std::uint8_t*>(m.data());
    const std::uint64_t before = sequence_of(base).load(std::memory_order_acquire);
    // Odd means that a publication is under way.
    if ((before & 1) != 0) continue;
    TelemetryFileHeader h{};
    load_words(m.data(), kSequenceOffset, reinterpret_cast<std::uint8_t*>(&h) + kSequenceOffset,
               kHeaderBytes - kSequenceOffset);
    // The header has to be proved whole before it is judged: fields from two publications could
    // mix a new count with an old capacity and make a sound file look broken.
    if (sequence_of(base).load(std::memory_order_relaxed) != before) continue;
    // A consistent header: its promises must hold.
    const std::uint64_t needed =
        kHeaderBytes + std::uint64_t{h.nic_capacity} * kNicBytes + std::uint64_t{h.peer_capacity} * kPeerBytes;
    // Together with the test of the mapped size below, this keeps the record copies inside the
    // mapping: counts fit their capacities, and both capacities fit the length the header states.
    if (h.nic_count > h.nic_capacity || h.peer_count > h.peer_capacity || needed > h.file_bytes) {
      return morvane_core::fail(TelemetryError{TelemetryError::WrongSize{path, h.file_bytes, needed, "its records"}});
    }
    if (h.file_bytes > m.size()) {
      // The writer grew the file after it was mapped here, or the file lost its end.
      if (!m.map(len)) return morvane_core::fail(system_error(fmt::format("cannot map {}", path)));
      if (h.file_bytes > m.size()) {
        return morvane_core::fail(TelemetryError{TelemetryError::WrongSize{path, m.size(), h.file_bytes, "its header"}});
      }
      // Starts over with a fresh sequence, because the writer may have published again while the
      // file was being mapped anew.
      continue;
    }
    snap.records.nics.resize(h.nic_count);
    snap.records.peers.resize(h.peer_count);
    load_words(m.data(), kHeaderBytes, snap.records.nics.data(), h.nic_count * kNicBytes);
    // Peer records start after the room for all nic_capacity NICs, not after the nic_count in use.
    // With a capacity of 8 and 3 NICs in use, five unused slots are skipped.
    load_words(m.data(), kHeaderBytes + h.nic_capacity * kNicBytes, snap.records.peers.data(),
               h.peer_count * kPeerBytes);
    // A change here means that the records may be mixed from two publications. They are dropped
    // and the next attempt overwrites them.
    if (sequence_of(base).load(std::memory_order_relaxed) != before) continue;
    // The sequence grows by two per publication, so a sequence of 8 is publication 4.
    snap.publication = before / 2;
    snap.published_ns = h.published_ns;
    return snap;
  }
}

}  // namespace

std::string TelemetryError::message() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, System>) {
          return fmt::format("{}: {}", k.what, std::strerror(k.error_number));
        } else if constexpr (std::is_same_v<K, NotTelemetry>) {
          return fmt::format("{} is not a tavrin telemetry file", k.path);
        } else if constexpr (std::is_same_v<K, WrongVersion>) {
          return fmt::format("{} is a telemetry file of format version {}; this reader reads version {}", k.path,
                             k.version, kTelemetryVersion);
        } else if constexpr (std::is_same_v<K, WrongSize>) {
          return fmt::format("{} is {} bytes long: too short for {} ({} bytes)", k.path, k.file_bytes, k.part,
                             k.needed_bytes);
        } else {
          // Taken by every kind not named above. A new kind that has a `path` would compile and be
          // reported as a stuck writer unless it gets a branch of its own.
          return fmt::format("{}: its writer stayed within one publication for the whole wait (a stopped process?)",
                             k.path);
        }
      },
      kind());
}

std::string telemetry_file_name(pid_t pid) { return fmt::format("{}{}{}", kPrefix, pid, kSuffix); }

std::optional<pid_t> telemetry_file_pid(std::string_view name) { return pid_between(name, kPrefix, kSuffix); }

// Reads the start time from /proc, in clock ticks since boot. No value means that it could not be
// learned, which is not proof that the process is gone.
std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const std::size_t close = s.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // For "12 (a) b) S 1 ..." the rest is " S 1 ...", whose first word is field 3. The loop
  // overwrites `field` twenty times and leaves field 22 in it.
  std::istringstream fields(s.substr(close + 1));
  std::string field;
  // Field 3 (the state) comes first; the start time is field 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  std::uint64_t ticks = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
  if (ec != std::errc{} || end != field.data() + field.size()) return std::nullopt;
  return ticks;
}

// Tells a process from a later one that was given the same pid: if the file recorded start 5000
// and /proc now says 7000, the file's process is dead. A `process_start` of 0 means unknown, and
// then any process with this pid counts as alive.
bool telemetry_process_alive(pid_t pid, std::uint64_t process_start) {
  // kill treats zero and negative pids as process groups, so they must not reach it.
  if (pid <= 0) return false;
  if (const auto ticks = process_start_ticks(pid)) return process_start == 0 || *ticks == process_start;
  // Reached when /proc gives no start time. Signal 0 sends nothing and just checks for existence;
  // EPERM means that the process exists but belongs to someone else.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Takes ownership of both descriptors and the mapping. The capacities are not set here; create_as
// fills them in afterwards.
TelemetryFile::TelemetryFile(int dir_fd, int fd, std::string name, std::string path, std::uint8_t* base,
                             std::size_t len)
    : dir_fd_(dir_fd), fd_(fd), name_(std::move(name)), path_(std::move(path)), base_(base), len_(len) {}

// The source is left with no descriptors and no mapping, so its destructor does not unlink the
// file that now belongs to this object, and a publish on it fails with EBADF.
TelemetryFile::TelemetryFile(TelemetryFile&& other) noexcept
    : dir_fd_(std::exchange(other.dir_fd_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      base_(std::exchange(other.base_, nullptr)),
      len_(std::exchange(other.len_, 0)),
      nic_capacity_(other.nic_capacity_),
      peer_capacity_(other.peer_capacity_),
      publications_(other.publications_) {}

TelemetryFile& TelemetryFile::operator=(TelemetryFile&& other) noexcept {
  if (this != &other) {
    // Whatever file this object held is removed from its directory before the other one is taken
    // over.
    release();
    dir_fd_ = std::exchange(other.dir_fd_, -1);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
    base_ = std::exchange(other.base_, nullptr);
    len_ = std::exchange(other.len_, 0);
    nic_capacity_ = other.nic_capacity_;
    peer_capacity_ = other.peer_capacity_;
    publications_ = other.publications_;
  }
  return *this;
}

TelemetryFile::~TelemetryFile() { release(); }

// Removes the file by name, relative to the directory descriptor, which is why that one is closed
// last. The members are reset on the way, so a second call does nothing. Readers that already
// mapped the file keep their view until they unmap it.
void TelemetryFile::release() noexcept {
  if (base_ != nullptr) ::munmap(base_, len_);
  base_ = nullptr;
  len_ = 0;
  if (fd_ >= 0) {
    ::unlinkat(dir_fd_, name_.c_str(), 0);
    ::close(fd_);
  }
  fd_ = -1;
  if (dir_fd_ >= 0) ::close(dir_fd_);
  dir_fd_ = -1;
}

TelemetryResult<TelemetryFile> TelemetryFile::create(const std::string& dir, std::chrono::nanoseconds interval,
                                                     std::uint32_t nics, std::uint32_t peers) {
  const pid_t self = ::getpid();
  // A start time that cannot be read is recorded as 0, which telemetry_process_alive takes as
  // unknown.
  return create_as(dir, self, process_start_ticks(self).value_or(0), interval, nics, peers);
}

TelemetryResult<TelemetryFile> TelemetryFile::create_as(const std::string& dir, pid_t pid, std::uint64_t process_start,
                                                        std::chrono::nanoseconds interval, std::uint32_t nics,
                                                        std::uint32_t peers) {
  // Later steps work relative to this descriptor, so they stay in the same directory even if its
  // path is renamed meanwhile.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return morvane_core::fail(system_error(fmt::format("cannot open the directory {}", dir)));
  const std::string temp = temp_name(pid);
  const std::string temp_path = fmt::format("{}/{}", dir, temp);
  // O_EXCL makes the call fail if the name exists in any form, a symbolic link included, so the
  // file opened is one that this call made.
  constexpr int kCreate = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dir_fd, temp.c_str(), kCreate, 0600);
  if (fd < 0 && errno == EEXIST) {
    // The name carries this pid: left by an earlier process of the same pid. Its entry is
    // removed, whatever it is (a planted link goes, not what it points at), and made anew.
    ::unlinkat(dir_fd, temp.c_str(), 0);
    fd = ::openat(dir_fd, temp.c_str(), kCreate, 0600);
  }
  if (fd < 0) {
    TelemetryError e = system_error(fmt::format("cannot create {}", temp_path));
    ::close(dir_fd);
    return morvane_core::fail(std::move(e));
  }
  // Undoes the steps so far, for failures after the temporary file exists. The error is built
  // first because the clean-up calls can change errno. It does not unmap, so a caller that has a
  // mapping must do that itself.
  auto abandon = [&](std::string what) {
    TelemetryError e = system_error(std::move(what));
    ::unlinkat(dir_fd, temp.c_str(), 0);
    ::close(fd);
    ::close(dir_fd);
    return e;
  };
  // The mode given to openat is cut by the umask: a umask of 0277 would leave 0400. This sets it
  // exactly.
  if (::fchmod(fd, 0600) != 0) return morvane_core::fail(abandon(fmt::format("cannot set the mode of {}", temp_path)));
  const std::size_t len = file_bytes_for(nics, peers);
  // The length must be set before the mapping is used, since touching a mapped page beyond the end
  // of a file raises SIGBUS. The added bytes read as zero.
  if (::ftruncate(fd, static_cast<off_t>(len)) != 0) {
    return morvane_core::fail(abandon(fmt::format("cannot size {} to {} bytes", temp_path, len)));
  }
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return morvane_core::fail(abandon(fmt::format("cannot map {}", temp_path)));
  auto* base = static_cast<std::uint8_t*>(p);

  // The records' room is whatever the rounded length holds.
  const std::size_t room = len - kHeaderBytes - nics * kNicBytes;
  TelemetryFileHeader h{};
  h.magic = kTelemetryMagic;
  h.version = kTelemetryVersion;
  h.header_bytes = kHeaderBytes;
  h.nic_record_bytes = kNicBytes;
  h.peer_record_bytes = kPeerBytes;
  h.pid = pid;
  h.process_start = process_start;
  h.interval_ns = static_cast<std::uint64_t>(interval.count());
  h.file_bytes = len;
  h.nic_capacity = nics;
  // The space gained by rounding up to a page goes to peers, so this capacity can exceed the
  // number asked for but is not below it. The NIC capacity stays exactly as asked, because it
  // fixes where the peer records start.
  h.peer_capacity = static_cast<std::uint32_t>(room / kPeerBytes);
  store_words(base, 0, &h, kHeaderBytes);

  const std::string name = telemetry_file_name(pid);
  // Replaces in one step any file left under this name, so whoever opens the name gets either the
  // old file or one with a complete header.
  if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
    ::munmap(base, len);
    return morvane_core::fail(abandon(fmt::format("cannot name {}/{}", dir, name)));
  }
  // From here the object owns the descriptors, the mapping and the file's name, so `abandon` must
  // no longer be used.
  TelemetryFile file(dir_fd, fd, name, fmt::format("{}/{}", dir, name), base, len);
  file.nic_capacity_ = h.nic_capacity;
  file.peer_capacity_ = h.peer_capacity;
  return file;
}

// Makes room without touching the header, so readers go on with the old length and layout until
// the next publication. If mremap fails, the old mapping and capacities stay in force and the file
// is merely longer than its header says, which readers accept. The mapping may move, so no pointer
// into it may be kept across this call.
TelemetryResult<void> TelemetryFile::grow(std::uint32_t nics, std::uint32_t peers) {
  const std::size_t len = file_bytes_for(nics, peers);
  if (::ftruncate(fd_, static_cast<off_t>(len)) != 0) {
    return morvane_core::fail(system_error(fmt::format("cannot grow {} to {} bytes", path_, len)));
  }
  void* p = ::mremap(base_, len_, len, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) return morvane_core::fail(system_error(fmt::format("cannot map {} anew", path_)));
  base_ = static_cast<std::uint8_t*>(p);
  len_ = len;
  nic_capacity_ = nics;
  peer_capacity_ = static_cast<std::uint32_t>((len - kHeaderBytes - nics * kNicBytes) / kPeerBytes);
  return {};
}

// Callers must take turns, since nothing here locks and two writers would use the same sequence
// numbers.
TelemetryResult<void> TelemetryFile::publish(const TelemetryRecords& records, std::uint64_t published_ns) {
  if (base_ == nullptr) return morvane_core::fail(TelemetryError{TelemetryError::System{"no telemetry file", EBADF}});
  const auto nics = static_cast<std::uint32_t>(records.nics.size());
  const auto peers = static_cast<std::uint32_t>(records.peers.size());
  if (nics > nic_capacity_ || peers > peer_capacity_) {
    // At least doubles a capacity that is too small, so that a slowly rising count does not grow
    // the file each time: with room for 4, 5 NICs give max(5, 8) = 8 and 20 give 20. A capacity
    // that suffices is passed on unchanged.
    const std::uint32_t n = nics > nic_capacity_ ? std::max(nics, 2 * nic_capacity_) : nic_capacity_;
    const std::uint32_t q = peers > peer_capacity_ ? std::max(peers, 2 * peer_capacity_) : peer_capacity_;
    // Must come before the sequence turns odd: a failure then leaves the last publication readable
    // instead of leaving readers to wait for an end that does not come.
    MORVANE_RETURN_IF_ERROR(grow(n, q));
  }
  // With 3 publications done, the sequence goes from 6 to 7 while writing and to 8 at the end.
  const std::uint64_t seq = 2 * publications_;
  sequence_of(base_).store(seq + 1, std::memory_order_relaxed);
  TelemetryFileHeader h{};
  h.sequence = seq + 1;
  h.published_ns = published_ns;
  h.file_bytes = len_;
  h.nic_capacity = nic_capacity_;
  h.peer_capacity = peer_capacity_;
  h.nic_count = nics;
  h.peer_count = peers;
  constexpr std::size_t kCovered = kSequenceOffset + 8;
  // Copies just the part after the sequence. The fields before it, such as the magic and the pid,
  // are not filled in this `h`, and storing them would wipe what create_as wrote.
  store_words(base_, kCovered, reinterpret_cast<const std::uint8_t*>(&h) + kCovered, kHeaderBytes - kCovered);
  store_words(base_, kHeaderBytes, records.nics.data(), nics * kNicBytes);
  store_words(base_, kHeaderBytes + nic_capacity_ * kNicBytes, records.peers.data(), peers * kPeerBytes);
  // The release makes every word stored above visible to a reader that loads this even value with
  // acquire. Nothing between the odd and the even store can return early.
  sequence_of(base_).store(seq + 2, std::memory_order_release);
  ++publications_;
  return {};
}

TelemetryResult<TelemetrySnapshot> read_telemetry_file(const std::string& path, std::chrono::milliseconds patience) {
  // O_NOFOLLOW makes a symbolic link fail with ELOOP, reported below as not being a telemetry
  // file. O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return morvane_core::fail(TelemetryError{TelemetryError::NotTelemetry{path}});
    return morvane_core::fail(system_error(fmt::format("cannot open {}", path)));
  }
  return read_open_file(fd, path, patience);
}

// `only` limits what is listed, not what is cleaned up: files of dead processes are removed
// whatever their pid. A file that cannot be read becomes an entry with its error, while
// `scan.error` is for the directory itself.
TelemetryScan scan_telemetry_dir(const std::string& dir, std::optional<pid_t> only) {
  TelemetryScan scan;
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    scan.error = system_error(fmt::format("cannot open the directory {}", dir));
    return scan;
  }
  // On success the stream owns dir_fd, and closedir closes it. It must stay open through the loop
  // below, which still opens and unlinks relative to dir_fd.
  DIR* d = ::fdopendir(dir_fd);
  if (d == nullptr) {
    scan.error = system_error(fmt::format("cannot read the directory {}", dir));
    ::close(dir_fd);
    return scan;
  }
  // All names are collected first, so that the loop does not remove entries from a directory it is
  // still reading.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  for (const std::string& name : names) {
    if (const auto pid = pid_between(name, kTempPrefix, kTempSuffix)) {
      // A temporary file's header may be incomplete, so no start time is taken from it; it stays
      // as long as any process has its pid.
      if (!telemetry_process_alive(*pid, 0)) ::unlinkat(dir_fd, name.c_str(), 0);
      continue;
    }
    const auto pid = telemetry_file_pid(name);
    if (!pid) continue;
    const std::string path = fmt::format("{}/{}", dir, name);
    std::optional<TelemetrySnapshot> snap;
    std::optional<TelemetryError> error;
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      error = errno == ELOOP ? TelemetryError{TelemetryError::NotTelemetry{path}}
                             : system_error(fmt::format("cannot open {}", path));
    } else if (auto r = read_open_file(fd, path, std::chrono::milliseconds(2000)); r.ok()) {
      snap = std::move(r).value();
    } else {
      error = std::move(r).error();
    }
    // The recorded start time counts only if the header names the same pid as the file name.
    // Otherwise 0 leaves the decision to the pid alone, so an unreadable file is still removed
    // once no process has that pid.
    const std::uint64_t start = snap && snap->pid == *pid ? snap->process_start : 0;
    if (!telemetry_process_alive(*pid, start)) {
      // Listed as removed only if this call did it; another scan may have been faster.
      if (::unlinkat(dir_fd, name.c_str(), 0) == 0) scan.removed.push_back(path);
      continue;
    }
    if (only && *pid != *only) continue;
    scan.files.push_back(TelemetryScan::Entry{path, *pid, std::move(snap), std::move(error)});
  }
  ::closedir(d);
  std::sort(scan.files.begin(), scan.files.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return scan;
}

}  // namespace tavrin
