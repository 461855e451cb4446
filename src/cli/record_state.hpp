#pragma once
// The state file of a recording (`recording.json` in the run directory): its format, the
// end a recording that ended by itself leaves in it, and the words shared by the recording
// commands. Written by the recorder (recorder.cpp), read by `stop`, `status` and `record`.
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cli/output_file.hpp"
#include "cli/record.hpp"
#include "core/unique_fd.hpp"
#include "ipc/run_dir.hpp"

namespace murmurline::cli::recording {

// A path of up to PATH_MAX bytes, escaped, and a few small members.
inline constexpr std::size_t kMaxStateBytes = 65536;
// Room reserved in the state file beyond its first content, for the end that a recording
// which ends itself writes into the same blocks; a reason longer than kMaxReasonBytes is cut.
inline constexpr std::size_t kStateReserve = 2048;
inline constexpr std::size_t kMaxReasonBytes = 1024;
// The reserve file's size: room for the blocks a copy-on-write file system needs to overwrite
// the state file, many times over.
inline constexpr std::size_t kReserveBytes = 65536;

struct StateFile {
  long pid = 0;
  std::string file;
  std::string started;
  std::int64_t started_unix_ms = 0;
  std::optional<std::string> device;
  std::optional<std::int64_t> ended_unix_ms;  // set once the recording ended without a stop
  std::string reason;
};

std::string errno_text(int e = errno);
// How the asker stops a recording and names its file.
std::string_view stop_words(OutputWording w);
std::string_view output_words(OutputWording w);

// "SIGTERM", "SIGXFSZ", … ("signal N" for one without a name).
std::string signal_name(int sig);

std::string iso_utc(std::int64_t unix_ms);
std::int64_t now_unix_ms();

std::optional<StateFile> parse_state(const std::string& text);
nlohmann::json state_json(const StateFile& s);
std::string dump(const nlohmann::json& j);

// What a take holds, read as every file named by a state file is: without blocking and only a
// regular file of that name (a FIFO, a device or a link planted in a removed take's place is
// refused at once, never waited on or followed).
struct Take {
  double seconds = 0;
  std::int64_t changed_unix_ms = 0;  // its last change
};
std::expected<Take, std::string> read_take(const std::filesystem::path& file);

// What the file of a recording that ended holds, and when it ended if its recorder could not
// say (killed: the file's last change).
RecordingStatus ended_status(const StateFile& s);
std::string ended_text(const RecordingStatus& s);

// The state file: written whole (temporary file, then renamed), padded with spaces so that
// the end of the recording fits in the same bytes later; kept open for that.
std::expected<core::UniqueFd, std::string> write_state(const ipc::RunDir& dir, const StateFile& s,
                                                       std::size_t& size);
// Writes the end into the state file's own bytes (no new space needed).
std::expected<void, std::string> write_end(int fd, std::size_t size, StateFile s);

}  // namespace murmurline::cli::recording
