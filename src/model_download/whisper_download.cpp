/*
 * Downloads one Whisper model into the "main" snapshot folder of the hub cache and reports each
 * stage as an event. The request is first resolved to a list entry, then the weights are fetched
 * through a resumable partial file, and the missing side files follow only once the weights are in
 * place. Failures travel back as text, and some are also emitted on the spot. A cancellation
 * travels as a value, not an error, up to download_whisper_files, which announces it and returns
 * success. The WeightsProgress object receives the fetch callbacks and decides which of them
 * become events.
 */
#include "model_download/whisper_download.hpp"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "core/events.hpp"
#include "core/log.hpp"
#include "model_download/download_lock.hpp"
#include "model_download/downloader.hpp"
#include "model_download/hub.hpp"
#include "model_download/progress.hpp"
#include "models/catalogue.hpp"
#include "murmur_base/text.hpp"
#include "settings/settings.hpp"

namespace murmurline::model_download {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Weights of this size or less are rejected even after they pass verification.
constexpr std::uint64_t kTooSmallMiB = 20;

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / kMiB; }

// The cast truncates, so 1.9 s counts as 1.
std::uint64_t whole_seconds(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Each search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, because an empty text matches at every position.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

// For failures the pages should hear about at once. The emit also raises the count behind
// download_errors_emitted, which is how a caller can tell that the failure was already announced.
// The message is moved only after the event has used it.
std::unexpected<std::string> fail_with_event(std::string message) {
  emit_download_error(message);
  return std::unexpected(std::move(message));
}

// 64 MiB, or 67,108,864 bytes; the limit set for each side file, while the weights check sets
// none.
constexpr std::uint64_t kMaxSideFileBytes = 64ull << 20;

// The files a model directory holds beside the weights; each is fetched only when missing.
constexpr const char* kSideFiles[] = {"config.json", "tokenizer.json", "vocabulary.txt",
                                      "preprocessor_config.json"};

// How a fetch that did not fail ended: the file is in place, or the user cancelled it.
enum class Fetched { Done, Cancelled };

// The entry to download, and the id the completion event names: what was asked for, else the
// settings' model.
struct Request {
  // Two ids can share one entry: "large" and "distil-large-v3" both resolve to the large model,
  // yet each completes under the id that was asked for.
  settings::AvailableModelEntry entry;
  std::string completion_id;
};

std::expected<Request, std::string> resolve_request(const std::optional<std::string>& id) {
  if (!id) {
    auto loaded = settings::load_settings();
    if (!loaded) return std::unexpected(loaded.error());
    std::string model = loaded->model;
    auto entry = available_model_entry_for_id(model);
    if (!entry) return std::unexpected(fmt::format("Unknown model in settings: {}", model));
    return Request{std::move(*entry), std::move(model)};
  }
  // Tested before the lookup, which does not know this id and would lead to the plain "Unknown
  // model" text.
  if (*id == "custom")
    return std::unexpected(
        std::string("Custom models are imported via Settings > Custom Model, not downloaded"));
  auto entry = available_model_entry_for_id(*id);
  if (!entry) return std::unexpected(fmt::format("Unknown model: {}", *id));
  return Request{std::move(*entry), *id};
}

// The weights' progress events: a first stage when the answer arrives, then at most one event
// per 100 ms (and per MB or second), the speed and time left refreshed every five seconds.
class WeightsProgress {
 public:
  // Both clocks begin at the run start, so speed and time left stay empty for at least the first
  // five seconds of the run.
  WeightsProgress(Clock::time_point run_start, std::uint64_t offset)
      : run_start_(run_start), offset_(offset), last_event_(run_start), last_refresh_(run_start) {}

  // The callbacks hold `this`, so the object must outlive the fetch that uses them;
  // download_weights keeps it as a local for that reason.
  PartialFetchHooks hooks() {
    PartialFetchHooks hooks;
    hooks.on_start = [this](const ResponseHead&, std::uint64_t resumed,
                            std::optional<std::uint64_t> expected) { start(resumed, expected); };
    hooks.on_chunk = [this](std::size_t bytes) { chunk(bytes); };
    return hooks;
  }

 private:
  void start(std::uint64_t resumed, std::optional<std::uint64_t> expected) {
    // An unknown size becomes 0, which percent_of reports as 0 and refresh_estimates as no time
    // left.
    total_ = expected.value_or(0);
    if (offset_ > 0) {
      if (resumed > 0)
        debug_line("📡 Resume: Server returned 206 Partial Content");
      else
        debug_line("⚠️ Server doesn't support ranges, restarting download");
    }
    debug_line(fmt::format("📊 Total expected: {} bytes ({:.1f} MB)", total_, mib(total_)));
    // Counting starts from what the server really resumed, not from the offset asked for, since a
    // restarted body begins at zero again.
    count_ = resumed;
    // Keeps the resumed bytes out of the first speed sample; otherwise 500 MB already on disk
    // would look like 500 MB just received.
    bytes_at_last_event_ = count_;
    std::uint64_t p = percent_of(count_, total_);
    // The percentage is truncated, so a resume below 1 percent, or one of unknown size, still
    // reads "Starting download...".
    emit_stage(p, "0s", p > 0 ? "Downloading" : "Starting download...");
  }

  void chunk(std::size_t bytes) {
    count_ += bytes;
    auto now = Clock::now();
    auto since = now - last_event_;
    if (since < std::chrono::milliseconds(100)) return;
    // Between 100 ms and one second an event needs at least 1,000,000 new bytes. With 400,000
    // bytes after 300 ms nothing is sent, but the bytes stay in the difference and enter the next
    // sample.
    if (count_ - bytes_at_last_event_ < 1000000 && since < std::chrono::milliseconds(1000)) return;
    double interval = std::chrono::duration<double>(since).count();
    // Added before the refresh so that the new mean includes this sample.
    meter_.add(count_ - bytes_at_last_event_, interval);
    if (now - last_refresh_ >= std::chrono::seconds(5)) refresh_estimates(now);
    DownloadProgressPayload payload;
    payload.progress = percent_of(count_, total_);
    payload.speed = speed_text_;
    payload.time_remaining = remaining_text_;
    payload.time_elapsed = format_elapsed(whole_seconds(now - run_start_));
    // percent_of stops at 99, so the status already changes while the last percent is still
    // arriving: 995 of 1000 bytes gives 99 and "VerifyingIntegrity".
    payload.status = payload.progress < 99 ? "Downloading" : "VerifyingIntegrity";
    emit_progress(payload);
    // Time and byte marks move together, and only when an event is sent, so the next sample
    // divides bytes by the same span in which they arrived.
    last_event_ = now;
    bytes_at_last_event_ = count_;
  }

  void refresh_estimates(Clock::time_point now) {
    double mean = meter_.mean();
    // The same threshold as in format_speed. At or below it both texts are cleared, so a stalled
    // transfer does not show an enormous time left.
    if (mean > 0.1) {
      speed_text_ = format_speed(mean);
      // The comparison guards the unsigned subtraction when the total is unknown or already
      // passed. With 300 MiB left at 2.5 MiB/s this gives 120 s, shown as "2m".
      remaining_text_ =
          format_remaining(remaining_seconds(total_ > count_ ? total_ - count_ : 0, mean));
    } else {
      speed_text_.clear();
      remaining_text_.clear();
    }
    last_refresh_ = now;
  }

  const Clock::time_point run_start_;
  const std::uint64_t offset_;
  // count_ includes the resumed bytes, so it can be compared directly with total_.
  std::uint64_t total_ = 0, count_ = 0, bytes_at_last_event_ = 0;
  Clock::time_point last_event_, last_refresh_;
  SpeedMeter meter_;
  // Kept between refreshes and repeated in each event, which stops the figures from flickering.
  std::string speed_text_, remaining_text_;
};

// The bytes of a partial download to resume from (0 when there is none).
std::uint64_t resume_offset(const fs::path& partial) {
  std::error_code ec;
  if (auto size = file_size_of(partial)) {
    debug_line(fmt::format("📁 Found partial download: {:.1f} MB, resuming...", mib(*size)));
    return *size;
  }
  // No size was obtained, yet something may bear the name. symlink_status looks at the entry
  // itself, so even a dangling link gets the message; the offset is 0 either way.
  if (fs::exists(fs::symlink_status(partial, ec)))
    debug_line("📁 Found partial download: 0.0 MB, resuming...");
  return 0;
}

// Where the weights go, and how much of them a partial file already holds.
struct WeightsTarget {
  // download_weights unpacks these fields by position. The two paths have the same type, so
  // swapping them would still compile and would exchange the final and the partial file.
  std::string url;
  fs::path weights, partial;
  std::uint64_t offset = 0;
};

WeightsTarget weights_target(const settings::AvailableModelEntry& entry, const std::string& base,
                             const fs::path& model_dir) {
  WeightsTarget t;
  t.url = base + "/" + entry.model_filename;
  t.weights = model_dir / entry.model_filename;
  t.partial = partial_path_for(t.weights);
  // Measured before any connection is made, because the first status text already names the
  // resumed size.
  t.offset = resume_offset(t.partial);
  return t;
}

// The weights file, resumed from its partial file. It is checked like every other downloaded
// file, before the rename, so that a bad body never replaces good weights.
std::expected<Fetched, std::string> download_weights(HttpClient& client, HubListing& listing,
                                                     const settings::AvailableModelEntry& entry,
                                                     const WeightsTarget& target,
                                                     Clock::time_point run_start) {
  const auto& [weights_url, weights, partial, offset] = target;
  WeightsProgress progress(run_start, offset);
  FileVerification weights_check;
  weights_check.listed = listing.of(entry.model_filename);
  // Holds run_start by reference, so it must not be called after this function returns. It reports
  // 99 because 100 is kept for the end of the whole run.
  weights_check.before_verify = [&] {
    emit_stage(99, format_elapsed(whole_seconds(Clock::now() - run_start)), "VerifyingIntegrity");
  };
  auto fetched = fetch_to_partial(client, weights_url, partial, offset, true, progress.hooks());
  if (!fetched) {
    // An error page is never taken for the weights; the pages hear about it like a bad file.
    if (fetched.error().kind == FetchErrorKind::Refused)
      return fail_with_event(fetched.error().text);
    // Other fetch errors are only returned, without an event, which leaves the announcement to the
    // caller.
    return std::unexpected(fetched.error().text);
  }
  // Leaves before verification and rename, so an incomplete body never reaches the final name.
  // Nothing in this function removes the partial file, which a later run may resume from.
  if (fetched->outcome == FetchOutcome::Cancelled) return Fetched::Cancelled;
  if (auto checked = verify_fetched(*fetched, partial, weights_check); !checked)
    return fail_with_event(checked.error());

  double size_mb = mib(fetched->size);
  debug_line(fmt::format("📊 Downloaded: {:.1f} MB", size_mb));
  // The limit itself is rejected: 20,971,520 bytes is exactly 20.0. The partial file is removed
  // first so that the next run does not resume from it.
  if (size_mb <= static_cast<double>(kTooSmallMiB)) {
    remove_partial(partial);
    return fail_with_event(fmt::format("Downloaded file too small: {:.1f} MB", size_mb));
  }
  if (auto r = finish_partial(partial, weights); !r) return std::unexpected(r.error());
  debug_line(fmt::format("📁 Renamed partial file to final: {}", weights.string()));
  // Looks at the disk once more after the rename, so success is reported only for weights whose
  // size can be read.
  if (!file_size_of(weights)) return fail_with_event("Download completed but file not found");
  debug_line("✅ File download completed successfully");
  return Fetched::Done;
}

// The side files the directory lacks. One the repository does not serve is skipped: nothing
// is stored for it, and the loader says what it misses.
std::expected<Fetched, std::string> download_side_files(HttpClient& client, HubListing& listing,
                                                        const std::string& base,
                                                        const fs::path& model_dir) {
  std::error_code ec;
  for (const char* name : kSideFiles) {
    fs::path path = model_dir / name;
    // Existence alone decides. The query follows links, so a dangling link counts as missing and
    // the file is fetched.
    if (fs::exists(fs::status(path, ec))) {
      debug_line(fmt::format("  ✓ {} already exists", name));
      continue;
    }
    debug_line(fmt::format("📥 Downloading {}", name));
    std::string url = base + "/" + name;
    FileVerification check;
    check.listed = listing.of(name);
    check.max_bytes = kMaxSideFileBytes;
    fs::path side_partial = partial_path_for(path);
    // An interrupted side file resumes from its partial size too. The hooks are empty, so side
    // files send no progress events.
    auto got = fetch_verified(client, url, side_partial, file_size_of(side_partial).value_or(0),
                              check, {});
    // Must come before the general error test below: a refusal only skips this file, while any
    // other error ends the run.
    if (!got && got.error().kind == FetchErrorKind::Refused) {
      core::log::warn("murmurline_lib::model_download", "{} not available, skipped: {}", name,
                      got.error().text);
      debug_line(fmt::format("  ⚠️ {} not available, skipped ({})", name, got.error().text));
      continue;
    }
    if (!got) return std::unexpected(got.error().text);
    if (got->outcome == FetchOutcome::Cancelled) return Fetched::Cancelled;
    if (auto r = finish_partial(side_partial, path); !r) return std::unexpected(r.error());
    debug_line(fmt::format("  ✓ {} downloaded", name));
  }
  return Fetched::Done;
}

}  // namespace

nlohmann::ordered_json available_model_entry_json(const settings::AvailableModelEntry& e) {
  nlohmann::ordered_json j;
  j["size"] = settings::whisper_model_size_name(e.size);
  j["display_name"] = e.display_name;
  j["description"] = e.description;
  j["model_name"] = e.model_name;
  j["download_url"] = e.download_url;
  j["model_filename"] = e.model_filename;
  j["expected_size_mb"] = e.expected_size_mb;
  j["parameters"] = e.parameters;
  j["relative_speed"] = e.relative_speed;
  j["quality"] = e.quality;
  j["min_gpu_vram_gb"] = e.min_gpu_vram_gb;
  j["recommended_gpu"] = e.recommended_gpu;
  j["compute_type"] = e.compute_type;
  return j;
}

std::optional<settings::AvailableModelEntry> available_model_entry_for_id(std::string_view id) {
  std::optional<settings::AvailableModelEntry> e;
  if (id == "large" || id == "distil-large-v3")
    e = settings::available_model_entry(settings::WhisperModelSize::Large);
  else if (id == "medium" || id == "whisper-medium")
    e = settings::available_model_entry(settings::WhisperModelSize::Medium);
  // Points the entry at the configured hub. The test matters because an unknown id leaves the
  // optional empty.
  if (e) e->download_url = hub_base() + "/" + e->model_name;
  return e;
}

// Turns a page address into one that serves files. An address with "/resolve/main" is kept,
// "<hub>/a/b/tree/main/x" becomes "<hub>/a/b/resolve/main/x", and "<hub>/a/b/" loses its trailing
// slash and gains "/resolve/main".
std::string whisper_file_base(std::string_view download_url) {
  std::string base(download_url);
  if (base.find("/resolve/main") != std::string::npos) return base;
  if (base.find("/tree/main") != std::string::npos) {
    replace_all(base, "/tree/main/", "/resolve/main/");
    replace_all(base, "/tree/main", "/resolve/main");
    return base;
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/resolve/main";
}

void emit_model_now_exists() { core::events::emit("model-now-exists", true); }

namespace {
std::expected<void, std::string> download_whisper_files(const std::optional<std::string>& id) {
  // Resolved before the start event, so an unknown id fails without announcing a download.
  auto request = resolve_request(id);
  if (!request) return std::unexpected(request.error());
  const settings::AvailableModelEntry& entry = request->entry;

  debug_line(fmt::format("📥 Downloading {} ({} MB) - {}", entry.display_name,
                         entry.expected_size_mb, entry.description));
  core::events::emit("model-download-start", available_model_entry_json(entry));
  const auto run_start = Clock::now();

  auto hub = models::whisper_download_hub_dir();
  if (!hub) return std::unexpected(std::string("Home directory not found"));
  fs::path model_dir = *hub / models::hf_repo_dir_name(entry.model_name) / "snapshots" / "main";
  std::error_code ec;
  // A directory that already exists is not an error here, which lets a repeated or resumed run
  // pass.
  fs::create_directories(model_dir, ec);
  if (ec) return std::unexpected(murmur::base::os_error_text(ec));
  const std::string base = whisper_file_base(entry.download_url);
  const WeightsTarget target = weights_target(entry, base, model_dir);
  emit_stage(0, "0s",
             target.offset > 0 ? fmt::format("Resuming from {:.0f} MB...", mib(target.offset))
                               : "Connecting to server...");

  auto client = HttpClient::create();
  if (!client) return std::unexpected(client.error());
  HubListing listing(**client, entry.model_name);
  auto fetched = download_weights(**client, listing, entry, target, run_start);
  // Side files are tried only after complete weights. A cancellation in either step ends up in the
  // same result and is handled once below.
  if (fetched && *fetched == Fetched::Done)
    fetched = download_side_files(**client, listing, base, model_dir);
  if (!fetched) return std::unexpected(fetched.error());
  // Returned as success, after its own event and without the completion events.
  if (*fetched == Fetched::Cancelled) {
    debug_line("🛑 Download cancelled by user");
    core::events::emit("model-download-cancelled", nullptr);
    return {};
  }

  // The only place that reports 100, reached when the weights are in place and each side file is
  // present or skipped.
  emit_stage(100, format_elapsed(whole_seconds(Clock::now() - run_start)), "Complete");
  core::events::emit("model-download-complete", request->completion_id);
  emit_model_now_exists();
  debug_line("🎉 CT2 model fully downloaded and ready!");
  return {};
}
}  // namespace

std::expected<void, FetchError> download_whisper_model_files(const std::optional<std::string>& id) {
  auto r = download_whisper_files(id);
  // A cancellation never gets here as an error, so end_failed_download would treat what this
  // returns as a real failure.
  if (!r) return std::unexpected(FetchError{FetchErrorKind::Other, std::move(r.error())});
  return {};
}

}  // namespace murmurline::model_download
