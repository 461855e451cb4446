/*
 * Loads a speech model into its cache ahead of first use and reports the progress as events. For
 * ONNX models the id picks a kind, the kind picks a cache and a set of log texts, and a detached
 * heartbeat thread repeats "loading" while the task waits for the load lock and loads. Task and
 * heartbeat share a gate, which the task closes before it sends its last event. The Qwen3 path
 * sends no events: it runs a load hook and then a warm-up hook whose failure is only logged.
 */
#include "transcription/preload.hpp"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/events.hpp"
#include "core/log.hpp"
#include "onnx/runtime.hpp"
#include "runtime/runtime.hpp"

namespace murmurline::transcription {
namespace {

constexpr const char* kTarget = "murmurline_lib::transcription::onnx_backend";
constexpr const char* kQwenTarget = "murmurline_lib::transcription::qwen3_asr";

using Clock = std::chrono::steady_clock;

// A start later than now gives 0, since casting a negative count to unsigned would wrap to a huge
// number. Part milliseconds are cut off, so 1999 microseconds count as 1.
std::uint64_t elapsed_ms(Clock::time_point start) {
  auto d = Clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}
double elapsed_s(Clock::time_point start) {
  auto d = Clock::now() - start;
  if (d.count() < 0) return 0;
  return std::chrono::duration<double>(d).count();
}

// Most of these are format strings passed through fmt::runtime, so the compiler does not check
// them. Their placeholders must match the calls in onnx_preload_task: the id for already, seconds
// then milliseconds for the two preloaded texts, seconds then the error for failed. Only skipping
// is printed as plain text.
struct Texts {
  const char* already;
  const char* skipping;
  const char* preloaded;
  const char* preloaded_debug;
  const char* failed;
};
constexpr Texts kTdtTexts{
    "[ONNX] Parakeet TDT v3 already preloaded: {}",
    "[ONNX] TDT v3 cache populated while waiting for load lock - skipping load",
    "[ONNX] Parakeet TDT v3 preloaded in {:.2f}s ({}ms)",
    "[ONNX] Parakeet TDT v3 preloaded successfully in {:.2f}s ({}ms)",
    "[ONNX] Parakeet TDT v3 load FAILED after {:.2f}s: {}"};
constexpr Texts kEouTexts{"[ONNX] Parakeet EOU already preloaded: {}",
                          "[ONNX] EOU cache populated while waiting for load lock - skipping load",
                          "[ONNX] Parakeet EOU 120M preloaded in {:.2f}s ({}ms)",
                          "[ONNX] Parakeet EOU 120M preloaded successfully in {:.2f}s ({}ms)",
                          "[ONNX] Parakeet EOU load FAILED after {:.2f}s: {}"};

// The task's stop and a heartbeat's event exclude each other: a heartbeat that woke just
// before the stop either has its "loading" out before the task goes on to its last event or
// sees the stop, so no "loading" ever follows "done" or "failed".
struct HeartbeatGate {
  std::mutex mutex;
  bool stopped = false;
};

void run_heartbeat_loop(const std::string& model_id, Clock::time_point start, HeartbeatGate& gate,
                        runtime::Receiver<bool>& stop, std::chrono::milliseconds interval) {
  for (;;) {
    // A stop message, or the task's sender gone, ends the thread without another event.
    auto r = stop.recv_timeout(interval);
    // The one case left is a timeout, which means the interval has passed and an event is due.
    if (r || r.error() == runtime::RecvError::Disconnected) return;
    // Held across the emit and not just the check, as otherwise the task could send its last event
    // between the two.
    std::lock_guard lock(gate.mutex);
    if (gate.stopped) return;
    auto ms = elapsed_ms(start);
    core::log::info(kTarget, "[ONNX] Preload heartbeat: {}ms ({})", ms, model_id);
    emit_model_preload_status("loading", ms);
  }
}

// Takes its arguments by value and shares the gate because the thread is detached and can outlive
// the task that started it.
void run_model_preload_heartbeat(std::string model_id, Clock::time_point start,
                                 std::shared_ptr<HeartbeatGate> gate, runtime::Receiver<bool> stop,
                                 std::chrono::milliseconds interval, std::function<void()> ended) {
  run_heartbeat_loop(model_id, start, *gate, stop, interval);
  if (ended) ended();
}

}  // namespace

// The order of the tests decides: "parakeet-eou-v3" is EOU because "eou" is looked for first, and
// a parakeet id without "v3" counts as V2. "whisper" without "onnx" ends up as Custom.
OnnxBackendKind classify_onnx_backend(const std::string& id) {
  auto has = [&](const char* s) { return id.find(s) != std::string::npos; };
  if (has("eou")) return OnnxBackendKind::ParakeetEOU;
  if (has("parakeet")) return has("v3") ? OnnxBackendKind::ParakeetV3 : OnnxBackendKind::ParakeetV2;
  if (has("whisper") && has("onnx")) return OnnxBackendKind::WhisperOnnx;
  return OnnxBackendKind::Custom;
}

const char* onnx_backend_label(OnnxBackendKind kind) {
  switch (kind) {
    case OnnxBackendKind::ParakeetV3:
      return "Parakeet TDT v3 (quillon)";
    case OnnxBackendKind::ParakeetV2:
      return "Parakeet v2 (deprecated)";
    case OnnxBackendKind::ParakeetEOU:
      return "Parakeet EOU 120M (quillon)";
    case OnnxBackendKind::WhisperOnnx:
      return "Whisper ONNX";
    case OnnxBackendKind::Custom:
      break;
  }
  return "Custom ONNX";
}

const char* onnx_backend_kind_name(OnnxBackendKind kind) {
  switch (kind) {
    case OnnxBackendKind::ParakeetV2:
      return "ParakeetV2";
    case OnnxBackendKind::ParakeetV3:
      return "ParakeetV3";
    case OnnxBackendKind::ParakeetEOU:
      return "ParakeetEOU";
    case OnnxBackendKind::WhisperOnnx:
      return "WhisperOnnx";
    case OnnxBackendKind::Custom:
      break;
  }
  return "Custom";
}

void emit_model_preload_status(const std::string& phase, std::uint64_t elapsed,
                               std::optional<std::string> error) {
  nlohmann::json payload;  // key-sorted: elapsed_ms, error, phase
  payload["phase"] = phase;
  payload["elapsed_ms"] = elapsed;
  if (error) payload["error"] = *error;
  // The heartbeat thread calls this too, and an exception leaving a thread's function would end
  // the whole program.
  try {
    core::events::emit("model-preload-status", payload);
  } catch (const std::exception& e) {
    core::log::warn(kTarget, "[ONNX] Failed to emit model-preload-status: {}", e.what());
  }
}

// Success does not mean that the model is resident: a kind without preloading also returns
// success. The returns before the first cache check send no event, so a listener hears only about
// loads that were considered for a cache.
std::expected<void, std::string> onnx_preload_task(const std::string& model_id,
                                                   const PreloadTargets& targets,
                                                   const PreloadOptions& options) {
  if (!onnx::ort_available()) return std::unexpected(kOrtUnavailableForPreload);
  auto kind = classify_onnx_backend(model_id);
  if (kind != OnnxBackendKind::ParakeetV3 && kind != OnnxBackendKind::ParakeetEOU) {
    core::log::info(kTarget, "[ONNX] Preload not implemented for {}, will load on first use",
                    onnx_backend_kind_name(kind));
    return {};
  }
  const bool eou = kind == OnnxBackendKind::ParakeetEOU;
  const Texts& t = eou ? kEouTexts : kTdtTexts;
  ResidentCache* cache = eou ? targets.eou : targets.tdt;
  if (!cache)
    return std::unexpected(fmt::format("No model cache for {}", onnx_backend_kind_name(kind)));

  // Checked without the load lock, so a model that is already resident need not wait for another
  // load to finish.
  if (cache->holds(model_id)) {
    core::log::info(kTarget, fmt::runtime(t.already), model_id);
    emit_model_preload_status("done", 0);
    return {};
  }

  // Taken before the load lock, so the reported times include any wait for another load.
  auto start = Clock::now();
  emit_model_preload_status("loading", 0);
  std::optional<runtime::Sender<bool>> stop;
  auto gate = std::make_shared<HeartbeatGate>();
  {
    // The sender moves to stop only once the thread exists. If thread creation throws, stop
    // remains empty and stop_heartbeat just closes the gate.
    auto [tx, rx] = runtime::channel<bool>();
    try {
      std::thread(run_model_preload_heartbeat, model_id, start, gate, std::move(rx),
                  options.heartbeat_interval, options.heartbeat_ended)
          .detach();
      stop = std::move(tx);
    } catch (const std::exception& e) {
      // No heartbeat then; the preload itself goes on.
      core::log::warn(kTarget, "[ONNX] Could not start the preload heartbeat: {}", e.what());
    }
  }
  // Closing the gate silences a heartbeat whose timeout has already fired; the message then wakes
  // a sleeping one at once instead of after the rest of its interval. The caller must not hold the
  // gate's mutex.
  auto stop_heartbeat = [&] {
    {
      std::lock_guard lock(gate->mutex);
      gate->stopped = true;
    }
    if (stop) stop->send(true);
    stop.reset();
  };

  std::unique_lock load(cache->load_lock());
  // Another task may have loaded this model while this one waited for the lock, so a second look
  // avoids loading it twice.
  if (cache->holds(model_id)) {
    stop_heartbeat();
    core::log::info(kTarget, "{}", t.skipping);
    emit_model_preload_status("done", elapsed_ms(start));
    return {};
  }
  // Starts out as success and is overwritten by a returned error or a caught exception, so both
  // kinds of failure reach the same "failed" event below.
  std::expected<void, std::string> loaded;
  try {
    if (auto stored = cache->load_and_store(model_id); !stored)
      loaded = std::unexpected(std::move(stored.error().message));
  } catch (const std::exception& e) {
    loaded = std::unexpected(std::string(e.what()));
  }
  if (loaded) {
    stop_heartbeat();
    auto ms = elapsed_ms(start);
    double s = elapsed_s(start);
    emit_model_preload_status("done", ms);
    core::log::info(kTarget, fmt::runtime(t.preloaded), s, ms);
    core::log::debug(kTarget, fmt::runtime(t.preloaded_debug), s, ms);
    // The load ran the runtime's registration of every kernel, most of its code, which the
    // resting program does not need: given back, the model's runs take theirs from the file.
    load.unlock();
    onnx::release_library_pages();
    return {};
  }
  // Read before stop_heartbeat, which can wait for an event in progress, so that wait is not
  // counted.
  auto ms = elapsed_ms(start);
  double s = elapsed_s(start);
  stop_heartbeat();
  core::log::error(kTarget, fmt::runtime(t.failed), s, loaded.error());
  emit_model_preload_status("failed", ms, loaded.error());
  return std::unexpected(loaded.error());
}

// The load hook is required and its error ends the task, while the warm-up is optional. The clock
// starts after the load, so the logged time covers the warm-up alone.
std::expected<void, std::string> qwen3_preload_task(const std::string& model_id,
                                                    const Qwen3PreloadHooks& hooks) {
  if (!hooks.load) return std::unexpected(std::string("No Qwen3-ASR loader installed"));
  if (auto r = hooks.load(model_id); !r) return std::unexpected(r.error());
  auto start = Clock::now();
  std::vector<float> silence(16000, 0.0f);
  // Begins as an error so that an absent hook takes the same warning path as a failed one.
  std::expected<std::string, std::string> text =
      std::unexpected(std::string("no warm-up installed"));
  if (hooks.warm_up) {
    try {
      text = hooks.warm_up(silence, 4);
    } catch (const std::exception& e) {
      text = std::unexpected(std::string(e.what()));
    }
  }
  if (!text) {
    core::log::warn(kQwenTarget, "Qwen3-ASR warmup inference failed (non-fatal): {}", text.error());
  } else {
    core::log::info(kQwenTarget, "Qwen3-ASR inference warmed in {:.1f}s",
                    static_cast<float>(elapsed_s(start)));
  }
  return {};
}

}  // namespace murmurline::transcription
