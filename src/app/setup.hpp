#pragma once
// Start-up pieces: the providers preload, the set-up hook, the dispatcher's bridge to the
// shell and the run-event callback. `run()` in src/lib.cpp puts them in order.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "murmur_shell/shell.hpp"

namespace murmurline::app {

// Preloads libonnxruntime_providers_shared.so from the directory of ORT_DYLIB_PATH and
// reports on stderr with "[ORT preload]".
void preload_ort_providers();

// The set-up hook: log rotation and file log, tray and its status indicator, `main`'s
// minimum size and close handler, deep-link listener, IPC, telemetry, panic reporter,
// splash and its watchdog.
std::expected<void, std::string> setup_app(murmur::shell::App& app);

// The shell's invoke handler: routes to the command table.
bool invoke_handler(murmur::shell::Invocation& inv);

void on_run_event(murmur::shell::App& app, const murmur::shell::RunEvent& event);

// "Linux (WSL)" when /proc/version mentions microsoft (any case), else "Linux".
std::string detect_os_name(std::optional<std::string> proc_version);
// "NAME VERSION_ID" from os-release, else the kernel release, else "unknown".
std::string detect_os_version(std::optional<std::string> os_release,
                              std::optional<std::string> proc_version);
std::optional<std::string> os_release_value(std::string_view text, std::string_view key);

// "Deep link received: {}" form: the query of every link replaced by "?[redacted]".
std::string redact_deep_link_queries(std::string_view payload);

}  // namespace murmurline::app
