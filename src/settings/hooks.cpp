/*
 * Holds two process-wide sets of callbacks behind one mutex and runs them for the settings
 * commands. The wrappers copy a set under the lock and call the copy after releasing it, so a
 * callback can install new slots without deadlock, and one replaced during a call lives until it
 * returns. Exceptions are swallowed, except that a failed IPC start comes back as error text.
 */
#include "settings/hooks.hpp"

#include <mutex>

namespace murmurline::settings::hooks {
namespace {

std::mutex g_mutex;
Telemetry g_telemetry;
Ipc g_ipc;

Telemetry telemetry() {
  std::lock_guard lock(g_mutex);
  return g_telemetry;
}
Ipc ipc() {
  std::lock_guard lock(g_mutex);
  return g_ipc;
}

}  // namespace

void set_telemetry(Telemetry telemetry) {
  std::lock_guard lock(g_mutex);
  g_telemetry = std::move(telemetry);
}

void set_ipc(Ipc ipc) {
  std::lock_guard lock(g_mutex);
  g_ipc = std::move(ipc);
}

namespace call {

// Telemetry never fails a settings command, whatever its body does.
template <class F>
void quietly(F&& f) {
  try {
    f();
  } catch (...) {
  }
}

bool telemetry_client_set() {
  bool set = false;
  quietly([&] {
    auto f = telemetry().client_set;
    // A throw skips the assignment, so a failing check reads as false.
    set = f && f();
  });
  return set;
}
bool telemetry_opted_out() {
  bool out = false;
  quietly([&] {
    auto f = telemetry().opted_out;
    out = f && f();
  });
  return out;
}
void track_model_changed(const std::string& model) {
  quietly([&] {
    if (auto f = telemetry().track_model_changed) f(model);
  });
}
void track_settings_saved(const AppSettings& settings) {
  quietly([&] {
    if (auto f = telemetry().track_settings_saved) f(settings);
  });
}
void enqueue_telemetry_event(const std::string& name) {
  quietly([&] {
    if (auto f = telemetry().enqueue_event) f(name);
  });
}
void flush_telemetry_queue() {
  quietly([&] {
    if (auto f = telemetry().flush_queue) f();
  });
}
std::expected<void, std::string> start_ipc_server() {
  auto f = ipc().start;
  // Tested first because calling an empty std::function throws, which the handlers below would
  // report as a failed start.
  if (!f) return {};
  try {
    return f();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("ipc: ") + e.what());
  } catch (...) {
    return std::unexpected("ipc: start failed");
  }
}
void stop_ipc_server() {
  quietly([&] {
    if (auto f = ipc().stop) f();
  });
}

}  // namespace call
}  // namespace murmurline::settings::hooks
