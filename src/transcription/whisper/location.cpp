/*
 * Chooses the model directory by turning the selected model id into hub repository names and
 * looking for a complete snapshot of one of them, cache by cache. whisper_model_path() puts a
 * memory of one entry, g_path, in front of that search; it holds the id beside its directory, so
 * selecting another model makes the entry miss without anyone clearing it. g_path_mutex guards the
 * entry and is not held while the disk is searched. The device and the rewording of stored errors
 * use none of this state.
 */
#include "transcription/whisper/location.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "model_download/whisper_download.hpp"
#include "models/catalogue.hpp"
#include "transcription/settings_access.hpp"

namespace murmurline::transcription::whisper {
namespace fs = std::filesystem;
namespace log = core::log;
namespace {

std::optional<std::string> unicode_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !core::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// fs::status follows links, so a snapshot entry whose link target is gone counts as missing. An
// error such as denied access also gives false instead of throwing.
bool queryable(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::status(p, ec)) && !ec;
}

// Looks at the last extension alone: "a.gguf" counts, while "a.gguf.partial" has the extension
// ".partial" and does not. A directory that cannot be opened leaves the iterator at its end, which
// gives false.
bool has_gguf(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".gguf" && it->path().filename() != ".gguf") return true;
  return false;
}

std::mutex g_path_mutex;
std::optional<std::pair<std::string, fs::path>> g_path;  // model id -> resolved directory

}  // namespace

std::expected<tensor::Device, WhisperError> whisper_device() {
  static std::once_flag once;
  std::call_once(once, [] {
    log::info(kTarget, "Whisper engine runs on the CPU (GPU support is not part of this build)");
  });
  return tensor::cpu_device();
}

WhisperError whisper_device_error(const WhisperError& stored) {
  return WhisperError(fmt::format("Failed to get device: {}", stored.message));
}
// Copies the kind, so that a missing model is still reported as ModelNotFound after the rewording;
// the constructor alone would leave it at Backend.
WhisperError whisper_model_path_error(const WhisperError& stored) {
  WhisperError e(fmt::format("Failed to get model path: {}", stored.message));
  e.kind = stored.kind;
  return e;
}

std::string whisper_model_not_found_message() {
  return "No compatible Whisper model found. Please download a model via Settings.";
}

std::expected<fs::path, WhisperError> whisper_hub_cache_dir() {
  if (auto v = unicode_env("HUGGINGFACE_HUB_CACHE")) return fs::path(*v);
  if (auto v = unicode_env("TRANSFORMERS_CACHE")) return fs::path(*v);
  if (auto v = unicode_env("HF_HOME")) return fs::path(*v) / "hub";
  auto fixed = models::hf_hub_cache_dir();
  if (!fixed) return std::unexpected(WhisperError("Cannot find home directory"));
  return *fixed;
}

bool is_whisper_model_dir(const fs::path& dir) {
  return queryable(dir / "config.json") && queryable(dir / "tokenizer.json") &&
         (has_gguf(dir) || queryable(dir / "model.safetensors"));
}

std::expected<fs::path, WhisperError> resolve_whisper_model_path(const std::string& model_id) {
  log::debug(kTarget, "Searching for the Whisper model");
  auto cache = whisper_hub_cache_dir();
  if (!cache) return std::unexpected(cache.error());
  const WhisperError not_found = WhisperError::model_not_found(whisper_model_not_found_message());

  // Repositories the id names: a catalogue entry that does not run on ONNX Runtime, or one of
  // the quantised Whisper downloads.
  std::vector<std::string> repos;
  if (const auto* d = models::lookup_model_descriptor(model_id); d && !d->needs_ort)
    repos.emplace_back(d->repo_id);
  // The model detection recommends "whisper-large-v3-turbo", which is the large download.
  const std::string download_id = model_id == "whisper-large-v3-turbo" ? "large" : model_id;
  // Both lookups may add a repository. The catalogue's is added first, so it wins when one cache
  // holds both.
  if (auto e = model_download::available_model_entry_for_id(download_id))
    repos.push_back(e->model_name);
  // An id that neither lookup knows ends here, before any cache is searched.
  if (repos.empty()) return std::unexpected(not_found);

  // The downloads write below the home directory whatever the hub variables say, so that
  // cache is searched after the one the variables choose.
  std::vector<fs::path> caches{*cache};
  if (auto download_cache = models::whisper_download_hub_dir();
      download_cache && *download_cache != *cache)
    caches.push_back(*download_cache);
  // The cache is the outer loop, so a complete repository in the chosen cache wins over one in the
  // download cache.
  for (const auto& c : caches)
    for (const auto& repo : repos) {
      auto dir = models::find_hf_snapshot_dir(c, repo);
      // An incomplete snapshot, say one without tokenizer.json, is passed over and the search goes
      // on.
      if (!dir || !is_whisper_model_dir(*dir)) continue;
      log::debug(kTarget, "✅ Using configured model {}: {}", model_id, dir->string());
      log::debug(kTarget, "Whisper model path is now cached: {}", dir->string());
      return *dir;
    }
  return std::unexpected(not_found);
}

std::expected<fs::path, WhisperError> whisper_model_path() {
  auto settings = settings_access().load();
  if (!settings) {
    WhisperError e = WhisperError::model_not_found(whisper_model_not_found_message());
    log::warn(kTarget, "Failed to initialise the Whisper model path: {}", e.message);
    return std::unexpected(e);
  }
  const std::string& id = settings->model;
  {
    std::lock_guard lock(g_path_mutex);
    if (g_path && g_path->first == id) return g_path->second;
  }
  // Searched without the lock, so a slow disk does not hold up other readers. Two threads that
  // miss together both search, and the later result is kept.
  auto dir = resolve_whisper_model_path(id);
  if (!dir) {
    log::warn(kTarget, "Failed to initialise the Whisper model path: {}", dir.error().message);
    return std::unexpected(dir.error());
  }
  std::lock_guard lock(g_path_mutex);
  g_path = std::make_pair(id, *dir);
  return *dir;
}

void forget_whisper_model_path() {
  std::lock_guard lock(g_path_mutex);
  g_path.reset();
}

}  // namespace murmurline::transcription::whisper
