#include "tavrin/src/telemetry.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "morvane-core/src/log.h"
#include "tavrin/src/debug.h"
#include "tavrin/src/nic_counters.h"

namespace tavrin {

namespace {

constexpr std::string_view kTarget = "tavrin::telemetry";

// The process's publisher, while one runs. Never destroyed: a registration may leave after
// static destruction began.
struct ProcessTelemetry {
  std::mutex mutex;
  std::weak_ptr<TelemetryPublisher> publisher;  // guarded by mutex
  std::uint32_t next_node = 1;                  // guarded by mutex: nodes are numbered in order of making
};

ProcessTelemetry& process_telemetry() {
  static auto* const state = new ProcessTelemetry;
  return *state;
}

std::uint64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// A publisher made by the process this one was forked from: its thread did not come along,
// and its file is the parent's. It is left alone, never released here.
void abandon(std::shared_ptr<TelemetryPublisher> inherited) {
  new std::shared_ptr<TelemetryPublisher>(std::move(inherited));  // NOLINT(cppcoreguidelines-owning-memory)
}

}  // namespace

std::optional<std::string> telemetry_dir_from_environment() {
  const char* dir = std::getenv("TAVRIN_TELEMETRY_DIR");  // NOLINT(concurrency-mt-unsafe)
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return std::string(dir);
}

void collect_telemetry(std::uint32_t node, const NicList& nics, TelemetryRecords& out) {
  for (const NicRef& nic : nics) {
    TelemetryNicRecord r{};
    r.node = node;
    r.nic = static_cast<std::uint32_t>(nic->nic_index());
    std::memcpy(r.gid, nic->gid().data(), sizeof r.gid);
    const std::string& name = nic->device().name();
    std::memcpy(r.device, name.data(), std::min(name.size(), sizeof r.device - 1));
    r.port = nic->device().port();
    r.gid_index = nic->device().gid_index();
    r.stats = stats_of(nic->counters());
    out.nics.push_back(r);
    for (const FlowControl::PeerFlow& f : nic->flow().peer_flows()) {
      TelemetryPeerRecord p{};
      p.node = node;
      p.nic = r.nic;
      std::memcpy(p.peer_gid, f.gid.data(), sizeof p.peer_gid);
      if (f.credits) {
        p.flags |= TelemetryPeerRecord::kHasCredits;
        p.credits = *f.credits;
      }
      if (f.window) {
        p.flags |= TelemetryPeerRecord::kHasWindow;
        p.window = f.window->window;
        p.in_flight = f.window->in_flight;
      }
      out.peers.push_back(p);
    }
  }
}

TelemetryResult<std::shared_ptr<TelemetryPublisher>> TelemetryPublisher::start(const std::string& dir,
                                                                              std::chrono::nanoseconds interval) {
  MORVANE_ASSIGN_OR_RETURN(TelemetryFile file, TelemetryFile::create(dir, interval));
  std::shared_ptr<TelemetryPublisher> p(new TelemetryPublisher(std::move(file), interval));
  p->thread_ = std::thread([raw = p.get()] { raw->run(); });
  (void)pthread_setname_np(p->thread_.native_handle(), "tavrin-telem");
  return p;
}

TelemetryPublisher::TelemetryPublisher(TelemetryFile file, std::chrono::nanoseconds interval)
    : owner_(::getpid()), interval_(interval), file_(std::move(file)) {}

TelemetryPublisher::~TelemetryPublisher() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TelemetryPublisher::add(std::uint32_t number, const NicList& nics) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    nodes_.push_back(Node{number, nics});
    due_ = true;
  }
  wake_.notify_all();
}

void TelemetryPublisher::remove(std::uint32_t node) {
  std::lock_guard<std::mutex> lock(mutex_);
  nodes_.erase(std::remove_if(nodes_.begin(), nodes_.end(), [node](const Node& n) { return n.number == node; }),
               nodes_.end());
}

void TelemetryPublisher::publish_now() {
  std::lock_guard<std::mutex> lock(mutex_);
  publish_locked();
}

void TelemetryPublisher::publish_locked() {
  const std::uint64_t began = monotonic_ns();
  scratch_.nics.clear();
  scratch_.peers.clear();
  for (const Node& n : nodes_) collect_telemetry(n.number, n.nics, scratch_);
  if (auto published = file_.publish(scratch_, began); !published.ok() && !failure_told_) {
    // Told once: the file keeps its last publication, and the next ones try again.
    failure_told_ = true;
    const std::string text = fmt::format("telemetry: {}", published.error().message());
    morvane_core::log::debug(kTarget, "{}", text);
    debug_echo(text);
  }
}

void TelemetryPublisher::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  auto next = std::chrono::steady_clock::now();
  while (!stopping_) {
    try {
      publish_locked();
    } catch (...) {
      // Out of memory for the records: this period goes unpublished.
      morvane_core::log::debug(kTarget, "telemetry: a publication failed");
    }
    const auto now = std::chrono::steady_clock::now();
    next += interval_;
    if (next < now) next = now + interval_;  // late (a stopped process): no burst to catch up
    wake_.wait_until(lock, next, [this] { return stopping_ || due_; });
    due_ = false;
  }
}

TelemetryRegistration TelemetryRegistration::join(const NicList& nics) {
  const std::optional<std::string> dir = telemetry_dir_from_environment();
  if (!dir) return {};
  ProcessTelemetry& process = process_telemetry();
  std::lock_guard<std::mutex> lock(process.mutex);
  std::shared_ptr<TelemetryPublisher> publisher = process.publisher.lock();
  if (publisher && publisher->owner() != ::getpid()) {
    abandon(std::move(publisher));
    publisher.reset();
  }
  if (!publisher) {
    auto started = TelemetryPublisher::start(*dir, kTelemetryInterval);
    if (!started.ok()) {
      // Asked for and not possible: said where the operator looks, and the node runs on.
      const std::string text = fmt::format("telemetry is off: {}", started.error().message());
      morvane_core::log::debug(kTarget, "{}", text);
      debug_echo(text);
      return {};
    }
    publisher = std::move(started).value();
    process.publisher = publisher;
    morvane_core::log::debug(kTarget, "telemetry published in {}", publisher->path());
  }
  TelemetryRegistration r;
  r.node_ = process.next_node++;
  publisher->add(r.node_, nics);
  r.publisher_ = std::move(publisher);
  return r;
}

TelemetryRegistration::TelemetryRegistration(TelemetryRegistration&& other) noexcept
    : publisher_(std::move(other.publisher_)), node_(std::exchange(other.node_, 0)) {}

TelemetryRegistration& TelemetryRegistration::operator=(TelemetryRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    publisher_ = std::move(other.publisher_);
    node_ = std::exchange(other.node_, 0);
  }
  return *this;
}

void TelemetryRegistration::reset() noexcept {
  if (!publisher_) return;
  if (publisher_->owner() != ::getpid()) {
    abandon(std::move(publisher_));
    publisher_.reset();
    return;
  }
  publisher_->remove(node_);
  // Released under the process's lock: the last release removes the file by its name, which
  // a publisher started meanwhile would reuse.
  ProcessTelemetry& process = process_telemetry();
  std::lock_guard<std::mutex> lock(process.mutex);
  publisher_.reset();
}

}  // namespace tavrin
