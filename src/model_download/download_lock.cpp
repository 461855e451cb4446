/*
 * Keeps downloads to one at a time through a process-wide atomic flag, taken by compare-exchange
 * and cleared by the DownloadGuard that holds it. ensure_no_download_in_progress polls for it, by
 * default with the wait kept under g_wait_mutex, and returns the held guard or the error text. The
 * cancel flag is separate: setting it does not free the lock.
 */
#include "model_download/download_lock.hpp"

#include <mutex>
#include <thread>

namespace murmurline::model_download {
namespace {
// A plain flag rather than a mutex: the guard may be dropped on another thread.
std::atomic<bool> g_locked{false};
std::mutex g_wait_mutex;
LockWait g_default_wait;
std::atomic<std::uint64_t> g_refused_tries{0};
}  // namespace

DownloadGuard& DownloadGuard::operator=(DownloadGuard&& o) noexcept {
  if (this != &o) {
    // The lock held so far goes first; overwriting held_ would leave g_locked set for good.
    release();
    held_ = std::exchange(o.held_, false);
  }
  return *this;
}

void DownloadGuard::release() {
  // held_ is cleared along with the test, so a second release cannot free a lock another guard has
  // since taken.
  if (std::exchange(held_, false)) g_locked.store(false, std::memory_order_release);
}

DownloadGuard try_take_download_lock() {
  bool expected = false;
  return DownloadGuard(g_locked.compare_exchange_strong(expected, true, std::memory_order_acquire));
}

LockWait default_lock_wait() {
  std::lock_guard lock(g_wait_mutex);
  return g_default_wait;
}

void set_default_lock_wait(LockWait wait) {
  std::lock_guard lock(g_wait_mutex);
  g_default_wait = wait;
}

std::expected<DownloadGuard, std::string> ensure_no_download_in_progress(LockWait wait) {
  for (int attempt = 0; attempt < wait.attempts; ++attempt) {
    if (auto guard = try_take_download_lock(); guard.held()) return guard;
    ++g_refused_tries;
    std::this_thread::sleep_for(wait.interval);
  }
  return std::unexpected(std::string(kDownloadInProgressError));
}

std::uint64_t refused_lock_tries() { return g_refused_tries.load(); }

std::expected<DownloadGuard, std::string> ensure_no_download_in_progress() {
  return ensure_no_download_in_progress(default_lock_wait());
}

std::atomic<bool>& DownloadCancelFlag::value() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace murmurline::model_download
