#pragma once
// The "model-download-progress" payload and the texts in it.
#include <chrono>
#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "model_download/fetch_error.hpp"

namespace murmurline::model_download {

enum class DownloadStage { Downloading, VerifyingIntegrity, Complete };
std::string_view download_stage_name(DownloadStage stage);
nlohmann::json download_stage_to_json(DownloadStage stage);

struct FileProgress {
  std::string current_file;
  std::uint64_t file_index = 0;  // from 1
  std::uint64_t total_files = 0;
};

struct DownloadProgressPayload {
  std::uint64_t progress = 0;
  std::string speed;
  std::string time_remaining;
  std::string time_elapsed;
  std::string status;
  std::optional<FileProgress> file;  // only while a file's body streams in

  nlohmann::ordered_json to_json() const;
};

void emit_progress(const DownloadProgressPayload& payload);

// Emits "model-download-error" with the error text, and counts it: the command that ends a
// failed download announces the failure itself only when the run has not already done so.
void emit_download_error(const std::string& text);
std::uint64_t download_errors_emitted();

// The end of a failed download, for the pages and the log: a cancellation (an error of kind
// Cancelled, whatever its text) is not a failure; anything else is logged and, unless the run
// announced it already, emitted as "model-download-error" with `text`. Callers read
// `already_announced` while they still hold the download lock. Returns true for a cancellation.
bool end_failed_download(const std::string& text, FetchErrorKind kind, bool already_announced);
// The five common keys with empty speed and time remaining.
void emit_stage(std::uint64_t progress, std::string time_elapsed, std::string status);

inline constexpr double kMiB = 1048576.0;

// trunc(min(99, done / total * 100)); 0 when the total is unknown.
std::uint64_t percent_of(std::uint64_t done, std::uint64_t total);
// "{}m {}s" from 60 s, "{}s" from 1 s, "" for 0.
std::string format_elapsed(std::uint64_t seconds);
// "{}m" above 60 s, "{}s" for 1..60 s, "" for 0.
std::string format_remaining(std::uint64_t seconds);
// "{:.1} MB/s" above 0.1 MB/s, else "".
std::string format_speed(double mib_per_s);
// Seconds until `remaining_bytes` arrive at `mib_per_s` (saturating); 0 when the speed is 0.
std::uint64_t remaining_seconds(std::uint64_t remaining_bytes, double mib_per_s);

// Mean of the last ten speed samples (MB/s of 1,048,576 bytes).
class SpeedMeter {
 public:
  // Adds a sample for `bytes` received over `interval` seconds and returns the new mean.
  double add(std::uint64_t bytes, double interval);
  double mean() const;

 private:
  std::deque<double> samples_;
};

}  // namespace murmurline::model_download
