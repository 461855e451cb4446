/*
 * Answers the status and stop requests for a recording made by a separate recorder process. Both
 * start from look(), whose result carries the status and, for a stop, the run directory and the
 * recorder's pidfd. A stop takes the stop lock, looks again, signals the recorder, waits for it to
 * exit, and only then measures the file. The remaining functions turn a status or a result into a
 * sentence or JSON.
 */
#include "cli/record.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>

#include "cli/record_run_dir.hpp"
#include "cli/record_state.hpp"
#include "ipc/ipc.hpp"

namespace murmurline::cli {
namespace {
using json = nlohmann::json;
using namespace recording;
using core::UniqueFd;
using namespace std::chrono_literals;

constexpr auto kStopTimeout = 30s;  // the capture's shutdown is a poll, the rest an fsync

}  // namespace

std::filesystem::path recordings_dir() {
  return ipc::ipc_runtime_dir().parent_path() / "recordings";
}

// Calls no clear_end(), so asking for the status does not use up the note about a recording that
// ended by itself; stop_recording() clears it.
std::expected<RecordingStatus, std::string> recording_status() {
  auto l = look(/*claim=*/false);
  if (!l) return std::unexpected(l.error());
  return l->status;
}

std::string status_text(const RecordingStatus& s, OutputWording wording) {
  using State = RecordingStatus::State;
  switch (s.state) {
    case State::None:
      return "No recording is running.";
    case State::Starting:
      return "A recording is starting.";
    case State::Ended: {
      return fmt::format("No recording is running; {}. {} clears this note.", ended_text(s),
                         stop_words(wording));
    }
    case State::Recording:
      break;
  }
  // The wall clock may have been set back since the start, so a negative span is shown as 0. A
  // start at 10000 ms seen at 12500 ms gives 2.5 s.
  double secs =
      std::max<double>(0, static_cast<double>(now_unix_ms() - s.started_unix_ms) / 1000.0);
  return fmt::format("Recording since {} ({:.1f} s) into {} (pid {}{})", s.started, secs,
                     s.file.string(), s.pid, s.device ? ", device " + *s.device : std::string());
}

std::string status_json(const RecordingStatus& s) {
  json j = {{"recording", s.recording()}};
  // Also true while Starting, so these keys appear then too, holding whatever the status has so
  // far.
  if (s.recording()) {
    j["pid"] = s.pid;
    j["file"] = s.file.string();
    j["since"] = s.started;
    j["device"] = s.device ? json(*s.device) : json(nullptr);
  } else if (s.state == RecordingStatus::State::Ended) {
    j["ended"] = {{"file", s.file.string()},
                  {"since", s.started},
                  {"ended", s.ended},
                  {"seconds", s.seconds},
                  {"reason", s.reason}};
  }
  return dump(j);
}

std::string stopped_text(const StoppedRecording& r) {
  return fmt::format("Recorded {:.2f} s into {}", r.seconds, r.file.string());
}

std::expected<StoppedRecording, std::string> stop_recording() {
  auto l = look(/*claim=*/true);
  if (!l) return std::unexpected(l.error());
  using State = RecordingStatus::State;
  // One stop at a time tells the end; another meanwhile hears that it is being stopped. The
  // look is taken again under the stop lock: a stop that came just before may have ended it.
  UniqueFd stop_lock;
  if (l->status.state == State::Recording) {
    auto taken = take_stop_lock(*l->dir);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken)
      return std::unexpected(
          fmt::format("the recording into {} is already being stopped", l->status.file.string()));
    // Declared outside this block so that the lock is held until the function returns, through the
    // wait and the last look.
    stop_lock = std::move(**taken);
    l = look(/*claim=*/true);
    if (!l) return std::unexpected(l.error());
  }
  switch (l->status.state) {
    case State::None:
      return std::unexpected(std::string("No recording is running."));
    case State::Starting:
      return std::unexpected(std::string("a recording is still starting"));
    case State::Ended:
      clear_end(*l);
      return std::unexpected(ended_text(l->status));
    case State::Recording:
      break;
  }
  const RecordingStatus s = l->status;
  const int pidfd = l->pidfd.get();
  // ESRCH means the recorder has already exited. That is no failure here: the poll below returns
  // at once and the later look finds out how it ended.
  if (send_stop(pidfd) != 0 && errno != ESRCH)
    return std::unexpected(
        fmt::format("cannot stop the recorder (pid {}): {}", s.pid, errno_text()));
  // A pidfd becomes readable when its process exits, which also works for a process that is not
  // our child. The timeout is 30 s, passed as 30000 ms.
  pollfd p{pidfd, POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kStopTimeout).count()))) <
             0 &&
         errno == EINTR) {
  }
  if (n == 0)
    return std::unexpected(fmt::format("the recorder (pid {}) did not finish within {} s", s.pid,
                                       kStopTimeout.count()));
  l->lock.reset();
  // It may have ended itself just before the stop came (a full disk): then its end is told.
  if (auto after = look(/*claim=*/true);
      after && after->status.state == State::Ended && after->status.pid == s.pid) {
    // The pid comparison above keeps another recorder's end from being reported as this one's.
    clear_end(*after);
    return std::unexpected(ended_text(after->status));
  }
  // Read after the recorder has exited, so the length comes from the finished file and not from
  // the clock.
  auto take = read_take(s.file);
  if (!take)
    return std::unexpected(
        fmt::format("the recording {} is not readable: {}", s.file.string(), take.error()));
  StoppedRecording out;
  out.file = s.file;
  out.seconds = take->seconds;
  return out;
}

}  // namespace murmurline::cli
