/*
 * Keeps the note of a recording as JSON and puts into words how one ended without a stop.
 * write_state stores the note with spare room and returns a descriptor and the size; write_end
 * needs both to write the end over it in place, without the file growing. Later, parse_state reads
 * the note back and ended_status completes it from the sound file, which also covers a recorder
 * that had no chance to write its end.
 */
#include "cli/record_state.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "audio/wav.hpp"
#include "core/fs.hpp"
#include "ipc/ipc.hpp"

namespace murmurline::cli::recording {
namespace stdfs = std::filesystem;
using json = nlohmann::json;
using core::UniqueFd;
using ipc::shown_path;

std::string errno_text(int e) { return std::strerror(e); }

std::string_view stop_words(OutputWording w) {
  return w == OutputWording::McpTool ? "the `stop` tool" : "`murmurline stop`";
}
std::string_view output_words(OutputWording w) {
  return w == OutputWording::McpTool ? "the `output` argument" : "--output";
}

// sigabbrev_np leaves out the prefix and returns null for a number it does not know: 15 gives
// SIGTERM, 200 gives "signal 200".
std::string signal_name(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? fmt::format("SIG{}", abbrev) : fmt::format("signal {}", sig);
}

// The milliseconds are cut off, not rounded: 61999 becomes 61 s and so 1970-01-01T00:01:01Z.
std::string iso_utc(std::int64_t unix_ms) {
  std::time_t secs = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::int64_t now_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives nullopt for broken JSON, a missing required key or a value of the wrong type, which all
// throw json::exception. The device and the end may be absent.
std::optional<StateFile> parse_state(const std::string& text) {
  try {
    json j = json::parse(text);
    StateFile s;
    s.pid = j.at("pid").get<long>();
    s.file = j.at("file").get<std::string>();
    s.started = j.at("started").get<std::string>();
    s.started_unix_ms = j.at("started_unix_ms").get<std::int64_t>();
    if (j.contains("device") && j["device"].is_string()) s.device = j["device"].get<std::string>();
    if (j.contains("ended_unix_ms") && j["ended_unix_ms"].is_number_integer()) {
      s.ended_unix_ms = j["ended_unix_ms"].get<std::int64_t>();
      s.reason = j.value("reason", std::string());
    }
    // A pid of 0 or below could be mixed up with lock_holder's answers for a free or unnamed
    // holder.
    if (s.pid <= 0 || s.file.empty()) return std::nullopt;
    return s;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

json state_json(const StateFile& s) {
  json j = {{"pid", s.pid},
            {"file", s.file},
            {"started", s.started},
            {"started_unix_ms", s.started_unix_ms},
            {"device", s.device ? json(*s.device) : json(nullptr)}};
  if (s.ended_unix_ms) {
    // For human readers only: parse_state goes by ended_unix_ms.
    j["ended"] = iso_utc(*s.ended_unix_ms);
    j["ended_unix_ms"] = *s.ended_unix_ms;
    j["reason"] = s.reason;
  }
  return j;
}

// Bytes that are not UTF-8 are replaced instead of throwing, which write_end relies on when it
// cuts a reason in the middle of a character.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::expected<Take, std::string> read_take(const stdfs::path& file) {
  struct stat st {};
  auto fd = core::fs::open_regular_file(file, {.follow_links = false}, &st);
  if (!fd) return std::unexpected(fd.error().message);
  auto reader = audio::wav::WavBlockReader::open_fd(std::move(*fd), true);
  if (!reader) return std::unexpected(reader.error().display());
  Take take;
  // The cast keeps the fraction: 72000 at a rate of 48000 gives 1.5 s.
  take.seconds = static_cast<double>(reader->size_hint()) / reader->spec().sample_rate;
  take.changed_unix_ms =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return take;
}

RecordingStatus ended_status(const StateFile& s) {
  RecordingStatus out;
  out.state = RecordingStatus::State::Ended;
  out.pid = s.pid;
  out.file = s.file;
  out.started = s.started;
  out.started_unix_ms = s.started_unix_ms;
  out.device = s.device;
  // 0 stands for an end whose time is not known yet.
  std::int64_t ended_ms = s.ended_unix_ms.value_or(0);
  out.reason = s.ended_unix_ms ? s.reason
                               : fmt::format(
                                     "its recorder (pid {}) was ended without a stop, "
                                     "by a signal it cannot answer (SIGKILL), a crash or "
                                     "the system going down",
                                     s.pid);
  auto take = read_take(out.file);
  // Without a written end, the last change of the sound file is the closest sign of when the
  // recorder stopped. If that file cannot be read either, the start time is shown as the end.
  if (!s.ended_unix_ms && take) ended_ms = take->changed_unix_ms;
  out.ended = iso_utc(ended_ms ? ended_ms : s.started_unix_ms);
  if (take)
    out.seconds = take->seconds;
  else
    out.reason += fmt::format("; and its file is not readable: {}", take.error());
  return out;
}

std::string ended_text(const RecordingStatus& s) {
  return fmt::format(
      "the last recording ended without a stop at {}: {:.2f} s into {} (since {}): {}", s.ended,
      s.seconds, s.file.string(), s.started, s.reason);
}

std::expected<UniqueFd, std::string> write_state(const ipc::RunDir& dir, const StateFile& s,
                                                 std::size_t& size) {
  std::string text = dump(state_json(s));
  // JSON ignores trailing spaces, so the note stays readable while holding room for the end
  // fields.
  text.append(kStateReserve, ' ');
  size = text.size();
  const stdfs::path path = dir.path() / kRecordStateName;
  if (auto w = core::fs::write_atomic(path, text, 0600); !w) return std::unexpected(w.error());
  // Opened after the write, so the descriptor is on the file just put in place.
  auto fd = ipc::open_run_file(dir, kRecordStateName, O_WRONLY);
  if (!fd)
    return std::unexpected(fmt::format("cannot open {}: {}", shown_path(path), fd.error().reason));
  return std::move(*fd);
}

std::expected<void, std::string> write_end(int fd, std::size_t size, StateFile s) {
  s.ended_unix_ms = now_unix_ms();
  if (s.reason.size() > kMaxReasonBytes) s.reason.resize(kMaxReasonBytes);
  std::string text = dump(state_json(s));
  // A cut inside a UTF-8 sequence or escapes that grew: shorten until it fits.
  while (text.size() > size && !s.reason.empty()) {
    // Halving reaches an empty reason after a few rounds (400, 200, 100 and so on), so the loop
    // ends.
    s.reason.resize(s.reason.size() / 2);
    text = dump(state_json(s));
  }
  // Nothing has been written at this point, so the earlier state stays whole.
  if (text.size() > size) return std::unexpected(std::string("no room for the end"));
  // Padding to the exact old size covers all the earlier text: 420 bytes in a file of 1000 get 580
  // spaces. Any old text left behind the new JSON would make it fail to parse.
  text.append(size - text.size(), ' ');
  std::size_t off = 0;
  while (off < text.size()) {
    // A short write goes on from off, and the explicit offset makes the descriptor's own position
    // irrelevant.
    ssize_t n = ::pwrite(fd, text.data() + off, text.size() - off, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(errno_text());
    off += static_cast<std::size_t>(n);
  }
  // Success is reported only once the data has been flushed to the device.
  if (::fdatasync(fd) != 0) return std::unexpected(errno_text());
  return {};
}

// Writes the capture's chunks until its stream ends: after a stop signal, or after a write
// error or a fatal capture error (what is on disk is kept, the capture stopped and its

}  // namespace murmurline::cli::recording
