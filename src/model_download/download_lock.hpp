#pragma once
// One model download at a time, and the flag that asks the running one to stop.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace murmurline::model_download {

inline constexpr const char* kDownloadInProgressError =
    "A model download is already in progress. Wait for it to finish or cancel it first.";

// Holds the process-wide download lock until destroyed (or released). Movable, and may be
// released on another thread than the one that took it.
class DownloadGuard {
 public:
  DownloadGuard() = default;
  DownloadGuard(DownloadGuard&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  DownloadGuard& operator=(DownloadGuard&& o) noexcept;
  DownloadGuard(const DownloadGuard&) = delete;
  DownloadGuard& operator=(const DownloadGuard&) = delete;
  ~DownloadGuard() { release(); }
  void release();
  bool held() const { return held_; }

 private:
  friend DownloadGuard try_take_download_lock();
  explicit DownloadGuard(bool held) : held_(held) {}
  bool held_ = false;
};

// Takes the lock at once or returns a guard that holds nothing.
DownloadGuard try_take_download_lock();

struct LockWait {
  int attempts = 10;
  std::chrono::milliseconds interval{100};
};
// The wait every download command uses: ten tries 100 ms apart (about one second).
LockWait default_lock_wait();
void set_default_lock_wait(LockWait wait);  // tests shorten it

// Tries `wait.attempts` times, sleeping `wait.interval` after each failure.
std::expected<DownloadGuard, std::string> ensure_no_download_in_progress(LockWait wait);
// Tries that found the lock held, so far: a test counts them instead of timing the wait.
std::uint64_t refused_lock_tries();
std::expected<DownloadGuard, std::string> ensure_no_download_in_progress();

// True asks the running model download to stop. Readers take no lock.
struct DownloadCancelFlag {
  static std::atomic<bool>& value();
  static bool is_set() { return value().load(std::memory_order_relaxed); }
  static void set() { value().store(true); }
  static void clear() { value().store(false); }
};

}  // namespace murmurline::model_download
