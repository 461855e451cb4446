// The X11 road of the paste keystroke, over libxdo.
#include <expected>
#include <string>
#include <vector>

extern "C" {
#include <xdo.h>
}

#include <fmt/format.h>

#include "commands/lazy_xdo.hpp"
#include "core/log.hpp"

namespace murmurline::commands::output {
namespace {

constexpr const char* kTarget = "murmurline_lib::commands::output";
constexpr useconds_t kKeyDelayUs = 12000;
constexpr Window kFocusedWindow = 0;

std::string input_failed() { return "simulating input failed: (unable to enter key)"; }

// One connection per paste; releases whatever it still holds when closed.
class Connection {
 public:
  Connection() : xdo_(xdo_new(nullptr)) {}
  ~Connection() {
    if (!xdo_) return;
    for (const std::string& key : held_)
      if (xdo_send_keysequence_window_up(xdo_, kFocusedWindow, key.c_str(), kKeyDelayUs) != 0)
        core::log::warn(kTarget, "Could not release held key {}", key);
    xdo_free(xdo_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return xdo_ != nullptr; }

  // Modifiers still down from the hotkey would turn Ctrl+V into e.g. Ctrl+Shift+V, which most
  // programs do not treat as paste.
  void clear_held_modifiers() {
    charcodemap_t* keys = nullptr;
    int n = 0;
    if (xdo_get_active_modifiers(xdo_, &keys, &n) == 0 && n > 0) {
      core::log::debug(kTarget, "Releasing {} held modifier key(s) before pasting", n);
      xdo_clear_active_modifiers(xdo_, kFocusedWindow, keys, n);
    }
    free(keys);
  }

  bool down(const std::string& key) {
    if (xdo_send_keysequence_window_down(xdo_, kFocusedWindow, key.c_str(), kKeyDelayUs) != 0)
      return false;
    held_.push_back(key);
    return true;
  }
  bool tap(const std::string& key) {
    return xdo_send_keysequence_window(xdo_, kFocusedWindow, key.c_str(), kKeyDelayUs) == 0;
  }
  bool up(const std::string& key) {
    if (xdo_send_keysequence_window_up(xdo_, kFocusedWindow, key.c_str(), kKeyDelayUs) != 0)
      return false;
    std::erase(held_, key);
    return true;
  }

 private:
  xdo_t* xdo_;
  std::vector<std::string> held_;
};

}  // namespace

std::expected<void, std::string> paste_x11() {
  Connection conn;
  if (!conn.ok()) {
    // No display to blame when libxdo itself is missing: its name and the loader's reason.
    const std::string missing = xdo_library_error();
    return std::unexpected(fmt::format("no connection could be established: ({})",
                                       missing.empty() ? "no successful connection" : missing));
  }
  conn.clear_held_modifiers();
  if (!conn.down("Control_L") || !conn.tap("v") || !conn.up("Control_L"))
    return std::unexpected(input_failed());
  core::log::info(kTarget, "Paste keystroke simulated (Ctrl+V)");
  return {};
}

}  // namespace murmurline::commands::output
