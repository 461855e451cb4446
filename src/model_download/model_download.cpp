#include "model_download/model_download.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "core/events.hpp"
#include "core/log.hpp"
#include "model_download/downloader.hpp"
#include "model_download/hub.hpp"
#include "model_download/manifest.hpp"
#include "model_download/progress.hpp"
#include "model_download/whisper_download.hpp"
#include "models/catalogue.hpp"
#include "murmur_base/text.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings.hpp"

namespace murmurline::model_download {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {
std::mutex g_mutex;
// Stores the id exactly as given, under the settings write lock, and saves the file.
ModelSelectionWriter g_writer = [](const std::string& model) {
  return settings::update_settings([&](settings::AppSettings& s) { s.model = model; });
};
// A running download notices the flag within one poll interval; hashing a resumed prefix
// checks it every 64 KiB. Ten seconds leaves room for a slow disk.
LockWait g_switch_wait{100, std::chrono::milliseconds(100)};

std::string elapsed_since(Clock::time_point start) {
  return format_elapsed(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()));
}

std::unexpected<FetchError> other_error(std::string text) {
  return std::unexpected(FetchError{FetchErrorKind::Other, std::move(text)});
}

std::expected<void, FetchError> download_catalogue_model(const models::ModelDescriptor& desc) {
  debug_line(fmt::format("📥 Downloading {} ({} MB)", desc.display_name, desc.size_mb));
  nlohmann::ordered_json start;
  start["model_id"] = desc.id;
  start["display_name"] = desc.display_name;
  start["expected_size_mb"] = desc.size_mb;
  core::events::emit("model-download-start", start);
  emit_stage(0, "0s", "Preparing download...");
  const auto run_start = Clock::now();

  auto download_dir = models::catalogue_download_dir(desc);
  if (!download_dir) return other_error("Home directory not found");
  const fs::path& model_dir = *download_dir;
  std::error_code ec;
  fs::create_directories(model_dir, ec);
  if (ec) return other_error(murmur::base::os_error_text(ec));
  emit_stage(0, "0s", "Checking existing files...");

  auto client = HttpClient::create();
  if (!client) return other_error(client.error());
  // The repository's listing, read once and only when an answer announced no digest.
  HubListing listing(**client, std::string(desc.repo_id));
  std::uint64_t downloaded = 0;
  const std::uint64_t total = desc.size_mb * 1000000;
  const std::uint64_t files = desc.files.size();

  for (std::uint64_t index = 0; index < files; ++index) {
    std::string_view rel = desc.files[index];
    auto row = find_manifest_entry(desc.repo_id, rel);
    DownloadFileParams params = default_download_file_params();
    params.url = hub_file_url(desc.repo_id, rel);
    params.destination = model_dir / rel;
    params.file_index = index;
    params.total_files = files;
    params.total_bytes = total;
    FileVerification& verify = params.verification;
    // Without a pinned digest the file is checked against what the hub announces.
    if (row && !row->sha256_hex.empty()) verify.sha256_hex = row->sha256_hex;
    verify.listed = listing.of(std::string(rel));
    verify.before_verify = [&] {
      emit_stage(percent_of(downloaded, std::max<std::uint64_t>(total, 1)),
                 elapsed_since(run_start), "VerifyingIntegrity");
    };
    verify.mismatch_error = [&](const std::string& expected, const std::string& got) {
      return fmt::format(
          "SHA256 mismatch for {}: expected {} got {}. The download may be corrupted or tampered "
          "with - it "
          "has been removed, please retry.",
          rel, expected, got);
    };
    auto fetched = download_file_with_progress(**client, params, downloaded);
    if (!fetched) return std::unexpected(fetched.error());
    if (DownloadCancelFlag::is_set()) {
      core::events::emit("model-download-cancelled", nullptr);
      return {};
    }
  }

  emit_stage(100, elapsed_since(run_start), "Complete");
  core::events::emit("model-download-complete", desc.id);
  core::events::emit("model-now-exists", true);
  debug_line(fmt::format("🎉 {} downloaded successfully!", desc.display_name));
  return {};
}

}  // namespace

std::expected<void, FetchError> download_model_locked(const DownloadGuard& guard,
                                                      const std::optional<std::string>& id) {
  (void)guard;  // held for the whole run by the caller
  std::string model;
  if (id) {
    model = *id;
  } else {
    auto loaded = settings::load_settings();
    if (!loaded) return other_error(loaded.error());
    model = loaded->model;
  }
  if (auto* desc = models::lookup_model_descriptor(model)) return download_catalogue_model(*desc);
  return download_whisper_model_files(id);
}

std::expected<void, FetchError> download_model(const std::optional<std::string>& id) {
  auto guard = ensure_no_download_in_progress();
  if (!guard) return other_error(guard.error());
  return download_model_locked(*guard, id);
}

std::expected<nlohmann::json, std::string> cancel_model_download() {
  debug_line("🛑 Cancelling current model download...");
  DownloadCancelFlag::set();
  return nullptr;
}

namespace {
// A start refused because another download holds the lock emits nothing: the pages'
// download state belongs to the download that runs, and the reply tells the caller. A
// cancellation's error is of kind "cancelled".
std::expected<void, core::CommandError> run_reported(const DownloadGuard& guard,
                                                     const std::optional<std::string>& id) {
  const std::uint64_t errors_before = download_errors_emitted();
  auto r = download_model_locked(guard, id);
  if (r) return {};
  const bool cancelled = end_failed_download(r.error().text, r.error().kind,
                                             download_errors_emitted() != errors_before);
  return std::unexpected(core::CommandError(r.error().text, cancelled ? core::kCancelledKind : ""));
}
}  // namespace

std::expected<nlohmann::json, core::CommandError> download_whisper_model(
    const std::optional<std::string>& model_type) {
  // A cancel still pending means the download that holds the lock is on its way out (a quick
  // Pause then Resume): wait for it as a switch does. The flag is lowered only once the lock
  // is ours, so that the running download cannot miss its cancel.
  LockWait wait = default_lock_wait();
  if (DownloadCancelFlag::is_set()) {
    std::lock_guard lock(g_mutex);
    wait = g_switch_wait;
  }
  auto guard = ensure_no_download_in_progress(wait);
  if (!guard) {
    core::log::info("murmurline_lib::model_download", "Model download refused: {}", guard.error());
    return std::unexpected("Model download failed: " + guard.error());
  }
  DownloadCancelFlag::clear();
  if (auto r = run_reported(*guard, model_type); !r)
    return std::unexpected(
        core::CommandError("Model download failed: " + r.error(), r.error().kind));
  return nullptr;
}

void set_model_selection_writer(ModelSelectionWriter writer) {
  std::lock_guard lock(g_mutex);
  g_writer = std::move(writer);
}

void set_switch_release_wait(LockWait wait) {
  std::lock_guard lock(g_mutex);
  g_switch_wait = wait;
}

std::expected<nlohmann::json, std::string> switch_model_download(const std::string& model_type) {
  debug_line(fmt::format("🔄 Switching to download {} model", model_type));
  DownloadCancelFlag::set();
  ModelSelectionWriter writer;
  LockWait wait;
  {
    std::lock_guard lock(g_mutex);
    writer = g_writer;
    wait = g_switch_wait;
  }
  if (!writer) return std::unexpected(std::string("SettingsCache not registered"));
  if (auto r = writer(model_type); !r) return std::unexpected(r.error());
  core::events::emit("settings-changed", nullptr);
  // The running download may be inside a read when the flag goes up; wait until it has let
  // go of the lock before lowering the flag, so it cannot miss the request to stop.
  auto guard = ensure_no_download_in_progress(wait);
  if (!guard) {
    core::log::info("murmurline_lib::model_download", "Model download refused: {}", guard.error());
    return std::unexpected(guard.error());
  }
  DownloadCancelFlag::clear();
  if (auto r = run_reported(*guard, model_type); !r) return std::unexpected(r.error().text());
  return nullptr;
}

}  // namespace murmurline::model_download
