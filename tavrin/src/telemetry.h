// Live telemetry: when TAVRIN_TELEMETRY_DIR names a directory, a thread of the library's own
// copies the counters of every NIC of every node in the process, and the flow state each
// keeps towards its peer NICs, into the process's telemetry file (telemetry_file.h) every
// 100 ms. The copy reads what the data path keeps anyway (relaxed loads of the counters, the
// flow-control maps under their read locks): no write and no event loop does anything for it.
//
// The publisher exists while some node of the process is registered: the first registration
// makes the file and starts the thread, the last one to go stops the thread and removes the
// file.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/src/nic.h"
#include "tavrin/src/telemetry_file.h"

namespace tavrin {

inline constexpr std::chrono::milliseconds kTelemetryInterval{100};

// The directory TAVRIN_TELEMETRY_DIR names, read at each call; absent when unset or empty.
std::optional<std::string> telemetry_dir_from_environment();

// The records of `nics` as node `node` of the process: one per NIC, one per peer NIC of each.
void collect_telemetry(std::uint32_t node, const NicList& nics, TelemetryRecords& out);

class TelemetryPublisher {
 public:
  // Makes the file in `dir` and starts the thread, which publishes every `interval`.
  static TelemetryResult<std::shared_ptr<TelemetryPublisher>> start(const std::string& dir,
                                                                   std::chrono::nanoseconds interval);
  TelemetryPublisher(const TelemetryPublisher&) = delete;
  TelemetryPublisher& operator=(const TelemetryPublisher&) = delete;
  // Stops and joins the thread, then removes the file.
  ~TelemetryPublisher();

  // Adds a node's NICs as node `number`, to be published from the next publication on, which
  // comes at once. The NICs must stay alive until `remove`.
  void add(std::uint32_t number, const NicList& nics);
  // Removes a node; returns after any publication reading it has ended.
  void remove(std::uint32_t node);
  // One publication now, on the calling thread.
  void publish_now();

  const std::string& path() const { return file_.path(); }
  pid_t owner() const { return owner_; }

 private:
  struct Node {
    std::uint32_t number;
    NicList nics;
  };
  TelemetryPublisher(TelemetryFile file, std::chrono::nanoseconds interval);
  void run();
  void publish_locked();

  const pid_t owner_;
  const std::chrono::nanoseconds interval_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;           // guarded by mutex_
  bool due_ = false;                // guarded by mutex_: a node came, publish before the period ends
  std::vector<Node> nodes_;         // guarded by mutex_
  TelemetryFile file_;              // guarded by mutex_
  TelemetryRecords scratch_;        // guarded by mutex_
  bool failure_told_ = false;       // guarded by mutex_
  std::thread thread_;
};

// A node's place in its process's telemetry: published while this lives. Empty (nothing is
// published) when TAVRIN_TELEMETRY_DIR is unset or empty, or when the file cannot be made,
// which is then told on standard error.
class TelemetryRegistration {
 public:
  TelemetryRegistration() = default;
  static TelemetryRegistration join(const NicList& nics);
  TelemetryRegistration(TelemetryRegistration&& other) noexcept;
  TelemetryRegistration& operator=(TelemetryRegistration&& other) noexcept;
  TelemetryRegistration(const TelemetryRegistration&) = delete;
  TelemetryRegistration& operator=(const TelemetryRegistration&) = delete;
  ~TelemetryRegistration() { reset(); }

  // Leaves the telemetry now; the last node to leave stops the publisher.
  void reset() noexcept;
  bool active() const { return publisher_ != nullptr; }
  std::uint32_t node() const { return node_; }
  const std::shared_ptr<TelemetryPublisher>& publisher() const { return publisher_; }

 private:
  std::shared_ptr<TelemetryPublisher> publisher_;
  std::uint32_t node_ = 0;
};

}  // namespace tavrin
