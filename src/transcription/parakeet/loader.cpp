/*
 * Turns a model id into a loaded Parakeet model and keeps loaded models in two process-wide
 * caches. Both loaders follow the same path: resolve the directory, check the runtime against the
 * execution provider preference, open the model, and time the steps in the log. The caches hold
 * the loaders as callbacks, and the preload targets point at those same caches. Whole recordings
 * for the end-of-utterance model go through a separate function that cuts them into chunks and
 * then closes the stream.
 */
#include "transcription/parakeet/loader.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>

#include "core/log.hpp"
#include "onnx/runtime.hpp"
#include "transcription/execution_provider.hpp"
#include "transcription/onnx_model_dir.hpp"

namespace murmurline::transcription::parakeet {

namespace fs = std::filesystem;
namespace log = core::log;
using Clock = std::chrono::steady_clock;

namespace {

std::uint64_t ms_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}
double s_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// "[N entries: a(12B), b(0B)]" or "[read_dir failed: …]".
std::string collect_model_dir_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fmt::format("[read_dir failed: {}]", ec.message());
  std::vector<std::string> entries;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // A separate error code keeps one unreadable entry from ending the listing. Such an entry is
    // shown as 0B, as are directories and other non-regular files.
    std::error_code size_ec;
    const auto size = it->is_regular_file(size_ec) ? it->file_size(size_ec) : 0;
    entries.push_back(fmt::format("{}({}B)", it->path().filename().string(), size_ec ? 0 : size));
  }
  return fmt::format("[{} entries: {}]", entries.size(), fmt::join(entries, ", "));
}

}  // namespace

std::expected<ParakeetTdtModel, TranscriptionError> load_parakeet_tdt_model(
    const std::string& model_id) {
  const auto start = Clock::now();
  auto dir = resolve_onnx_model_dir(model_id);
  if (!dir) return std::unexpected(dir.error());
  log::info(kLogTarget, "[ONNX timing] resolved path in {}ms: {} {}", ms_since(start),
            dir->string(), collect_model_dir_entries(*dir));
  const auto settings_start = Clock::now();
  // The preference feeds the mismatch check and the log lines; it is not passed to
  // from_pretrained, which gets only the directory.
  const auto pref = read_ep_preference();
  if (auto ok = check_ort_runtime_mismatch(pref); !ok) return std::unexpected(ok.error());
  log::debug(kLogTarget,
             "[ONNX timing] using CPU (no GPU provider available for {}; {}ms to resolve settings)",
             fmt_execution_provider(pref), ms_since(settings_start));
  log::info(kLogTarget,
            "[ONNX timing] entering quillon::from_pretrained (encoder session creation)...");
  const auto load_start = Clock::now();
  auto model = ParakeetTdtModel::from_pretrained(*dir);
  // Logged before the result is looked at, so a failed load leaves its duration in the log too.
  log::info(kLogTarget, "[ONNX timing] from_pretrained returned in {}ms ({:.2f}s)",
            ms_since(load_start), s_since(load_start));
  if (!model) {
    const ParakeetError& e = model.error();
    if (e.kind == ParakeetError::Kind::Ort && e.abnormal) {
      log::error(kLogTarget, "ONNX Runtime panicked loading ParakeetTDT: {}", e.message);
      onnx::mark_ort_unavailable();
      return std::unexpected(TranscriptionError::runtime_unavailable(
          fmt::format("ONNX Runtime crashed loading model ({}). This typically means ONNX Runtime "
                      "is incompatible with this OS version.",
                      e.message)));
    }
    return std::unexpected(parakeet_failure("Failed to load ParakeetTDT: ", e));
  }
  log::info(kLogTarget, "[ONNX timing] Parakeet TDT v3 ready (total {}ms)", ms_since(start));
  // The local holds a ParakeetError on failure while the function returns a TranscriptionError, so
  // the model itself is moved out into a new result.
  return std::move(*model);
}

std::expected<ParakeetEouModel, TranscriptionError> load_eou_model(const std::string& model_id) {
  const auto start = Clock::now();
  auto dir = resolve_onnx_model_dir(model_id);
  if (!dir) return std::unexpected(dir.error());
  log::info(kLogTarget, "[ONNX timing] EOU resolved path in {}ms: {}", ms_since(start),
            dir->string());
  const auto pref = read_ep_preference();
  if (auto ok = check_ort_runtime_mismatch(pref); !ok) return std::unexpected(ok.error());
  log::info(kLogTarget, "[ONNX timing] EOU using CPU (no GPU provider for {})",
            fmt_execution_provider(pref));
  log::info(kLogTarget, "[ONNX timing] EOU entering from_pretrained (encoder session creation)...");
  const auto load_start = Clock::now();
  auto model = ParakeetEouModel::from_pretrained(*dir);
  log::info(kLogTarget, "[ONNX timing] EOU from_pretrained returned in {}ms", ms_since(load_start));
  if (!model)
    return std::unexpected(parakeet_failure("Failed to load ParakeetEOU: ", model.error()));
  log::info(kLogTarget, "[ONNX timing] Parakeet EOU 120M ready (total {}ms)", ms_since(start));
  return std::move(*model);
}

TdtModelCache& tdt_model_cache() {
  // Built on the first call, which C++ makes thread-safe for a local static, and the same object
  // is returned from then on.
  static TdtModelCache cache(CacheEngine::Tdt, load_parakeet_tdt_model);
  return cache;
}

EouModelCache& eou_model_cache() {
  static EouModelCache cache(CacheEngine::Eou, load_eou_model);
  return cache;
}

PreloadTargets parakeet_preload_targets() {
  return PreloadTargets{&tdt_model_cache(), &eou_model_cache()};
}

std::expected<std::string, std::string> parakeet_eou_transcribe_recording(
    ParakeetEouModel& model, std::span<const float> samples) {
  std::string text;
  // The last piece may be short: 6000 samples are fed as 2560, 2560 and 880. An empty recording
  // skips the loop and makes only the closing call.
  for (std::size_t i = 0; i < samples.size(); i += EOU_FEED_CHUNK) {
    auto piece = parakeet_eou_transcribe_chunk(
        model, samples.subspan(i, std::min(EOU_FEED_CHUNK, samples.size() - i)), false);
    if (!piece) {
      // The caller keeps the model after this call, so a half-fed stream is reset before the error
      // goes back and the text gathered so far is dropped.
      parakeet_eou_reset_stream(model);
      return std::unexpected("EOU transcription failed: " + fmt_parakeet_error(piece.error()));
    }
    text += *piece;
  }
  // No samples are left by now; the true flag closes the stream and brings out the text still held
  // back.
  auto last = parakeet_eou_transcribe_chunk(model, {}, true);
  if (!last) return std::unexpected("EOU flush failed: " + fmt_parakeet_error(last.error()));
  return text + *last;
}

}  // namespace murmurline::transcription::parakeet
