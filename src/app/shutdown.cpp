/*
 * Ends the process after a short cleanup that reads the application through one shared pointer,
 * g_handle. The signal handler only posts a semaphore, and a waiting thread does the real work,
 * because logging and taking locks are not allowed inside a handler. Until the pointer is set, the
 * exit path skips shortcuts and the instance lock but still removes the IPC files.
 */
#include "app/shutdown.hpp"

#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "app/instance_lock.hpp"
#include "core/log.hpp"
#include "ipc/ipc.hpp"

namespace murmurline::app {
namespace {
constexpr const char* kTarget = "murmurline_lib::shutdown";

std::once_flag g_handle_once;
std::atomic<const murmur::shell::App*> g_handle{nullptr};
sem_t g_sigint_sem;

void on_sigint(int) { sem_post(&g_sigint_sem); }

void on_termination_signal() {
  // 130 is the shell convention for an end by SIGINT: 128 + 2.
  core::log::info("murmurline_lib", "SIGINT/SIGTERM received - routing through force_exit");
  force_exit(130);
}
}  // namespace

void set_shutdown_handle(const murmur::shell::App& app) {
  // The first call wins and later ones do nothing. The heap copy is never deleted, so any thread
  // can use it until _exit.
  std::call_once(g_handle_once, [&] { g_handle.store(new murmur::shell::App(app)); });
}

void remove_instance_lock() {
  const murmur::shell::App* app = g_handle.load();
  if (!app) return;
  auto dir = local_data_dir();
  if (!dir) return;
  auto path = *dir / app->config().identifier / "instance.lock";
  // A lock file that is already gone (ENOENT) is the wanted state and is not logged.
  if (::unlink(path.c_str()) == 0) {
    core::log::info(kTarget, "force_exit: removed instance lock {}", path.string());
  } else if (errno != ENOENT) {
    core::log::warn(kTarget, "force_exit: could not remove instance lock {}: {}", path.string(),
                    std::strerror(errno));
  }
}

void force_exit(int code) {
  core::log::info(kTarget, "force_exit({}) - running minimal pre-exit cleanup", code);
  const murmur::shell::App* app = g_handle.load();
  if (!app) {
    core::log::warn(kTarget, "force_exit: AppHandle not installed - skipping shortcut cleanup");
  } else {
    // The wait is limited to 500 ms and a failure is only logged, so shortcuts cannot keep the
    // exit from going on.
    if (auto r = app->unregister_all_shortcuts(std::chrono::milliseconds(500)); r)
      core::log::info(kTarget, "force_exit: global shortcuts unregistered");
    else
      core::log::warn(kTarget, "force_exit: unregister_all failed (proceeding anyway): {}",
                      r.error());
  }
  core::log::info(kTarget, "force_exit({}) - bypassing atexit to avoid CUDA/ORT teardown deadlock",
                  code);
  remove_instance_lock();
  ipc::remove_ipc_files();
  ::_exit(code);
}

// Order matters: semaphore, then waiting thread, then handler, so no signal posts to an
// uninitialised semaphore or one without a waiter.
std::optional<std::string> install_sigint_hook() {
  if (sem_init(&g_sigint_sem, 0, 0) != 0) return std::string(std::strerror(errno));
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  try {
    std::thread([] {
      // sem_wait can return early when a signal interrupts it; the loop waits again.
      while (sem_wait(&g_sigint_sem) != 0) {
      }
      on_termination_signal();
    }).detach();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  if (sigaction(SIGINT, &sa, nullptr) != 0) return std::string(std::strerror(errno));
  return std::nullopt;
}

}  // namespace murmurline::app
