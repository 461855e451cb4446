#pragma once
// The command-line companion's IPC server: its run directory with `ipc-token` and
// `ipc-state.json`, the once-set configuration, and starting and stopping the loopback
// HTTP server (server.hpp) that serves the API of api.hpp.
//
// Who calls what:
//   start-up (set-up hook):   spawn_ipc_server(make_ipc_transcriber(), version) — once; it
//                             also installs start/stop into the settings hook slots
//   settings commands:        start_ipc_server() when mcp_server_enabled turns on,
//                             stop_ipc_server() when it turns off (through settings/hooks.hpp)
//   force_exit:               remove_ipc_files() (= remove_ipc_token(); remove_ipc_state();)
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "ipc/server.hpp"

namespace murmurline::ipc {

inline constexpr std::uint16_t kIpcPort = 1424;
inline constexpr const char* kTokenFileName = "ipc-token";
inline constexpr const char* kStateFileName = "ipc-state.json";

// Turns the canonical path of a WAV file into its transcript, or an error message.
// Called from many requests at once.
using IpcTranscriber = std::shared_ptr<const server::Transcriber>;

// The transcriber the application installs: transcribe_source() on the file with no
// application (no events, no tray, no lock of its own).
std::expected<std::string, std::string> ipc_transcribe_file(const std::filesystem::path& wav);
IpcTranscriber make_ipc_transcriber();

// Knobs that tests shorten; the defaults are the application's.
struct IpcOptions {
  std::uint16_t port = kIpcPort;  // 0 picks a free port (tests; see ipc_listening_port())
  server::ServerOptions server;
  // How long stop waits for the listener to close, so that a start right after it can bind.
  std::chrono::milliseconds stop_wait{2000};
};
void set_ipc_options(const IpcOptions& options);
IpcOptions ipc_options();

// Puts start_ipc_server / stop_ipc_server into the settings commands' hook slots.
// spawn_ipc_server() does this itself.
void install_settings_hooks();

// Stores the configuration (once per process) and starts the server when the setting
// mcp_server_enabled is on, else writes the state "disabled". Outcome only logged.
void spawn_ipc_server(IpcTranscriber transcriber, std::string version);

// Starts the server unless it runs. Errors: "ipc: not initialized",
// "ipc: failed to write token: {}", "ipc: failed to bind {}: {}",
// "ipc: failed to set non-blocking: {}". Never logs its own errors.
std::expected<void, std::string> start_ipc_server();

// Stops the server if it runs; always ends with no token file and the state "disabled".
void stop_ipc_server();

// "running" or "disabled"; failures only logged.
void write_ipc_state_file(const std::string& state);
void remove_ipc_token();
void remove_ipc_state();
// For force_exit: the token, then the state file.
void remove_ipc_files();

// MURMURLINE_HOME/run | XDG_DATA_HOME/murmurline-cli/run | HOME/.local/share/murmurline-cli/run
// | ${TMPDIR:-/tmp}/murmurline-cli/run. Nothing is created.
std::filesystem::path ipc_runtime_dir();

// The port the running server listens on; 0 when none runs.
std::uint16_t ipc_listening_port();
// Waits until the last server instance has ended (drained); false on time-out. For tests
// and an orderly exit.
bool wait_ipc_server_drained(std::chrono::milliseconds timeout);

}  // namespace murmurline::ipc
