/*
 * Turns a model id into the folder its files are loaded from, and reads the settings and the
 * environment that decide which runtime may be used. The imported model is found through the
 * settings alone, while a catalogue id leads into the Hugging Face cache, where one snapshot
 * folder is picked. Nothing is remembered between calls, so a changed setting or a finished
 * download shows at the next one.
 */
#include "transcription/onnx_model_dir.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/log.hpp"
#include "models/catalogue.hpp"
#include "murmur_base/text.hpp"
#include "transcription/settings_access.hpp"

namespace murmurline::transcription {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "murmurline_lib::transcription::onnx_backend";
constexpr const char* kNoCustom =
    "No custom model imported. Re-import your model in Settings > Custom Model.";

// The four ids this resolver knows (the catalogue's ONNX models).
bool known_onnx_id(std::string_view id) {
  return id == "parakeet-tdt-0.6b-v3" || id == "parakeet-eou-120m" || id == "qwen3-asr-0.6b" ||
         id == "t5-mini-grammar";
}

}  // namespace

std::expected<fs::path, TranscriptionError> resolve_onnx_model_dir(const std::string& model_id) {
  if (model_id == "custom") {
    auto s = settings_access().load();
    if (!s) return std::unexpected(fmt::format("Could not load settings: {}", s.error()));
    if (!s->custom_model_path)
      return std::unexpected(TranscriptionError::model_not_found(kNoCustom));
    fs::path dir = *s->custom_model_path;
    std::error_code ec;
    // An error while looking counts as absent, so an unreadable folder gets the same answer as no
    // import at all.
    if (!fs::exists(dir / "model.onnx", ec))
      return std::unexpected(TranscriptionError::model_not_found(kNoCustom));
    return dir;
  }
  auto cache = models::hf_hub_cache_dir();
  if (!cache) return std::unexpected(cache.error());
  const fs::path& hub = *cache;
  // The id is tested before the catalogue is asked, so an entry for another kind of model ends in
  // the same "unknown" failure as an id that does not exist.
  const models::ModelDescriptor* desc =
      known_onnx_id(model_id) ? models::lookup_model_descriptor(model_id) : nullptr;
  if (!desc)
    return std::unexpected(
        TranscriptionError::model_not_found(fmt::format("Unknown ONNX model ID: {}", model_id)));
  fs::path snapshots = hub / models::hf_repo_dir_name(desc->repo_id) / "snapshots";
  std::error_code ec;
  auto st = fs::status(snapshots, ec);
  if (ec || !fs::exists(st)) {
    return std::unexpected(TranscriptionError::model_not_found(fmt::format(
        "Model directory not found: {}. Please download the model first.", snapshots.string())));
  }
  fs::directory_iterator it(snapshots, ec);
  if (ec) return std::unexpected(ec.message());
  // Revisions in name order with "main" first: the directory listing order is arbitrary,
  // and the presence checks and downloads use "main" too.
  std::vector<fs::path> revisions;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    // A failure part-way ends the listing, and the folders gathered so far are still used.
    if (ec) break;
    std::error_code e2;
    // Plain files beside the revisions are skipped, and an entry that cannot be queried counts as
    // no folder.
    if (fs::is_directory(it->path(), e2)) revisions.push_back(it->path());
  }
  if (revisions.empty())
    return std::unexpected(TranscriptionError::model_not_found(
        fmt::format("No snapshots found in {}", snapshots.string())));
  // Folders b2, main and a1 sort to main, a1, b2, so main is taken; without main it would be a1.
  std::sort(revisions.begin(), revisions.end(), [](const fs::path& a, const fs::path& b) {
    bool am = a.filename() == "main", bm = b.filename() == "main";
    if (am != bm) return am;
    return a.filename() < b.filename();
  });
  fs::path dir = revisions.front();
  if (desc->subdir) dir /= std::string(*desc->subdir);
  return dir;
}

ExecutionProviderPreference read_ep_preference() {
  auto s = settings_access().load();
  if (!s || !s->execution_provider) return ExecutionProviderPreference::Cpu;
  return parse_execution_provider(*s->execution_provider)
      .value_or(ExecutionProviderPreference::Cpu);
}

std::expected<void, std::string> check_ort_runtime_mismatch(ExecutionProviderPreference pref) {
  const char* raw = std::getenv("ORT_DYLIB_PATH");
  core::log::info(
      kTarget, "[ONNX] ORT_DYLIB_PATH={}, preferred EP={}",
      raw ? fmt::format("Some({})", murmur::base::debug_quote(raw)) : std::string("None"),
      fmt_execution_provider(pref));
  // Only DirectML with the variable set can clash, so other pairings pass without a look at the
  // path.
  if (pref != ExecutionProviderPreference::DirectMl || !raw) return {};
  // Lower case lets "\ORT\CUDA\" match as well. The separators at both ends keep a folder such as
  // "cuda12" from matching.
  const std::string lower = murmur::base::ascii_lower(raw);
  if (lower.find("/ort/cuda/") == std::string::npos &&
      lower.find("\\ort\\cuda\\") == std::string::npos)
    return {};
  std::string msg = fmt::format(
      "Runtime mismatch: user requested DirectML but ORT_DYLIB_PATH points at the CUDA-only plugin "
      "DLL ({}). "
      "Refusing to load the model to avoid a session-creation hang. Restart the app or switch GPU "
      "back to "
      "CUDA in Settings.",
      raw);
  core::log::error(kTarget, "{}", msg);
  return std::unexpected(msg);
}

}  // namespace murmurline::transcription
