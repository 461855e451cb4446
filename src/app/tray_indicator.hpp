#pragma once
// The tray status indicator behind tray_status::set: icon, tooltip and the text of the
// menu item `toggle_recording` follow the status. Updates run on the main thread; a caller
// on another thread queues them and goes on, a caller on the main thread runs them at once.
// Overlapping calls always end showing the status asked for last: every main-thread pass
// applies the newest request, not the one that scheduled it.
#include <array>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "murmur_shell/shell.hpp"
#include "tray_status/tray_status.hpp"

namespace murmurline::app {

// What the indicator drives (the shell's tray and menu item; a recorder in tests).
class TraySurface {
 public:
  virtual ~TraySurface() = default;
  virtual std::expected<void, std::string> set_icon(murmur::shell::Image icon) = 0;
  virtual std::expected<void, std::string> set_tooltip(std::string text) = 0;
  virtual std::expected<void, std::string> set_menu_text(std::string text) = 0;
};

// Runs `fn` on the main thread (at once when already there, else queued in order); an error
// when it cannot run.
using MainRunner = std::function<std::expected<void, std::string>(std::function<void()> fn)>;

struct StatusTexts {
  const char* tooltip;
  const char* toggle;
};
StatusTexts status_texts(tray_status::TrayStatus status);

class TrayIndicator {
 public:
  TrayIndicator(std::unique_ptr<TraySurface> surface, std::array<murmur::shell::Image, 3> icons,
                MainRunner run_on_main);
  void set(tray_status::TrayStatus status);
  std::optional<tray_status::TrayStatus> last_status() const;

 private:
  void apply_latest();
  std::unique_ptr<TraySurface> surface_;
  const std::array<murmur::shell::Image, 3> icons_;
  MainRunner run_on_main_;
  mutable std::mutex mutex_;
  std::optional<tray_status::TrayStatus> requested_;
  std::optional<tray_status::TrayStatus> shown_;  // main thread only
};

// Queues for the shell's main thread (murmur::shell::post_to_main) without waiting: a
// command that changes the status on its way (a dictation's stop sets "transcribing", then
// "idle", before it replies) must not wait for a main thread that is busy drawing the window.
MainRunner shell_main_runner();

// Prepares the icons, registers the indicator as managed state of `app` (a second one is
// dropped), routes tray_status::set to it and shows Idle. Error: "decode tray base icon: {}".
std::expected<void, std::string> install_tray_indicator(murmur::shell::App& app,
                                                        std::unique_ptr<TraySurface> surface);

}  // namespace murmurline::app
