/*
 * Registers itself as the log observer, stores a copy of each record under a mutex and answers
 * queries from snapshots, so a test can check messages logged on other threads.
 */
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"

// Collects log records for the lifetime of the object.
class LogCapture {
 public:
  struct Record {
    murmurline::core::log::Level level;
    std::string target, message;
  };
  LogCapture() {
    murmurline::core::log::set_observer(
        [this](murmurline::core::log::Level l, std::string_view t, std::string_view m) {
          std::lock_guard lock(mutex_);
          records_.push_back({l, std::string(t), std::string(m)});
        });
  }
  // Clears the observer and does not restore an earlier one, so captures must not be nested.
  ~LogCapture() { murmurline::core::log::set_observer(nullptr); }
  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  bool has(const std::string& message) const {
    for (auto& r : records())
      if (r.message == message) return true;
    return false;
  }
  std::size_t count(const std::string& message) const {
    std::size_t n = 0;
    for (auto& r : records()) n += r.message == message;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};
