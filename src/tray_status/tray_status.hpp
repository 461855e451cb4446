#pragma once
// The tray's status: Idle, Recording, Transcribing. Recorder and transcription code call
// set() from any thread; the desktop layer installs the indicator that draws it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace murmurline::tray_status {

enum class TrayStatus : std::uint8_t { Idle = 0, Recording = 1, Transcribing = 2 };

std::string_view name(TrayStatus status);  // "Idle", "Recording", "Transcribing"

// Shows `status`. Never fails; before an indicator is installed it only logs at debug level.
void set(TrayStatus status);

// The status most recently asked for (nullopt before the first call). For tests and guards.
std::optional<TrayStatus> last_requested();

// Installed by the desktop layer; receives every set() in call order.
using Backend = std::function<void(TrayStatus)>;
void install_backend(Backend backend);
void uninstall_backend();

// Restores `restore` when it goes out of scope, unless dismissed.
class TrayStatusGuard {
 public:
  explicit TrayStatusGuard(TrayStatus restore) : restore_(restore) {}
  ~TrayStatusGuard() {
    if (armed_) set(restore_);
  }
  TrayStatusGuard(const TrayStatusGuard&) = delete;
  TrayStatusGuard& operator=(const TrayStatusGuard&) = delete;
  void dismiss() { armed_ = false; }

 private:
  TrayStatus restore_;
  bool armed_ = true;
};

}  // namespace murmurline::tray_status
