#pragma once
// What the settings commands call in other subsystems, as settable slots.
//
// The telemetry and IPC modules install their real bodies at start-up; until then (and in
// tests that do not install anything) every slot is a no-op: the client counts as not
// created, starting the IPC server succeeds and stopping it does nothing. Slots may be
// installed and called from any thread; a call never holds the slot lock.
#include <expected>
#include <functional>
#include <string>

#include "settings/settings.hpp"

namespace murmurline::settings::hooks {

struct Telemetry {
  // Whether the process-wide TelemetryClient slot is filled.
  std::function<bool()> client_set;
  // The environment opt-out (DO_NOT_TRACK, MURMURLINE_NO_TELEMETRY).
  std::function<bool()> opted_out;
  // track_model_changed(new model id); goes through the module's own gate.
  std::function<void(const std::string& model)> track_model_changed;
  // track_settings_saved(resulting record); goes through the module's own gate.
  std::function<void(const AppSettings& settings)> track_settings_saved;
  // enqueue_telemetry_event(name) without properties, no gate; only called when client_set().
  std::function<void(const std::string& name)> enqueue_event;
  // flush_telemetry_queue(client); only called when client_set().
  std::function<void()> flush_queue;
};

struct Ipc {
  // start_ipc_server: success, or its error text.
  std::function<std::expected<void, std::string>()> start;
  // stop_ipc_server
  std::function<void()> stop;
};

void set_telemetry(Telemetry telemetry);
void set_ipc(Ipc ipc);

// Callers in this module (each a no-op while its slot is empty).
namespace call {
bool telemetry_client_set();
bool telemetry_opted_out();
void track_model_changed(const std::string& model);
void track_settings_saved(const AppSettings& settings);
void enqueue_telemetry_event(const std::string& name);
void flush_telemetry_queue();
std::expected<void, std::string> start_ipc_server();
void stop_ipc_server();
}  // namespace call

}  // namespace murmurline::settings::hooks
