#pragma once
// `murmurline record`, `stop` and `status`: a microphone recording into a 16 kHz mono 16-bit
// WAV file, made by a recorder process of our own that runs on after the command returns.
//
// Rules:
//   - one recording at a time per user; the recorder keeps it in the run directory (the one
//     of ipc-state.json, under the rule of ipc/run_dir.hpp: this user's, private, no links,
//     regular files of this user only; every reader keeps the same rule):
//     `recording.lock`, on which the recorder holds a (process-owned, POSIX) write lock for
//     as long as it lives, and `recording.json` (0600) with its pid, file and start time;
//   - the lock decides, not a pid in a file: a recorder that died (even by SIGKILL) has
//     released it; the process signalled by `stop` is the lock's holder as the kernel names
//     it, and only when it is this user's process of this program (cli/program_identity.hpp),
//     checked through a pidfd so that the look and the signal are about one process;
//   - every end is told: a recording that ended without a stop (a full disk, a lost device,
//     any signal it can answer but a stop's, named) leaves its end and reason in
//     `recording.json`, written into the room reserved at the start after removing
//     `recording.reserve` (a copy-on-write file system needs new blocks even there), and a
//     recorder killed by SIGKILL leaves its state without an end; `status` shows either,
//     `stop` reports it (exit status 1) and clears it;
//   - a stop is a SIGTERM carrying kStopValue, sent by one `stop` at a time (it holds
//     `recording.stop`): another meanwhile is told that the recording is being stopped;
//   - the take a state file names is measured only as the regular file of that name, opened
//     without blocking (core::fs::open_regular_file): whatever someone put in a removed take's
//     place (a FIFO, a device, a socket, a link) is told as not readable, never waited on;
//   - the recorder is this program re-executed, as a launcher (the caller's child, so a
//     long-lived caller such as `murmurline mcp` never collects zombies) that forks the
//     recorder, relays its "ok" or the true reason of its failure (its words, or how it died,
//     or the time-out), and on a failed start removes what it had made (the new WAV file,
//     the state file and its temporary files);
//   - the file is a valid WAV file at every moment (sizes patched after each block), and a
//     stop drains the capture to its last sample before the header is final;
//   - the file named by --output follows the output rule of output_file.hpp: a new file, or an
//     existing regular file only when replacing it is asked for, put in place once the
//     recording has started; a name that is not UTF-8 is refused (the state file keeps it as
//     text);
//   - messages name what the asker can use (OutputWording): options and commands on the
//     command line, the arguments and tools of the MCP server.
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
// Held by a `stop` while it stops the recorder: a second one meanwhile is told so.
inline constexpr const char* kRecordStopLockName = "recording.stop";
// Space kept for the end of a recording that fills the disk (recorder.cpp).
inline constexpr const char* kRecordReserveName = "recording.reserve";
// The internal first argument that makes the program the recorder.
inline constexpr const char* kRecorderArg = "__recorder";

struct RecordRequest {
  std::optional<std::filesystem::path> output;  // absent: a new name in the recordings folder
  std::optional<std::string> device;            // absent: the default input
  bool overwrite = false;                       // replace an existing regular file
  OutputWording wording = OutputWording::CommandLine;  // of a refusal
};

struct RecordingStatus {
  enum class State {
    None,       // no recording, and no end left to tell
    Starting,   // a recorder holds the lock but has not written its state yet
    Recording,  // a recorder records into `file`
    Ended,      // the last recording ended without a stop: `ended`, `reason`, `seconds`
  };
  State state = State::None;
  long pid = 0;
  std::filesystem::path file;
  std::string started;  // ISO 8601 UTC, e.g. 2026-12-16T10:15:00Z
  std::int64_t started_unix_ms = 0;
  std::optional<std::string> device;
  std::string ended;   // ISO 8601 UTC
  std::string reason;  // why it ended
  double seconds = 0;  // what its file holds
  bool recording() const { return state == State::Starting || state == State::Recording; }
};

struct StartedRecording {
  std::filesystem::path file;
  // The end of the previous recording, not told yet (it ended without a stop), in words.
  std::optional<std::string> previous;
};

struct StoppedRecording {
  std::filesystem::path file;
  double seconds = 0;
};

// Starts the recorder and returns the file it records into once it records.
std::expected<StartedRecording, std::string> start_recording(const RecordRequest& request);
// Ends the recording and waits until the file is final. A recording that had ended without a
// stop is an error that tells its end (and is cleared).
std::expected<StoppedRecording, std::string> stop_recording();
// An error when the run directory or the lock cannot be trusted.
std::expected<RecordingStatus, std::string> recording_status();

// The texts the command line and the MCP tools answer with.
std::string status_text(const RecordingStatus& status,
                        OutputWording wording = OutputWording::CommandLine);
std::string status_json(const RecordingStatus& status);
std::string stopped_text(const StoppedRecording& stopped);

// The recorder itself: `args` are the arguments after kRecorderArg. Returns the exit status.
int run_recorder(const std::vector<std::string>& args);

// Where a recording without --output goes: the folder beside the run directory.
std::filesystem::path recordings_dir();

}  // namespace murmurline::cli
