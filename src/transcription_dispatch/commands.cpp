/*
 * Carries out the application's model commands: preloading, transcribing a file, inspecting and
 * deleting downloads, and dropping loaded models; each answers with JSON or an error string. A
 * preload first compares the configured model with the name remembered from the last successful
 * one, and only on a difference runs a load on the blocking pool under a time limit. The commands
 * that release loaded models also forget that name, so that the next preload really loads. The
 * download commands map a model id to its directory under the hub cache and work on the disk
 * alone.
 */
#include "transcription_dispatch/commands.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "core/events.hpp"
#include "core/log.hpp"
#include "models/catalogue.hpp"
#include "murmur_base/text.hpp"
#include "onnx/runtime.hpp"
#include "runtime/runtime.hpp"
#include "transcription/onnx_generic.hpp"
#include "transcription/parakeet/loader.hpp"
#include "transcription/preload.hpp"
#include "transcription/settings_access.hpp"
#include "transcription_dispatch/debug_log.hpp"
#include "transcription_dispatch/dispatch.hpp"
#include "transcription_dispatch/engines.hpp"
#include "tray_status/tray_status.hpp"

namespace murmurline::transcription {
namespace fs = std::filesystem;
namespace events = core::events;
namespace {
constexpr const char* kCmdTarget = "murmurline_lib::commands::transcription";
constexpr const char* kOnnxTarget = "murmurline_lib::transcription::onnx_backend";

// Atomic because the limit can be changed while a preload is running on another thread.
std::atomic<std::int64_t> g_preload_limit_ms{kPreloadTimeLimit.count()};
std::mutex g_preload_lock;  // one preload command body at a time
// Separate from g_preload_lock, so reading or clearing the name does not wait for a preload that
// may last until its time limit.
std::mutex g_last_mutex;
// Guarded by g_last_mutex. Empty until a non-hosted model has been preloaded successfully.
std::optional<std::string> g_last_preloaded;

// Uses the steady clock, so changes to the system time cannot distort a duration.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

// Keeps the key in the event with a JSON null when there is no value.
nlohmann::json null_or(const std::optional<std::string>& s) {
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}

// Picks a label and a task for the configured model, then runs the task on the blocking pool and
// waits for it. Hosted models, and ONNX or Qwen3 models without ONNX Runtime, return before
// "model-preload-started" is sent, so they send no finished event either. Once the started event
// is out, success, failure and timeout all reach the finished event.
std::expected<void, std::string> backend_preload(const settings::AppSettings&) {
  log_transcription_debug("🔥 Preloading Whisper model...");
  auto settings = settings_access().load();
  if (!settings) return std::unexpected("Failed to load settings: " + settings.error());
  const std::string model = settings->model;
  std::string label;
  std::function<std::expected<void, std::string>()> task;
  const Backend backend = choose_backend(model);
  if (backend == Backend::Hosted) {
    log_transcription_debug(fmt::format("☁️ Hosted model selected ({}), skipping preload", model));
    return {};
  } else if (backend == Backend::Qwen3) {
    if (!onnx::ort_available()) {
      std::string m = "ONNX Runtime is not available on this system - skipping Qwen3-ASR preload";
      log_transcription_debug(m);
      return std::unexpected(m);
    }
    label = "qwen3-asr";
    // std::function needs a copyable callable, which a captured shared_ptr allows. The capture
    // also keeps the engine alive if the wait below gives up while the task is still running.
    task = [engine = std::shared_ptr(make_engine(model, *settings))] { return engine->preload(); };
  } else if (backend == Backend::Onnx) {
    if (!onnx::ort_available()) {
      std::string m = "ONNX Runtime is not available on this system - skipping ONNX model preload";
      log_transcription_debug(m);
      return std::unexpected(m);
    }
    label = "onnx";
    // The model name is captured by value because the task can outlive this call after a timeout.
    // The Parakeet targets are fetched inside the task, on the pool thread.
    task = [model] { return onnx_preload_task(model, parakeet::parakeet_preload_targets()); };
  } else {
    label = kWhisperPreloadLabel;
    task = [engine = std::shared_ptr(make_engine(model, *settings))] { return engine->preload(); };
  }

  log_transcription_debug(fmt::format("Preloading {} model: {}", label, model));
  const auto start = std::chrono::steady_clock::now();
  events::emit("model-preload-started", {{"backend", label}, {"model", model}});
  // Read once, so the wait and the timeout message use the same value. The message shows whole
  // seconds: 90500 ms reads as 90s.
  const std::chrono::milliseconds limit{g_preload_limit_ms.load()};
  auto handle = runtime::spawn_blocking(std::move(task));
  std::optional<std::string> error;
  // Three layers are unpacked: an empty `done` means the time ran out, an error in *done means the
  // task could not be joined, and an error in **done is the load's own failure.
  if (auto done = handle.join_for(limit)) {
    if (!*done) {
      error = done->error();  // already "Task join error: {}"
    } else if (!**done) {
      error = (*done)->error();
    }
  } else {
    // The task carries on loading on the blocking pool; its result is dropped.
    error = fmt::format("{} preload timed out after {}s", label, limit.count() / 1000);
  }
  // Measured after the wait, so on a timeout this is the time waited, not the time the load needs.
  const std::uint64_t ms = elapsed_ms(start);
  emit_model_preload_status(error ? "failed" : "done", ms, error);
  events::emit("model-preload-finished", {{"backend", label},
                                          {"model", model},
                                          {"duration_ms", ms},
                                          {"ok", !error},
                                          {"error", null_or(error)}});
  if (error) {
    log_transcription_debug(fmt::format("{} preload failed: {}", label, *error));
    return std::unexpected(*error);
  }
  log_transcription_debug(fmt::format("{} preloaded successfully in {}ms", label, ms));
  return {};
}

// Does not throw: a path whose status cannot be read, for example below a forbidden directory,
// counts as absent.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return !ec && fs::exists(st);
}
}  // namespace

// Applies from the next read of the limit; a preload already waiting keeps its old one.
void set_preload_time_limit(std::chrono::milliseconds limit) { g_preload_limit_ms = limit.count(); }

std::optional<std::string> last_preloaded_model() {
  std::lock_guard lock(g_last_mutex);
  return g_last_preloaded;
}
// Makes the next preload_whisper_model go through backend_preload instead of the "already
// preloaded" shortcut.
void clear_last_preloaded_model() {
  std::lock_guard lock(g_last_mutex);
  g_last_preloaded.reset();
}

// Loads the configured model unless it is the one remembered. The lock is held for the whole
// command, so a second request for the same model waits for the first and then takes the shortcut
// instead of loading twice.
std::expected<nlohmann::json, std::string> preload_whisper_model() {
  std::lock_guard preload(g_preload_lock);
  auto settings = settings_access().load();
  if (!settings) return std::unexpected("Failed to load settings: " + settings.error());
  const std::string model = settings->model;
  // An empty optional never equals a string, so the first call always goes on to load.
  if (last_preloaded_model() == model) {
    log_transcription_debug(
        fmt::format("⏭️ Model {} already preloaded - skipping duplicate preload", model));
    // The shortcut reports completion too, with 0 ms and backend "cached", so a listener waiting
    // for the end of a preload is not left hanging. No started event precedes it.
    emit_model_preload_status("done", 0, std::nullopt);
    events::emit("model-preload-finished", {{"backend", "cached"},
                                            {"model", model},
                                            {"duration_ms", 0},
                                            {"ok", true},
                                            {"error", nullptr}});
    return nlohmann::json(nullptr);
  }
  // Returns before the name is recorded, so a repeated request after a failure tries again.
  if (auto r = backend_preload(*settings); !r) return std::unexpected(r.error());
  // For a hosted model nothing was loaded, so it is not remembered and later requests are not
  // reported as "cached".
  if (!model.starts_with("hosted-")) {
    std::lock_guard lock(g_last_mutex);
    g_last_preloaded = model;
  }
  return nlohmann::json(nullptr);
}

// Resolves the path, checks that it exists and hands the file to transcribe_source; the rest is
// logging and telemetry around that call. Failures from path resolution onwards go through `fail`,
// which gives them a common prefix and a telemetry event.
std::expected<nlohmann::json, std::string> transcribe_audio(const std::string& file_path) {
  namespace log = core::log;
  tray_status::set(tray_status::TrayStatus::Transcribing);
  // Lives until the function returns, so the early returns below need no status call of their own.
  tray_status::TrayStatusGuard guard(tray_status::TrayStatus::Idle);

  // A working directory that cannot be read is only logged at this point; it becomes an error
  // further down if the path is relative.
  std::error_code cwd_ec;
  const fs::path cwd = fs::current_path(cwd_ec);
  log::info(kCmdTarget, "=== TRANSCRIBE DEBUG ===");
  log::info(kCmdTarget, "Requested path: {}", file_path);
  log::info(kCmdTarget, "Current dir: {}", cwd_ec ? cwd_ec.message() : "\"" + cwd.string() + "\"");
  log::info(kCmdTarget, "File exists: {}", path_exists(file_path));
  telemetry_hooks().gpu_props();

  // Loads the settings itself because it can be called before they are loaded below. If that
  // fails, the event is left out but the error is still returned. The event carries the error
  // class, not the message, which can contain the file path.
  auto fail = [&](const TranscriptionError& e) -> std::expected<nlohmann::json, std::string> {
    if (auto s = settings_access().load()) {
      telemetry_hooks().track_event("transcription_failed",
                                    {{"model", s->model},
                                     {"gpu_backend", s->execution_provider.value_or("auto")},
                                     {"error_category", error_class(e.kind)}});
    }
    return std::unexpected("Transcription failed: " + e.message);
  };

  fs::path absolute;
  if (file_path.starts_with("/")) {
    absolute = file_path;
  } else {
    if (cwd_ec) return fail(TranscriptionError::file_not_found(cwd_ec.message()));
    // "a.wav" in /tmp becomes /tmp/a.wav. An empty path gives the directory itself, since joining
    // an empty path would add a trailing separator.
    absolute = file_path.empty() ? cwd : cwd / file_path;
  }
  log::info(kCmdTarget, "Resolved absolute path: {}", absolute.string());
  log::info(kCmdTarget, "Final file exists: {}", path_exists(absolute));
  if (!path_exists(absolute))
    return fail(
        TranscriptionError::file_not_found("Audio file not found at: " + absolute.string()));

  auto settings = settings_access().load();
  if (!settings) return fail(TranscriptionError(settings.error()));
  const auto start = std::chrono::steady_clock::now();
  const std::string& model = settings->model;
  // These labels only feed the log line below; transcribe_source is not given them.
  std::string backend = kWhisperBackendLabel, compute = "CPU/CUDA";
  if (model.starts_with("hosted-")) {
    backend = "Hosted (cloud)";
    compute = "cloud API";
  } else if (model == "custom" || models::catalogue_model_needs_ort(model)) {
    backend = "ONNX Runtime";
    compute = onnx::ort_available() ? "CUDA" : "unavailable - ORT not loaded";
  }
  log::info(kCmdTarget, "=== TRANSCRIPTION START === model: {} | backend: {} | compute: {}", model,
            backend, compute);

  auto text = transcribe_source(WavFile{absolute}, false);
  if (!text) {
    log::error(kCmdTarget, "❌ Transcription failed: {}", text.error().message);
    return fail(text.error());
  }
  const std::uint64_t ms = elapsed_ms(start);
  // Whole seconds are cut off, not rounded: 1999 ms is logged as 1s, 999 ms as 999ms.
  if (ms >= 1000)
    log::info(kCmdTarget, "✅ Transcription successful ({}s)", ms / 1000);
  else
    log::info(kCmdTarget, "✅ Transcription successful ({}ms)", ms);

  // Settings are read again after the transcription, so the event reflects changes made while it
  // ran. If they cannot be loaded, the event is skipped and the text is still returned.
  if (auto s = settings_access().load()) {
    auto s2 = settings_access().load();
    bool paste = false, fillers = false;
    if (s2) {
      // True as soon as one of the configured outputs is "paste_at_cursor", whatever its position.
      for (const auto& o : s2->output_to) paste = paste || o == "paste_at_cursor";
      fillers = s2->remove_filler_words;
    }
    telemetry_hooks().track_event("transcription_completed",
                                  {{"model", s->model},
                                   {"transform_used", s->transform_enabled},
                                   {"auth_state", telemetry_auth_state()},
                                   {"gpu_backend", s->execution_provider.value_or("auto")},
                                   {"paste_at_cursor", paste},
                                   {"remove_filler_words", fillers},
                                   {"processing_ms", ms}});
  }
  return nlohmann::json(*text);
}

// Gives nothing for an id the catalogue does not know. check_partial_download answers that with
// false, while the two delete commands report an error.
std::optional<std::string> model_type_dir_name(const std::string& model_id) {
  const auto* d = models::lookup_model_descriptor(model_id);
  if (!d) return std::nullopt;
  return models::hf_repo_dir_name(d->repo_id);
}

// Adds up only files ending in ".partial": a 100-byte x.partial beside a 500-byte y.bin gives 100.
// A directory that cannot be opened gives 0.
std::uint64_t dir_size_recursive(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  // increment(ec) is used because ++ would throw. An error in `ec` ends the walk with the sum so
  // far, while `e2` concerns a single entry, which is merely skipped.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2) || e2) continue;
    const fs::path& p = it->path();
    if (p.extension() != ".partial") continue;  // ".partial" alone has no extension
    const auto size = it->file_size(e2);
    if (e2) continue;
    log_transcription_debug(fmt::format("📦 Partial: {} ({} bytes)", p.string(), size));
    total += size;
  }
  return total;
}

// Creates the directory if needed, so the returned path exists; one that is already there is no
// error.
std::expected<nlohmann::json, std::string> get_models_dir() {
  auto dir = models::hf_hub_cache_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected("Failed to create models directory: " + ec.message());
  return nlohmann::json(dir->string());
}

// Answers true only if the partial files hold at least one byte; an unknown model, an absent
// directory and empty partial files all give false.
std::expected<nlohmann::json, std::string> check_partial_download(const std::string& model_type) {
  auto cache = models::hf_hub_cache_dir();
  if (!cache) return std::unexpected(cache.error());
  auto name = model_type_dir_name(model_type);
  if (!name) return nlohmann::json(false);
  const fs::path dir = *cache / *name;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return nlohmann::json(false);
  const auto sum = dir_size_recursive(dir);
  if (sum > 0) {
    log_transcription_debug(fmt::format("📦 Total partial bytes for {}: {}", model_type, sum));
    return nlohmann::json(true);
  }
  return nlohmann::json(false);
}

// Removes the model's whole directory under the cache. A directory that is already absent counts
// as success, unlike in delete_model.
std::expected<nlohmann::json, std::string> delete_partial_download(const std::string& model_type) {
  log_transcription_debug(fmt::format("🗑️ Deleting partial download for: {}", model_type));
  auto cache = models::hf_hub_cache_dir();
  if (!cache) return std::unexpected(cache.error());
  auto name = model_type_dir_name(model_type);
  if (!name) return std::unexpected("Unknown model type: " + model_type);
  const fs::path dir = *cache / *name;
  std::error_code ec;
  if (fs::exists(dir, ec)) {
    fs::remove_all(dir, ec);
    if (ec) return std::unexpected("Failed to delete partial download: " + ec.message());
    log_transcription_debug(fmt::format("✅ Deleted partial download directory: {}", dir.string()));
  }
  return nlohmann::json(nullptr);
}

// Removes the same directory as delete_partial_download, but an absent one is an error here,
// because the caller asked for an existing model to go.
std::expected<nlohmann::json, std::string> delete_model(const std::string& model_type) {
  log_transcription_debug(fmt::format("🗑️ Deleting model: {}", model_type));
  auto cache = models::hf_hub_cache_dir();
  if (!cache) return std::unexpected(cache.error());
  auto name = model_type_dir_name(model_type);
  if (!name) return std::unexpected("Unknown model type: " + model_type);
  const fs::path dir = *cache / *name;
  log_transcription_debug(fmt::format("📁 Looking for model at: {}", dir.string()));
  std::error_code ec;
  if (!fs::exists(dir, ec))
    return std::unexpected(fmt::format("Model '{}' not found at {}", model_type, dir.string()));
  fs::remove_all(dir, ec);
  if (ec) {
    log_transcription_debug(
        fmt::format("❌ Failed to delete model {}: {}", model_type, ec.message()));
    return std::unexpected("Failed to delete model: " + ec.message());
  }
  log_transcription_debug(
      fmt::format("✅ Successfully deleted model: {} from {}", model_type, dir.string()));
  return nlohmann::json(nullptr);
}

std::expected<nlohmann::json, std::string> clear_whisper_model_cache() {
  log_transcription_debug("🗑️ Clearing Whisper model cache...");
  // The engine is created only to reach release(), which needs no real settings.
  make_engine(kWhisperFamilyId, {})->release();
  // Without this, the next preload of the same model would be reported as "cached" although it had
  // been released.
  clear_last_preloaded_model();
  log_transcription_debug("✅ Whisper model cache cleared");
  return nlohmann::json(nullptr);
}

// The backends keep their loaded models in separate places, so each is emptied by its own call:
// Whisper, the ONNX session slot, the two Parakeet caches and Qwen3. A further cache would need
// its own call here. The remembered name goes too, as it may belong to any of them.
std::expected<nlohmann::json, std::string> unload_model() {
  log_transcription_debug("🗑️ Unloading all model caches (Whisper tensor, ONNX, Qwen3)...");
  make_engine(kWhisperFamilyId, {})->release();
  clear_onnx_session_slot();
  core::log::debug(kOnnxTarget, "ONNX session cache cleared");
  parakeet::tdt_model_cache().clear();
  core::log::debug(kOnnxTarget, "Parakeet TDT cache cleared");
  parakeet::eou_model_cache().clear();
  core::log::debug(kOnnxTarget, "Parakeet EOU cache cleared");
  make_engine(kQwen3FamilyId, {})->release();
  clear_last_preloaded_model();
  log_transcription_debug("✅ All model caches unloaded - next preload will be a cold start");
  return nlohmann::json(nullptr);
}

// The same check that decides in backend_preload whether ONNX and Qwen3 models can be preloaded.
std::expected<nlohmann::json, std::string> check_ort_available() {
  return nlohmann::json(onnx::ort_available());
}

}  // namespace murmurline::transcription
