/*
 * Answers from the disk whether model files are there and returns the answers as JSON values. Two
 * checks start from the catalogue or the settings and leave the lookup of catalogue models to the
 * models module. The whisper check walks directories itself, first the download location and then
 * the entries of the murmurline models directory. Existence tests that fail with an error count as
 * absence instead of throwing. Progress goes to the transcription debug log, and nothing is
 * remembered between calls.
 */
#include "transcription_dispatch/presence.hpp"

#include <fmt/format.h>

#include <optional>

#include "core/paths.hpp"
#include "models/catalogue.hpp"
#include "murmur_base/text.hpp"
#include "transcription/settings_access.hpp"
#include "transcription_dispatch/debug_log.hpp"

namespace murmurline::transcription {
namespace fs = std::filesystem;
namespace {
constexpr const char* kModelFiles[] = {"model.bin", "model.safetensors", "pytorch_model.bin",
                                       "model.gguf"};
constexpr double kMiB = 1048576.0;

// An error, such as a parent directory that may not be searched, counts as absent; the error_code
// overload keeps it from throwing.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// The setting names a directory, not a file: for "/m/x" the file "/m/x/model.onnx" must exist. An
// unset path gives false.
bool custom_model_present(const settings::AppSettings& s) {
  return s.custom_model_path && present(fs::path(*s.custom_model_path) / "model.onnx");
}

using murmur::base::ascii_lower;

void log_available(const models::ModelDescriptor& d, bool ok) {
  log_transcription_debug(ok ? fmt::format("✅ Model '{}' ({}) is downloaded", d.id, d.display_name)
                             : fmt::format("❌ Model '{}' ({}) not found", d.id, d.display_name));
}

// An empty or relative XDG_DATA_HOME is ignored, as the XDG base directory rules ask, in favour of
// .local/share under the home directory. Both branches return a value, which is why the caller
// dereferences the result without a test.
std::optional<fs::path> data_home(const fs::path& home) {
  if (auto x = core::paths::env("XDG_DATA_HOME"); x && !x->empty() && fs::path(*x).is_absolute())
    return fs::path(*x);
  return home / ".local/share";
}

// Whether a candidate directory holds whisper model files (by the three rules).
bool candidate_has_model(const fs::path& dir) {
  if (has_complete_model_file(dir)) {
    log_transcription_debug(fmt::format("    ✅ Found model files directly in {}", dir.string()));
    return true;
  }
  if (present(dir / "main") && has_complete_model_file(dir / "main")) {
    log_transcription_debug(
        fmt::format("    ✅ Found model files in main/ under {}", dir.string()));
    return true;
  }
  // Third rule: each directory directly below snapshots/ is tried for the four file names.
  // Presence alone counts here, without the ".partial" test of the two rules above. If snapshots/
  // can't be opened, the iterator equals the end and the loop body never runs.
  std::error_code ec;
  for (fs::directory_iterator it(dir / "snapshots", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_directory(e2)) continue;
    for (const char* f : kModelFiles) {
      if (present(it->path() / f)) {
        log_transcription_debug(
            fmt::format("    ✅ Found model files in snapshot under {}", dir.string()));
        return true;
      }
    }
  }
  return false;
}
}  // namespace

bool has_complete_model_file(const fs::path& dir) {
  for (const char* f : kModelFiles)
    if (present(dir / f) && !present(dir / (std::string(f) + ".partial"))) return true;
  return false;
}

// The rows follow the catalogue's order and the "custom" row comes last. Hosted models have no
// file to look for, so they get no row and aren't counted. Settings are read only after the
// catalogue loop; if that fails, the rows already built are dropped and the error is returned.
std::expected<nlohmann::json, std::string> check_models_exist() {
  log_transcription_debug("🔍 Checking all models in registry...");
  nlohmann::json out = nlohmann::json::array();
  std::size_t checked = 0;
  for (const auto& d : models::catalogue()) {
    if (d.id.starts_with("hosted-")) continue;
    const bool ok = models::catalogue_model_available(d);
    log_available(d, ok);
    out.push_back(nlohmann::json::array({std::string(d.id), ok}));
    ++checked;
  }
  log_transcription_debug(fmt::format("📊 Model check complete: {} models checked", checked));
  auto s = settings_access().load();
  if (!s) return std::unexpected(s.error());
  out.push_back(nlohmann::json::array({"custom", custom_model_present(*s)}));
  return out;
}

// Unlike check_models_exist(), unreadable settings give false here rather than an error, so each
// path returns a JSON bool. The hosted prefix and the name "custom" are tested before the
// catalogue lookup, and an id the catalogue doesn't know counts as absent.
std::expected<nlohmann::json, std::string> check_selected_model_exists() {
  log_transcription_debug("🔍 Checking if selected model from settings exists...");
  auto s = settings_access().load();
  if (!s) {
    log_transcription_debug(fmt::format("⚠️ Failed to load settings: {}", s.error()));
    return nlohmann::json(false);
  }
  const std::string& model = s->model;
  log_transcription_debug(fmt::format("📋 Selected model: {}", model));
  // No API key is looked at here, so true doesn't mean that one is configured.
  if (model.starts_with("hosted-")) {
    log_transcription_debug("☁️ Hosted model - always available");
    return nlohmann::json(true);
  }
  if (model == "custom") {
    const bool ok = custom_model_present(*s);
    log_transcription_debug(fmt::format("🎯 Custom model imported: {}", ok));
    return nlohmann::json(ok);
  }
  if (const auto* d = models::lookup_model_descriptor(model)) {
    const bool ok = models::catalogue_model_available(*d);
    log_available(*d, ok);
    return nlohmann::json(ok);
  }
  log_transcription_debug(fmt::format("⚠️ Model '{}' not in registry", model));
  return nlohmann::json(false);
}

// The order decides the answer: a large enough model.bin in the download location wins at once,
// then a partial download there gives false, and only when neither applies is the models directory
// scanned. The sole error is a missing home or hub directory; every other failure ends in a bool.
std::expected<nlohmann::json, std::string> check_whisper_model_exists() {
  log_transcription_debug("🔍 Starting model existence check...");
  auto home = core::paths::home_dir();
  if (!home || home->empty()) return std::unexpected(std::string("Home directory not found"));
  auto hub = models::whisper_download_hub_dir();
  if (!hub) return std::unexpected(std::string("Home directory not found"));
  const fs::path loc = *hub / "models--Systran--faster-whisper-small.en/snapshots/main";
  log_transcription_debug(fmt::format("🎯 Checking our download location: {}", loc.string()));
  std::error_code ec;
  if (present(loc / "model.bin")) {
    const auto size = fs::file_size(loc / "model.bin", ec);
    if (!ec) {
      const double mb = static_cast<double>(size) / kMiB;
      log_transcription_debug(
          fmt::format("📊 Found complete model file! Size: {} bytes ({:.1f} MB)", size, mb));
      // The size must exceed 400 MiB, 419430400 bytes; a file of exactly that size fails. Failing
      // doesn't end the check, since the partial file and the models directory are still to be
      // looked at.
      if (size > 400ull * 1048576ull) {
        log_transcription_debug("✅ Complete model file size looks valid - model exists!");
        return nlohmann::json(true);
      }
      // Too small to be whole; left in place: a check never deletes model files.
      log_transcription_debug(
          fmt::format("❌ Complete model file too small ({:.1f} MB) - likely corrupted", mb));
    }
  }
  // A partial download ends the check with false even if the models directory holds another
  // whisper model. If its size can't be read, only the log line changes, to 0 bytes.
  if (present(loc / "model.bin.partial")) {
    const auto size = fs::file_size(loc / "model.bin.partial", ec);
    log_transcription_debug(
        fmt::format("📁 Found partial download: {} bytes ({:.1f} MB) - ready for resume",
                    ec ? 0 : size, ec ? 0.0 : static_cast<double>(size) / kMiB));
    return nlohmann::json(false);
  }

  const fs::path models_dir = *data_home(*home) / "murmurline" / "models";
  log_transcription_debug("🔍 Checking possible cache directories:");
  log_transcription_debug(fmt::format("  📁 Checking: {}", models_dir.string()));
  const char* none = "❌ No whisper model files found in murmurline models directory";
  if (!present(models_dir)) {
    log_transcription_debug("    ❌ Directory doesn't exist");
    log_transcription_debug(none);
    return nlohmann::json(false);
  }
  fs::directory_iterator it(models_dir, ec), end;
  if (ec) {
    log_transcription_debug(none);
    return nlohmann::json(false);
  }
  // One usable entry is enough, so the loop returns at the first hit and otherwise goes on to the
  // next entry. An error while advancing ends the scan, and the answer is then false.
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string lname = ascii_lower(name);
    log_transcription_debug(fmt::format("    📁 Found: {}", name));
    std::error_code e2;
    // "whisper" is matched in any case but the extension only in lower case: "Whisper-Small.gguf"
    // qualifies, while "whisper.GGUF" doesn't and is then skipped below because it isn't a
    // directory.
    if (it->is_regular_file(e2) && lname.find("whisper") != std::string::npos &&
        name.ends_with(".gguf")) {
      const auto size = it->file_size(e2);
      if (e2) continue;
      const double mb = static_cast<double>(size) / kMiB;
      if (size > 50ull * 1048576ull) {
        log_transcription_debug(
            fmt::format("    ✅ Valid whisper GGUF model found: {:.1f} MB", mb));
        return nlohmann::json(true);
      }
      log_transcription_debug(
          fmt::format("    ❌ GGUF file too small ({:.1f} MB) - likely corrupted", mb));
      continue;
    }
    if (!it->is_directory(e2)) continue;
    log_transcription_debug(fmt::format("    📂 Exploring directory: {}", it->path().string()));
    bool candidate =
        lname.find("whisper") != std::string::npos || lname.find("openai") != std::string::npos;
    if (!candidate) {
      // A directory whose own name says nothing still qualifies when a direct child has "whisper"
      // in its name. The search goes one level deep, and the model files are then looked for in
      // the outer directory, not in that child.
      std::error_code e3;
      for (fs::directory_iterator sub(it->path(), e3), send; !e3 && sub != send;
           sub.increment(e3)) {
        if (ascii_lower(sub->path().filename().string()).find("whisper") != std::string::npos) {
          candidate = true;
          break;
        }
      }
    }
    if (candidate && candidate_has_model(it->path())) return nlohmann::json(true);
  }
  log_transcription_debug(none);
  return nlohmann::json(false);
}

}  // namespace murmurline::transcription
