// The application's start-up sequence: lock, Ctrl+C hook, providers preload, managed
// state, shell services, set-up hook and dispatcher, configuration, event loop.
#include <malloc.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/instance_lock.hpp"
#include "app/setup.hpp"
#include "app/shutdown.hpp"
#include "app/window.hpp"
#include "app_config/app_config.hpp"
#include "audio/recorder.hpp"
#include "auth/storage.hpp"
#include "core/log.hpp"
#include "model_download/hub.hpp"
#include "settings/settings.hpp"
#include "transcription_dispatch/dispatch.hpp"
#include "vad/threshold_meter.hpp"

namespace murmurline {
namespace {

// The configuration is large; build it on a thread with a generous stack.
app_config::AppContext build_context_on_big_stack() {
  struct Job {
    app_config::AppContext ctx;
    bool ok = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8388608);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    try {
      j->ctx = app_config::build_app_context();
      j->ok = true;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "failed to build the application configuration: %s\n", e.what());
    }
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &job) != 0) {
    std::fputs("failed to start the configuration thread\n", stderr);
    std::abort();
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.ok) std::exit(101);
  return std::move(job.ctx);
}

}  // namespace

[[noreturn]] void run(std::vector<std::string> argv) {
  // The C library gives each thread that allocates an arena of its own, up to eight per core,
  // and each keeps what it once held. Few of our threads allocate much (a dictation's engine
  // threads, the page bridge), so a few arenas serve them without contention and keep the
  // resting program smaller.
  ::mallopt(M_ARENA_MAX, 4);
  app::acquire_instance_lock(argv);
  if (auto failed = app::install_sigint_hook())
    core::log::warn("murmurline_lib",
                    "Failed to install SIGINT handler ({}) - Ctrl+C may orphan the GUI process",
                    *failed);
  app::preload_ort_providers();
  std::fputs(
      "[env] Platform: Linux - ONNX Runtime picks its execution provider automatically when it "
      "creates each "
      "inference session\n",
      stderr);

  auto recorder = std::make_shared<audio::recorder::RecorderState>();
  core::log::debug("murmurline_lib::audio::recorder", "Audio recorder initialized");
  settings::remove_stale_temp_files();
  (void)auth::remove_stale_session_temps();
  settings::warm_up_settings();  // reported by setup, once file logging runs
  transcription::install_transcription();

  murmur::shell::Builder builder;
  builder.manage(recorder);
  builder.manage(std::make_shared<vad::VadState>());
  builder.manage(std::make_shared<settings::SettingsCache>());
  builder.plugin(murmur::shell::plugins::SingleInstance{app::on_second_instance});
  builder.plugin(murmur::shell::plugins::DeepLink{});
  builder.plugin(murmur::shell::plugins::ClipboardManager{});
  builder.plugin(murmur::shell::plugins::GlobalShortcut{app::on_global_shortcut});
  builder.plugin(murmur::shell::plugins::NotificationService{});
  builder.plugin(murmur::shell::plugins::Dialog{});
  builder.plugin(murmur::shell::plugins::Process{});
  builder.plugin(murmur::shell::plugins::Updater{});
  builder.plugin(murmur::shell::plugins::Http{});
  builder.setup(app::setup_app);
  builder.invoke_handler(app::invoke_handler);

  auto ctx = build_context_on_big_stack();
  ctx.config.argv = argv;
  // Test runs only: WebKitWebDriver's "--automation" plus this switch in the environment.
  ctx.config.automation = murmur::shell::automation_requested(argv, "MURMURLINE_ALLOW_AUTOMATION");
  // Window tests download from a local stand-in of the model hub (https, or loopback http).
  if (ctx.config.automation) {
    if (const char* hub = std::getenv("MURMURLINE_TEST_HUB_BASE"); hub && *hub) {
      if (auto set = model_download::set_hub_base(hub); !set)
        core::log::warn("murmurline_lib", "Ignoring MURMURLINE_TEST_HUB_BASE: {}", set.error());
    }
    // ... and can be online against a local stand-in of the maker's service.
    if (const char* service = std::getenv("MURMURLINE_TEST_SERVICE_ORIGIN"); service && *service) {
      if (auto set = app_config::admit_test_service(ctx.config, service); !set)
        core::log::warn("murmurline_lib", "Ignoring MURMURLINE_TEST_SERVICE_ORIGIN: {}",
                        set.error());
    }
  }
  // The pages are one small app that stays open for days: its web process lets go of caches
  // and collects garbage from about 85 MiB on, and harder from 128 MiB.
  ctx.config.web_memory_limit_mib = 256;
  auto built = builder.build(std::move(ctx.config));
  if (!built) murmur::shell::fatal("error while building the application: " + built.error());
  int code = built->run(app::on_run_event);
  std::exit(code);
}

}  // namespace murmurline
