/*
 * Sends each progress line to the log and to one process-wide buffer. Readers get copies, so the
 * lock is held for the copy alone.
 */
#include "transcription_dispatch/debug_log.hpp"

#include <deque>
#include <mutex>

#include "core/log.hpp"

namespace murmurline::transcription {
namespace {
struct Ring {
  std::mutex mutex;
  std::deque<std::string> lines;
};
Ring& ring() {
  static auto* r = new Ring();  // lives as long as the process, also for late callers
  return *r;
}
}  // namespace

void log_transcription_debug(std::string line) {
  core::log::info("murmurline_lib::commands::transcription", "{}", line);
  auto& r = ring();
  std::lock_guard lock(r.mutex);
  // The move comes after the log call, which still needs the text.
  r.lines.push_back(std::move(line));
  while (r.lines.size() > kDebugLogCapacity) r.lines.pop_front();
}

std::vector<std::string> debug_log_lines() {
  auto& r = ring();
  std::lock_guard lock(r.mutex);
  return {r.lines.begin(), r.lines.end()};
}

std::expected<nlohmann::json, std::string> get_debug_logs() {
  auto lines = debug_log_lines();
  // Starting from an explicit array makes an empty ring reply [] instead of null.
  nlohmann::json out = nlohmann::json::array();
  for (auto& l : lines) out.push_back(std::move(l));
  return out;
}

}  // namespace murmurline::transcription
