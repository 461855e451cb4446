#pragma once
// The one hard way out: the tray's Quit, a close request on `main` and Ctrl+C end here.
#include <optional>
#include <string>

#include "murmur_shell/shell.hpp"

namespace murmurline::app {

// Filled once by the set-up hook; until then force_exit leaves shortcuts and instance.lock.
void set_shutdown_handle(const murmur::shell::App& app);

// Unregisters the global shortcuts, removes instance.lock, ipc-token and ipc-state.json,
// then _exit(code): no exit handlers, no static destructors, no telemetry flush. Any thread.
[[noreturn]] void force_exit(int code);

void remove_instance_lock();

// SIGINT posts a semaphore; a detached thread waits on it and calls force_exit(130).
// Returns the failure reason when the hook could not be installed.
std::optional<std::string> install_sigint_hook();

}  // namespace murmurline::app
