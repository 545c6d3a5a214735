// The telemetry file: what a process publishes of its NICs for readers outside it, and the
// reading side.
//
// One file per process, "tavrin-<pid>.telemetry" in the directory the process was given:
//
//   offset 0     FileHeader (128 bytes): fixed part, then the sequence and what it covers
//   offset 128   nic_capacity  NicRecord  (200 bytes each)
//   then         peer_capacity PeerRecord (56 bytes each)
//
// Everything after the sequence word is written under it: the count is odd while the writer
// changes records, and a reader keeps a copy only when the count was even and the same before
// and after it. Every word is moved with an atomic access, so a reader never takes half of a
// word either. The fixed part is written before the file gets its name and never changes.
// Only the writer grows the file (the records' capacities and the file's length are under the
// sequence); it never shrinks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "morvane-core/src/error_frame.h"
#include "morvane-core/src/result.h"
#include "tavrin.h"

namespace tavrin {

inline constexpr std::uint64_t kTelemetryMagic = 0x4d454c4554564154;  // "TAVTELEM" in memory order
inline constexpr std::uint32_t kTelemetryVersion = 1;

struct TelemetryFileHeader {
  // Fixed at creation.
  std::uint64_t magic;
  std::uint32_t version;
  std::uint32_t header_bytes;
  std::uint32_t nic_record_bytes;
  std::uint32_t peer_record_bytes;
  std::int64_t pid;
  std::uint64_t process_start;  // the process's start time, in clock ticks after boot
  std::uint64_t interval_ns;    // the publisher's period
  std::uint64_t reserved0[2];
  // Offset 64: the sequence, then what it covers.
  std::uint64_t sequence;
  std::uint64_t published_ns;  // CLOCK_MONOTONIC when the copy of this publication began
  std::uint64_t file_bytes;
  std::uint32_t nic_capacity;
  std::uint32_t peer_capacity;
  std::uint32_t nic_count;
  std::uint32_t peer_count;
  std::uint64_t reserved1[3];
};
static_assert(sizeof(TelemetryFileHeader) == 128 && offsetof(TelemetryFileHeader, sequence) == 64);

// One NIC of one node of the process. `node` numbers the process's nodes from 1 in the order
// they were made.
struct TelemetryNicRecord {
  std::uint32_t node;
  std::uint32_t nic;
  std::uint8_t gid[16];
  char device[64];  // NUL-padded (a verbs device name is shorter)
  std::uint8_t port;
  std::uint8_t gid_index;
  std::uint8_t pad[6];
  tavrin_stats stats;
};
static_assert(sizeof(TelemetryNicRecord) == 200);

// The flow state a NIC keeps towards one peer NIC.
struct TelemetryPeerRecord {
  static constexpr std::uint32_t kHasCredits = 1;
  static constexpr std::uint32_t kHasWindow = 2;
  std::uint32_t node;
  std::uint32_t nic;
  std::uint8_t peer_gid[16];
  std::uint32_t flags;
  std::uint32_t pad;
  std::int64_t credits;     // credits held towards the peer NIC
  std::int64_t window;      // the window's size in bytes
  std::int64_t in_flight;   // bytes admitted and not yet released
};
static_assert(sizeof(TelemetryPeerRecord) == 56);

// "tavrin-<pid>.telemetry", and the pid such a name carries.
std::string telemetry_file_name(pid_t pid);
std::optional<pid_t> telemetry_file_pid(std::string_view name);

struct TelemetryErrorKinds {
  // The directory or file could not be opened, made, sized, mapped or named.
  struct System {
    std::string what;  // "cannot open /dir/tavrin-12.telemetry"
    int error_number;
  };
  struct NotTelemetry {
    std::string path;
  };
  struct WrongVersion {
    std::string path;
    std::uint32_t version;
  };
  // The file's length does not hold what its header describes.
  struct WrongSize {
    std::string path;
    std::uint64_t file_bytes;
    std::uint64_t needed_bytes;
    std::string part;  // "its header", "its records"
  };
  // The writer kept the sequence odd for the whole time the reader tried.
  struct Busy {
    std::string path;
  };
  using Kind = std::variant<System, NotTelemetry, WrongVersion, WrongSize, Busy>;
};

class TelemetryError : public morvane_core::ErrorFrame<TelemetryErrorKinds> {
 public:
  using ErrorFrame::ErrorFrame;
  std::string message() const;
};

template <class T>
using TelemetryResult = morvane_core::Result<T, TelemetryError>;

// The records of one publication.
struct TelemetryRecords {
  std::vector<TelemetryNicRecord> nics;
  std::vector<TelemetryPeerRecord> peers;
};

// The writer's file: made in `dir` as its final content's first state and then named, so a
// reader never finds a half-made file, and removed with its owner. The one owner of the file's
// descriptor and mapping; moves only.
class TelemetryFile {
 public:
  // Makes the file of this process (pid, start time) in `dir`, with room for `nics` and `peers`
  // records; nothing is published yet (sequence 0). The file is made with O_EXCL and
  // O_NOFOLLOW under a temporary name, mode 0600, then renamed into place: no name planted in
  // the directory is followed or written through.
  static TelemetryResult<TelemetryFile> create(const std::string& dir, std::chrono::nanoseconds interval,
                                               std::uint32_t nics = 8, std::uint32_t peers = 32);
  // The same for another process's identity (tests of readers).
  static TelemetryResult<TelemetryFile> create_as(const std::string& dir, pid_t pid, std::uint64_t process_start,
                                                  std::chrono::nanoseconds interval, std::uint32_t nics,
                                                  std::uint32_t peers);

  TelemetryFile(TelemetryFile&& other) noexcept;
  TelemetryFile& operator=(TelemetryFile&& other) noexcept;
  TelemetryFile(const TelemetryFile&) = delete;
  TelemetryFile& operator=(const TelemetryFile&) = delete;
  // Unmaps and removes the file.
  ~TelemetryFile();

  // Writes one publication: grows the file first when the records do not fit. A failure to
  // grow leaves the last publication in place.
  TelemetryResult<void> publish(const TelemetryRecords& records, std::uint64_t published_ns);

  const std::string& path() const { return path_; }
  std::uint64_t publications() const { return publications_; }
  std::size_t size() const { return len_; }

 private:
  TelemetryFile(int dir_fd, int fd, std::string name, std::string path, std::uint8_t* base, std::size_t len);
  TelemetryResult<void> grow(std::uint32_t nics, std::uint32_t peers);
  void release() noexcept;

  int dir_fd_ = -1;
  int fd_ = -1;
  std::string name_;
  std::string path_;
  std::uint8_t* base_ = nullptr;
  std::size_t len_ = 0;
  std::uint32_t nic_capacity_ = 0;
  std::uint32_t peer_capacity_ = 0;
  std::uint64_t publications_ = 0;
};

// What a reader found in one file.
struct TelemetrySnapshot {
  std::int64_t pid = 0;
  std::uint64_t process_start = 0;
  std::uint64_t interval_ns = 0;
  std::uint64_t publication = 0;  // 0: nothing published yet
  std::uint64_t published_ns = 0;
  TelemetryRecords records;
};

// Reads a consistent copy of the file at `path`, retrying while the writer is in a
// publication, for at most `patience`. Refuses a file that is not one, of another version, or
// whose length does not hold its header or its records.
TelemetryResult<TelemetrySnapshot> read_telemetry_file(
    const std::string& path, std::chrono::milliseconds patience = std::chrono::milliseconds(2000));

// Whether the process `pid` that started at `process_start` (clock ticks after boot; 0 for
// unknown) still runs: a process of that pid that started at another time is another one.
bool telemetry_process_alive(pid_t pid, std::uint64_t process_start);

// The start time of process `pid` in clock ticks after boot (/proc/<pid>/stat), if readable.
std::optional<std::uint64_t> process_start_ticks(pid_t pid);

// The telemetry files of a directory, read; those whose process no longer runs are removed
// (with the temporary files such processes left).
struct TelemetryScan {
  struct Entry {
    std::string path;
    pid_t pid;
    std::optional<TelemetrySnapshot> snapshot;
    std::optional<TelemetryError> error;
  };
  std::vector<Entry> files;          // by pid
  std::vector<std::string> removed;  // paths of dead processes' files
  std::optional<TelemetryError> error;  // the directory itself could not be read
};
TelemetryScan scan_telemetry_dir(const std::string& dir, std::optional<pid_t> only = std::nullopt);

}  // namespace tavrin
