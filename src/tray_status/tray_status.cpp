/*
 * Passes status changes to an installable callback and remembers the last one requested. One mutex
 * guards both the callback and the remembered status, and the callback itself runs outside it.
 */
#include "tray_status/tray_status.hpp"

#include <mutex>

#include "core/log.hpp"

namespace murmurline::tray_status {
namespace {
std::mutex g_mutex;
Backend& backend() {
  static auto* b = new Backend();
  return *b;
}
std::optional<TrayStatus> g_last;
}  // namespace

std::string_view name(TrayStatus status) {
  switch (status) {
    case TrayStatus::Idle:
      return "Idle";
    case TrayStatus::Recording:
      return "Recording";
    case TrayStatus::Transcribing:
      return "Transcribing";
  }
  return "Idle";
}

void set(TrayStatus status) {
  Backend b;
  {
    std::lock_guard lock(g_mutex);
    // Recorded even when no backend is installed. install_backend() doesn't replay it, so a late
    // backend has to ask last_requested().
    g_last = status;
    // Copied so that the call below runs without the lock; a backend that calls last_requested()
    // would otherwise deadlock.
    b = backend();
  }
  if (!b) {
    core::log::debug("murmurline_lib::tray_status",
                     "tray_status::set called before install (status={})", name(status));
    return;
  }
  b(status);
}

std::optional<TrayStatus> last_requested() {
  std::lock_guard lock(g_mutex);
  return g_last;
}

void install_backend(Backend b) {
  std::lock_guard lock(g_mutex);
  backend() = std::move(b);
}

// An empty backend puts set() back to recording and logging only.
void uninstall_backend() { install_backend({}); }

}  // namespace murmurline::tray_status
