/*
 * Turns raw download numbers into short texts and JSON, and sends them out as
 * "model-download-progress" and "model-download-error" events. A full payload and a plain stage
 * both leave through emit_progress, while failures go through emit_download_error. The error
 * counter is the one piece of state shared between callers; speed samples belong to each
 * SpeedMeter.
 */
#include "model_download/progress.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <numeric>

#include "core/events.hpp"
#include "core/log.hpp"

namespace murmurline::model_download {

namespace {
std::atomic<std::uint64_t> g_errors_emitted{0};
}

void emit_download_error(const std::string& text) {
  // Counted before the event goes out, so a count read after the emit includes this error. Nothing
  // resets it, so only a change between two reads has meaning.
  g_errors_emitted.fetch_add(1);
  core::events::emit("model-download-error", text);
}

std::uint64_t download_errors_emitted() { return g_errors_emitted.load(); }

bool end_failed_download(const std::string& text, FetchErrorKind kind, bool already_announced) {
  if (kind == FetchErrorKind::Cancelled) {
    core::log::info("murmurline_lib::model_download", "Model download cancelled: {}", text);
    return true;
  }
  core::log::error("murmurline_lib::model_download", "Model download failed: {}", text);
  if (!already_announced) emit_download_error(text);
  return false;
}

std::string_view download_stage_name(DownloadStage stage) {
  switch (stage) {
    case DownloadStage::Downloading:
      return "Downloading";
    case DownloadStage::VerifyingIntegrity:
      return "VerifyingIntegrity";
    case DownloadStage::Complete:
      return "Complete";
  }
  return "Downloading";
}

nlohmann::json download_stage_to_json(DownloadStage stage) {
  return std::string(download_stage_name(stage));
}

nlohmann::ordered_json DownloadProgressPayload::to_json() const {
  nlohmann::ordered_json j;
  j["progress"] = progress;
  j["speed"] = speed;
  j["timeRemaining"] = time_remaining;
  j["timeElapsed"] = time_elapsed;
  j["status"] = status;
  // Without a file the three keys are left out altogether, not sent as null.
  if (file) {
    j["currentFile"] = file->current_file;
    j["fileIndex"] = file->file_index;
    j["totalFiles"] = file->total_files;
  }
  return j;
}

void emit_progress(const DownloadProgressPayload& payload) {
  core::events::emit("model-download-progress", payload.to_json());
}

void emit_stage(std::uint64_t progress, std::string time_elapsed, std::string status) {
  emit_progress(
      {.progress = progress, .time_elapsed = std::move(time_elapsed), .status = std::move(status)});
}

std::uint64_t percent_of(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  double p = static_cast<double>(done) / static_cast<double>(total) * 100.0;
  // Capped at 99 so that only an explicit stage can report 100: 199 of 200 bytes gives 99.5 and is
  // sent as 99.
  return static_cast<std::uint64_t>(std::min(99.0, p));
}

std::string format_elapsed(std::uint64_t seconds) {
  if (seconds >= 60) return fmt::format("{}m {}s", seconds / 60, seconds % 60);
  if (seconds >= 1) return fmt::format("{}s", seconds);
  return "";
}

std::string format_remaining(std::uint64_t seconds) {
  // Exactly 60 stays "60s" here, while format_elapsed turns it into "1m 0s"; 119 gives "1m".
  if (seconds > 60) return fmt::format("{}m", seconds / 60);
  if (seconds >= 1) return fmt::format("{}s", seconds);
  return "";
}

std::string format_speed(double mib_per_s) {
  // Written as a negated comparison so that NaN also yields the empty text.
  if (!(mib_per_s > 0.1)) return "";
  return fmt::format("{:.1f} MB/s", mib_per_s);
}

std::uint64_t remaining_seconds(std::uint64_t remaining_bytes, double mib_per_s) {
  if (!(mib_per_s > 0)) return 0;
  double s = static_cast<double>(remaining_bytes) / kMiB / mib_per_s;
  // Converting a double beyond the 64-bit range is undefined, so huge, infinite or NaN results are
  // caught before the cast.
  if (!(s < static_cast<double>(std::numeric_limits<std::uint64_t>::max())))
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(s);
}

double SpeedMeter::add(std::uint64_t bytes, double interval) {
  // 2,097,152 bytes in 0.5 s is 2 MiB / 0.5 = 4.0. A zero interval is stored as 0.0 instead of
  // dividing by it.
  samples_.push_back(interval > 0 ? static_cast<double>(bytes) / kMiB / interval : 0.0);
  if (samples_.size() > 10) samples_.pop_front();
  return mean();
}

double SpeedMeter::mean() const {
  if (samples_.empty()) return 0;
  return std::accumulate(samples_.begin(), samples_.end(), 0.0) /
         static_cast<double>(samples_.size());
}

}  // namespace murmurline::model_download
