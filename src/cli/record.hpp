#pragma once
// `murmurline record`, `stop` and `status`: a microphone recording into a 16 kHz mono 16-bit
// WAV file, made by a recorder process of our own that runs on after the command returns.
//
// Rules:
//   - one recording at a time per user; the recorder keeps it in the run directory (the one
//     of ipc-state.json, made 0700): `recording.lock`, on which the recorder holds a write
//     lock for as long as it lives, and `recording.json` (0600, written atomically) with its
//     pid, file and start time;
//   - the lock decides, not the pid: a recorder that died (even by SIGKILL) has released
//     it, so a left-over `recording.json` never reads as a running recording;
//   - the recorder is this program re-executed (the detached grandchild of the caller, so a
//     long-lived caller such as `murmurline mcp` never collects zombies); it reports back
//     through a pipe once its device is open and the file exists, or why it could not;
//   - the file is a valid WAV file at every moment (sizes patched after each block), and a
//     stop drains the capture to its last sample before the header is final;
//   - the file named by --output follows the output rule of output_file.hpp: a new file, or an
//     existing regular file only when replacing it is asked for, put in place once the
//     recording has started.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/output_file.hpp"

namespace murmurline::cli {

inline constexpr const char* kRecordLockName = "recording.lock";
inline constexpr const char* kRecordStateName = "recording.json";
inline constexpr const char* kRecordLogName = "recording.log";
// The internal first argument that makes the program the recorder.
inline constexpr const char* kRecorderArg = "__recorder";

struct RecordRequest {
  std::optional<std::filesystem::path> output;  // absent: a new name in the recordings folder
  std::optional<std::string> device;            // absent: the default input
  bool overwrite = false;                       // replace an existing regular file
  OutputWording wording = OutputWording::CommandLine;  // of a refused output
};

struct RecordingStatus {
  bool recording = false;
  long pid = 0;
  std::filesystem::path file;  // empty while a recorder is still starting
  std::string started;         // ISO 8601 UTC, e.g. 2026-12-16T10:15:00Z
  std::int64_t started_unix_ms = 0;
  std::optional<std::string> device;
};

struct StoppedRecording {
  std::filesystem::path file;
  double seconds = 0;
};

// Starts the recorder and returns the file it records into once it records.
std::expected<std::filesystem::path, std::string> start_recording(const RecordRequest& request);
// Ends the recording and waits until the file is final.
std::expected<StoppedRecording, std::string> stop_recording();
RecordingStatus recording_status();

// The texts the command line and the MCP tools answer with.
std::string status_text(const RecordingStatus& status);
std::string status_json(const RecordingStatus& status);
std::string stopped_text(const StoppedRecording& stopped);

// The recorder itself: `args` are the arguments after kRecorderArg. Returns the exit status.
int run_recorder(const std::vector<std::string>& args);

// Where a recording without --output goes: the folder beside the run directory.
std::filesystem::path recordings_dir();

// Reads a small file of the run directory within its format's bound: a regular file only,
// opened without blocking (a FIFO in its place must not hang the command), at most
// `max_bytes` (a link to /dev/zero or a huge file is refused, not read).
std::expected<std::string, std::string> read_run_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes);

}  // namespace murmurline::cli
