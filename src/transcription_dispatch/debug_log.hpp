#pragma once
// Progress lines of the model commands: logged at info and kept in a ring of the newest 50
// lines that the pages read with get_debug_logs().
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace murmurline::transcription {

inline constexpr std::size_t kDebugLogCapacity = 50;

void log_transcription_debug(std::string line);
// Command get_debug_logs (no arguments): the kept lines, oldest first.
std::expected<nlohmann::json, std::string> get_debug_logs();
// The same lines as a vector (tests, benchmarks).
std::vector<std::string> debug_log_lines();

}  // namespace murmurline::transcription
