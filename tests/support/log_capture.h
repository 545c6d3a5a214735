// Every log record emitted while a CapturedLog lives, from any thread.
//
//   tavrin_test::CapturedLog log;   // before the calls whose records matter
//   ...
//   EXPECT_EQ(log.count("tavrin::pool", "BufferPool: pool full, ..."), 1u);
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane-core/src/log.h"

namespace tavrin_test {

// Only one may live at a time: it replaces the process-wide sink and detaches it when it goes.
class CapturedLog {
 public:
  struct Record {
    morvane_core::log::Level level;
    std::string target;
    std::string message;
  };

  CapturedLog() : state_(std::make_shared<State>()) {
    // The sink holds the records by shared ownership: a record still being emitted on
    // another thread when this object goes finds them alive.
    morvane_core::log::set_sink(
        [state = state_](morvane_core::log::Level level, std::string_view target, std::string_view message) {
          std::lock_guard<std::mutex> lock(state->mutex);
          state->records.push_back(Record{level, std::string(target), std::string(message)});
        });
  }
  ~CapturedLog() { morvane_core::log::set_sink({}); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<Record> records() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->records;
  }
  // Messages of `target` (every target when empty), of `level` when given, in emission order.
  std::vector<std::string> messages(std::string_view target = {},
                                    std::optional<morvane_core::log::Level> level = std::nullopt) const {
    std::vector<std::string> out;
    for (const Record& r : records()) {
      if ((target.empty() || r.target == target) && (!level || r.level == *level)) out.push_back(r.message);
    }
    return out;
  }
  // Messages of `target` (every target when empty) that start with `prefix`.
  std::vector<std::string> messages_with_prefix(std::string_view target, std::string_view prefix) const {
    std::vector<std::string> out;
    for (const Record& r : records()) {
      if ((target.empty() || r.target == target) && std::string_view(r.message).starts_with(prefix)) {
        out.push_back(r.message);
      }
    }
    return out;
  }
  // Number of records of `target` whose message is exactly `message`.
  std::size_t count(std::string_view target, std::string_view message) const {
    std::size_t n = 0;
    for (const Record& r : records())
      if (r.target == target && r.message == message) ++n;
    return n;
  }
  // Number of records of `target` (every target when empty) whose message starts with `prefix`.
  std::size_t count_prefix(std::string_view target, std::string_view prefix) const {
    return messages_with_prefix(target, prefix).size();
  }
  // Number of records of `target` (every target when empty) whose message contains `part`.
  std::size_t count_containing(std::string_view target, std::string_view part) const {
    std::size_t n = 0;
    for (const Record& r : records())
      if ((target.empty() || r.target == target) && r.message.find(part) != std::string::npos) ++n;
    return n;
  }
  // messages(target, level), then every record is dropped.
  std::vector<std::string> take(std::string_view target = {},
                                std::optional<morvane_core::log::Level> level = std::nullopt) {
    std::vector<std::string> out = messages(target, level);
    clear();
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->records.clear();
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<Record> records;  // guarded by mutex
  };
  std::shared_ptr<State> state_;
};

}  // namespace tavrin_test
