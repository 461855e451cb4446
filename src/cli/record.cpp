#include "cli/record.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <utility>

#include "audio/wav.hpp"
#include "audio/wav_writer.hpp"
#include "cli/program_identity.hpp"
#include "core/fs.hpp"
#include "core/unique_fd.hpp"
#include "ipc/ipc.hpp"
#include "ipc/run_dir.hpp"
#include "murmur_audio/capture.hpp"
#include "murmur_base/utf8.hpp"

namespace murmurline::cli {
namespace {
namespace stdfs = std::filesystem;
using json = nlohmann::json;
using core::UniqueFd;
using ipc::shown_path;
using namespace std::chrono_literals;

// A path of up to PATH_MAX bytes, escaped, and a few small members.
constexpr std::size_t kMaxStateBytes = 65536;
// Room reserved in the state file beyond its first content, for the end that a recording
// which ends itself writes into the same blocks; a reason longer than kMaxReasonBytes is cut.
constexpr std::size_t kStateReserve = 2048;
constexpr std::size_t kMaxReasonBytes = 1024;
constexpr auto kStartTimeout = 20s;  // opening a device (or parec) is quick when it works
// The caller's own bound: the launcher's time-out, then the clean-up after it.
constexpr auto kLauncherTimeout = kStartTimeout + 10s;
constexpr auto kStopTimeout = 30s;  // the capture's shutdown is a poll, the rest an fsync

// The running program itself, also after an in-place upgrade has replaced its file.
constexpr const char* kRecorderProgram = "/proc/self/exe";

std::string errno_text(int e = errno) { return std::strerror(e); }

// How the asker stops a recording and names its file.
std::string_view stop_words(OutputWording w) {
  return w == OutputWording::McpTool ? "the `stop` tool" : "`murmurline stop`";
}
std::string_view output_words(OutputWording w) {
  return w == OutputWording::McpTool ? "the `output` argument" : "--output";
}

// glibc 2.36 declares these without C linkage for C++; the system calls are stable.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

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

// ---- the lock ----------------------------------------------------------------------------

// Who holds the recorder's lock, as the kernel says: 0 when nobody does, -1 when a holder
// the kernel does not name (an open-file-description lock) does.
std::expected<pid_t, std::string> lock_holder(int fd, const stdfs::path& path) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_GETLK, &fl) != 0)
    return std::unexpected(
        fmt::format("cannot test the recording lock {}: {}", shown_path(path), errno_text()));
  if (fl.l_type == F_UNLCK) return 0;
  return fl.l_pid > 0 ? fl.l_pid : -1;
}

bool try_lock(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  return ::fcntl(fd, F_SETLK, &fl) == 0;
}

std::string lock_error(const stdfs::path& path, const ipc::RunDirError& e) {
  return fmt::format("cannot use the recording lock {}: {}", shown_path(path), e.reason);
}

// ---- the state file ----------------------------------------------------------------------

struct StateFile {
  long pid = 0;
  std::string file;
  std::string started;
  std::int64_t started_unix_ms = 0;
  std::optional<std::string> device;
  std::optional<std::int64_t> ended_unix_ms;  // set once the recording ended without a stop
  std::string reason;
};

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
    j["ended"] = iso_utc(*s.ended_unix_ms);
    j["ended_unix_ms"] = *s.ended_unix_ms;
    j["reason"] = s.reason;
  }
  return j;
}

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// What the file of a recording that ended holds, and when it ended if its recorder could not
// say (killed: the file's last change).
RecordingStatus ended_status(const StateFile& s) {
  RecordingStatus out;
  out.state = RecordingStatus::State::Ended;
  out.pid = s.pid;
  out.file = s.file;
  out.started = s.started;
  out.started_unix_ms = s.started_unix_ms;
  out.device = s.device;
  std::int64_t ended_ms = s.ended_unix_ms.value_or(0);
  out.reason = s.ended_unix_ms ? s.reason
                               : fmt::format(
                                     "its recorder (pid {}) was ended without a stop "
                                     "(killed, or it crashed)",
                                     s.pid);
  struct stat st {};
  if (!s.ended_unix_ms && ::stat(out.file.c_str(), &st) == 0)
    ended_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  out.ended = iso_utc(ended_ms ? ended_ms : s.started_unix_ms);
  auto reader = audio::wav::WavBlockReader::open(out.file, true);
  if (reader)
    out.seconds = static_cast<double>(reader->size_hint()) / reader->spec().sample_rate;
  else
    out.reason += fmt::format("; and its file is not readable: {}", reader.error().display());
  return out;
}

std::string ended_text(const RecordingStatus& s) {
  return fmt::format(
      "the last recording ended without a stop at {}: {:.2f} s into {} (since {}): {}", s.ended,
      s.seconds, s.file.string(), s.started, s.reason);
}

// ---- looking at the run directory ----------------------------------------------------------

std::string holder_not_trusted(const identity::Identity& id, const stdfs::path& lock) {
  if (id.match == identity::Match::OtherBuild)
    return fmt::format(
        "the recording lock {} is held by process {}, a recorder of another build of "
        "Murmurline ({}), which this one does not signal: end it with `kill {}` (it finishes "
        "its file on that signal)",
        shown_path(lock), id.pid, id.executable, id.pid);
  return fmt::format(
      "the recording lock {} is held by process {}, which is not a recorder of "
      "this user's Murmurline: {}",
      shown_path(lock), id.pid, id.detail);
}

struct Look {
  RecordingStatus status;
  std::optional<ipc::RunDir> dir;
  UniqueFd lock;   // with the lock taken by us when asked to claim a free one
  UniqueFd pidfd;  // Recording and Starting: the recorder, checked
};

// What the run directory says. With `claim`, a free lock is taken (and kept in the result),
// so that an end left there can be cleared without a recorder starting meanwhile.
std::expected<Look, std::string> look(bool claim) {
  Look out;
  auto dir = ipc::open_run_dir(/*create=*/false);
  if (!dir) {
    if (dir.error().missing) return out;
    return std::unexpected(dir.error().reason);
  }
  const stdfs::path lock_path = dir->path() / kRecordLockName;
  auto lock = ipc::open_run_file(*dir, kRecordLockName, claim ? O_RDWR : O_RDONLY);
  if (!lock) {
    if (lock.error().missing) return out;  // no recorder ever ran here
    return std::unexpected(lock_error(lock_path, lock.error()));
  }
  auto read_state = [&]() -> std::expected<std::optional<StateFile>, std::string> {
    auto text = ipc::read_run_file(*dir, kRecordStateName, kMaxStateBytes);
    if (!text) {
      if (text.error().missing) return std::nullopt;
      return std::unexpected(fmt::format(
          "cannot read {}: {}", shown_path(dir->path() / kRecordStateName), text.error().reason));
    }
    return parse_state(*text);
  };
  // The holder can change between two looks (a recorder ends, another starts): a few rounds.
  for (int round = 0; round < 5; ++round) {
    auto holder = lock_holder(lock->get(), lock_path);
    if (!holder) return std::unexpected(holder.error());
    if (*holder == 0) {
      if (claim && !try_lock(lock->get())) continue;  // a recorder took it just now
      auto state = read_state();
      if (!state) return std::unexpected(state.error());
      if (*state) out.status = ended_status(**state);
      out.dir = std::move(*dir);
      out.lock = std::move(*lock);
      return out;
    }
    if (*holder < 0)
      return std::unexpected(fmt::format(
          "the recording lock {} is held by a process the system does not name (a recorder of "
          "an older Murmurline?): end that recorder, or remove the lock once none runs",
          shown_path(lock_path)));
    UniqueFd pidfd(pidfd_open(*holder));
    if (!pidfd) {
      if (errno == ESRCH) continue;  // it ended since
      return std::unexpected(fmt::format(
          "cannot reach process {} that holds the recording lock: {}", *holder, errno_text()));
    }
    const identity::Identity id = identity::identify_process(*holder);
    // Still the holder, and still the process the pidfd pins: the identity was of it.
    auto again = lock_holder(lock->get(), lock_path);
    if (!again) return std::unexpected(again.error());
    if (*again != *holder || (pidfd_send_signal(pidfd.get(), 0) != 0 && errno == ESRCH)) continue;
    if (id.match != identity::Match::ThisProgram)
      return std::unexpected(holder_not_trusted(id, lock_path));
    auto state = read_state();
    if (!state) return std::unexpected(state.error());
    out.status.pid = *holder;
    // The lock is taken before the state is written: a state of another pid is an earlier
    // recorder's, and this one is starting.
    if (!*state || (*state)->pid != *holder || (*state)->ended_unix_ms) {
      out.status.state = RecordingStatus::State::Starting;
    } else {
      const StateFile& s = **state;
      out.status.state = RecordingStatus::State::Recording;
      out.status.file = s.file;
      out.status.started = s.started;
      out.status.started_unix_ms = s.started_unix_ms;
      out.status.device = s.device;
    }
    out.dir = std::move(*dir);
    out.lock = std::move(*lock);
    out.pidfd = std::move(pidfd);
    return out;
  }
  return std::unexpected(
      fmt::format("the recording lock {} keeps changing hands; try again", shown_path(lock_path)));
}

// Clears an end that has been told (the caller holds the free lock in `l`).
void clear_end(const Look& l) {
  if (l.dir) ::unlinkat(l.dir->fd(), kRecordStateName, 0);
}

// ---- starting ------------------------------------------------------------------------------

// A fresh name in the recordings folder: recording-YYYYMMDD-HHMMSS.wav, then -2, -3 ….
std::expected<stdfs::path, std::string> default_output() {
  stdfs::path dir = recordings_dir();
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(
        fmt::format("cannot create the recordings folder {}: {}", dir.string(), ec.message()));
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  for (int n = 1;; ++n) {
    stdfs::path p = dir / (n == 1 ? fmt::format("recording-{}.wav", stamp)
                                  : fmt::format("recording-{}-{}.wav", stamp, n));
    if (!stdfs::exists(stdfs::symlink_status(p))) return p;
  }
}

void write_line(int fd, const std::string& line) {
  std::string s = line + "\n";
  const char* p = s.data();
  std::size_t n = s.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

enum class Heard { Final, End, TimedOut };

// Reads lines from `fd` and hands each to `on_line` until it returns true (Final), the
// writers are gone (End) or the deadline passes.
template <class F>
Heard read_lines(int fd, std::chrono::steady_clock::time_point deadline, F&& on_line) {
  std::string buf;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Heard::TimedOut;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return Heard::TimedOut;
    char chunk[4096];
    ssize_t got = n < 0 ? -1 : ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return Heard::End;
    buf.append(chunk, static_cast<std::size_t>(got));
    if (buf.size() > kMaxStateBytes) return Heard::End;
    std::size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (on_line(line)) return Heard::Final;
    }
  }
}

std::string how_it_ended(int wstatus) {
  if (WIFSIGNALED(wstatus))
    return fmt::format("killed by signal {} ({})", WTERMSIG(wstatus),
                       ::strsignal(WTERMSIG(wstatus)));
  if (WIFEXITED(wstatus)) return fmt::format("exit status {}", WEXITSTATUS(wstatus));
  return "ended";
}

// Async-signal-safe: "exec-failed ERRNO\n" on `fd`.
void report_exec_failure(int fd, int err) {
  char buf[32] = "exec-failed ";
  std::size_t n = std::strlen(buf);
  char digits[12];
  std::size_t d = 0;
  unsigned v = static_cast<unsigned>(err);
  do {
    digits[d++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && d < sizeof digits);
  while (d > 0) buf[n++] = digits[--d];
  buf[n++] = '\n';
  [[maybe_unused]] ssize_t w = ::write(fd, buf, n);
}

}  // namespace

std::filesystem::path recordings_dir() {
  return ipc::ipc_runtime_dir().parent_path() / "recordings";
}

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
  double secs =
      std::max<double>(0, static_cast<double>(now_unix_ms() - s.started_unix_ms) / 1000.0);
  return fmt::format("Recording since {} ({:.1f} s) into {} (pid {}{})", s.started, secs,
                     s.file.string(), s.pid, s.device ? ", device " + *s.device : std::string());
}

std::string status_json(const RecordingStatus& s) {
  json j = {{"recording", s.recording()}};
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

std::expected<StartedRecording, std::string> start_recording(const RecordRequest& request) {
  const OutputWording wording = request.wording;
  auto current = look(/*claim=*/false);
  if (!current) return std::unexpected(current.error());
  const RecordingStatus& s = current->status;
  if (s.state == RecordingStatus::State::Starting)
    return std::unexpected(std::string("a recording is already starting"));
  if (s.state == RecordingStatus::State::Recording)
    return std::unexpected(
        fmt::format("a recording is already running into {} (since {}); {} ends it",
                    s.file.string(), s.started, stop_words(wording)));
  StartedRecording started;
  if (s.state == RecordingStatus::State::Ended) started.previous = ended_text(s);
  current->lock.reset();

  stdfs::path output;
  if (request.output) {
    std::error_code ec;
    output = request.output->is_absolute() ? *request.output : stdfs::absolute(*request.output, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", request.output->string(), ec.message()));
    OutputOptions rule;
    rule.overwrite = request.overwrite;
    rule.wording = wording;
    if (auto ok = check_output(output, rule); !ok) return std::unexpected(ok.error().text);
  } else {
    auto d = default_output();
    if (!d) return std::unexpected(d.error());
    output = *d;
  }
  // The state file keeps the name as JSON text, which a name that is not UTF-8 would reach
  // altered: `stop` would then look for another file.
  if (!murmur::base::valid_utf8(output.native()))
    return std::unexpected(fmt::format(
        "the path {} is not valid UTF-8, and a recording keeps its file's path as UTF-8 text: "
        "choose a name (and folder) in UTF-8 with {}",
        shown_path(output), output_words(wording)));

  auto dir = ipc::open_run_dir(/*create=*/true);
  if (!dir) return std::unexpected(dir.error().reason);
  UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  auto log = ipc::open_run_file(*dir, kRecordLogName, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int pipe_fds[2];
  if (!devnull || ::pipe2(pipe_fds, O_CLOEXEC) != 0)
    return std::unexpected("cannot start the recorder: " + errno_text());
  UniqueFd report_rd(pipe_fds[0]), report_wr(pipe_fds[1]);
  const int log_fd = log ? log->get() : devnull.get();

  // Everything the child needs is built before fork: between fork and exec only
  // async-signal-safe calls are allowed (the caller may have threads).
  const std::string program = kRecorderProgram;
  std::vector<std::string> args = {program, kRecorderArg, "--report-fd",
                                   "3",     "--output",   output.string()};
  if (request.device) {
    args.push_back("--device");
    args.push_back(*request.device);
  }
  if (request.overwrite) args.push_back("--force");
  if (wording == OutputWording::McpTool) {
    args.push_back("--wording");
    args.push_back("tool");
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t launcher = ::fork();
  if (launcher < 0) return std::unexpected("cannot start the recorder: " + errno_text());
  if (launcher == 0) {
    ::setsid();
    ::dup2(devnull.get(), 0);
    ::dup2(devnull.get(), 1);
    ::dup2(log_fd, 2);
    ::dup2(report_wr.get(), 3);
    // Nothing else of the caller's stays open in the recorder (a shell's pipe would wait
    // for it to end).
    ::syscall(SYS_close_range, 4u, ~0u, 0u);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // An ignored signal stays ignored across exec and would never reach the stop loop.
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
    ::execv(program.c_str(), argv.data());
    report_exec_failure(3, errno);
    ::_exit(127);
  }
  report_wr.reset();
  std::optional<std::string> error;
  bool ok = false;
  const Heard heard =
      read_lines(report_rd.get(), std::chrono::steady_clock::now() + kLauncherTimeout,
                 [&](const std::string& line) {
                   if (line == "ok") return ok = true;
                   if (line.starts_with("error ")) {
                     error = line.substr(6);
                     return true;
                   }
                   if (line.starts_with("exec-failed ")) {
                     error = fmt::format("cannot run the recorder ({}): {}", program,
                                         errno_text(std::atoi(line.c_str() + 12)));
                     return true;
                   }
                   return false;
                 });
  if (heard == Heard::TimedOut) ::kill(launcher, SIGKILL);  // our own child, not collected yet
  int wstatus = 0;
  while (::waitpid(launcher, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (ok) {
    started.file = output;
    return started;
  }
  if (error) return std::unexpected(*error);
  if (heard == Heard::TimedOut)
    return std::unexpected(
        fmt::format("the recorder's launcher did not answer within {} s and "
                    "was ended",
                    kLauncherTimeout.count()));
  return std::unexpected(
      fmt::format("the recorder's launcher ended without a word ({})", how_it_ended(wstatus)));
}

std::expected<StoppedRecording, std::string> stop_recording() {
  auto l = look(/*claim=*/true);
  if (!l) return std::unexpected(l.error());
  using State = RecordingStatus::State;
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
  if (pidfd_send_signal(pidfd, SIGTERM) != 0 && errno != ESRCH)
    return std::unexpected(
        fmt::format("cannot stop the recorder (pid {}): {}", s.pid, errno_text()));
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
    clear_end(*after);
    return std::unexpected(ended_text(after->status));
  }
  auto reader = audio::wav::WavBlockReader::open(s.file, true);
  if (!reader)
    return std::unexpected(fmt::format("the recording {} is not readable: {}", s.file.string(),
                                       reader.error().display()));
  StoppedRecording out;
  out.file = s.file;
  out.seconds = static_cast<double>(reader->size_hint()) / reader->spec().sample_rate;
  return out;
}

namespace {

// ---- the recorder --------------------------------------------------------------------------

// The stop request arrives as a signal; it is read from the returned descriptor, and the
// capture threads inherit the blocked mask.
UniqueFd block_stop_signals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop_signals, sig);
  ::sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return UniqueFd(::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK));
}

std::string already_running(OutputWording wording) {
  auto s = recording_status();
  if (!s) return s.error();
  if (s->state == RecordingStatus::State::Recording)
    return fmt::format("a recording is already running into {} (since {}); {} ends it",
                       s->file.string(), s->started, stop_words(wording));
  return "a recording is already starting";
}

// The recording lock, held for as long as the descriptor stays open (a process's lock: no
// other descriptor of the file may be closed in this process meanwhile).
std::expected<UniqueFd, std::string> take_record_lock(const ipc::RunDir& dir,
                                                      OutputWording wording) {
  auto lock = ipc::open_run_file(dir, kRecordLockName, O_RDWR | O_CREAT, 0600);
  if (!lock) return std::unexpected(lock_error(dir.path() / kRecordLockName, lock.error()));
  if (!try_lock(lock->get())) return std::unexpected(already_running(wording));
  return std::move(*lock);
}

// The output file, unnamed until put in place (output_file.hpp); the caller has already
// worded a refusal for its asker, so this one states the fact alone.
std::expected<OutputFile, std::string> create_output(const stdfs::path& file, bool overwrite) {
  OutputOptions rule;
  rule.overwrite = overwrite;
  rule.wording = OutputWording::Plain;
  auto out = OutputFile::create(file, rule);
  if (!out) return std::unexpected(out.error().text);
  return std::move(*out);
}

// The state file: written whole (temporary file, then renamed), padded with spaces so that
// the end of the recording fits in the same bytes later; kept open for that.
std::expected<UniqueFd, std::string> write_state(const ipc::RunDir& dir, const StateFile& s,
                                                 std::size_t& size) {
  std::string text = dump(state_json(s));
  text.append(kStateReserve, ' ');
  size = text.size();
  const stdfs::path path = dir.path() / kRecordStateName;
  if (auto w = core::fs::write_atomic(path, text, 0600); !w) return std::unexpected(w.error());
  auto fd = ipc::open_run_file(dir, kRecordStateName, O_WRONLY);
  if (!fd)
    return std::unexpected(fmt::format("cannot open {}: {}", shown_path(path), fd.error().reason));
  return std::move(*fd);
}

// Writes the end into the state file's own bytes (no new space needed).
std::expected<void, std::string> write_end(int fd, std::size_t size, StateFile s) {
  s.ended_unix_ms = now_unix_ms();
  if (s.reason.size() > kMaxReasonBytes) s.reason.resize(kMaxReasonBytes);
  std::string text = dump(state_json(s));
  // A cut inside a UTF-8 sequence or escapes that grew: shorten until it fits.
  while (text.size() > size && !s.reason.empty()) {
    s.reason.resize(s.reason.size() / 2);
    text = dump(state_json(s));
  }
  if (text.size() > size) return std::unexpected(std::string("no room for the end"));
  text.append(size - text.size(), ' ');
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::pwrite(fd, text.data() + off, text.size() - off, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(errno_text());
    off += static_cast<std::size_t>(n);
  }
  if (::fdatasync(fd) != 0) return std::unexpected(errno_text());
  return {};
}

// Writes the capture's chunks until its stream ends: after a stop signal, or after a write
// error or a fatal capture error (what is on disk is kept, the capture stopped and its
// stream drained). The reason it ended by itself, or nullopt after a stop.
std::optional<std::string> record_until_stopped(murmur_audio::capture::CaptureSession& session,
                                                audio::wav::WavFileWriter& writer,
                                                const UniqueFd& sigfd, const stdfs::path& file) {
  bool stop_requested = false, stopping = false;
  std::optional<std::string> reason;
  for (;;) {
    if (!stopping) {
      pollfd p{sigfd.get(), POLLIN, 0};
      if (sigfd && ::poll(&p, 1, 0) > 0) {
        stopping = stop_requested = true;
        murmur_audio::capture::stop_capture(session.handle);
      }
    }
    auto item = session.chunks.recv_timeout(100ms);
    if (!item) {
      if (item.error() == murmur_audio::RecvError::Disconnected) break;
      continue;
    }
    if (!*item) {
      std::fprintf(stderr, "murmurline recorder: %s\n", item->error().message.c_str());
      if (item->error().fatal && !reason) reason = item->error().message;
      continue;  // a fatal error ends the stream, which ends the loop
    }
    if (reason && stopping) continue;
    if (auto w = writer.append(**item); !w) {
      std::fprintf(stderr, "murmurline recorder: %s: %s\n", file.c_str(), w.error().c_str());
      if (!reason) reason = fmt::format("cannot write {}: {}", file.string(), w.error());
      if (!stopping) {
        stopping = true;
        murmur_audio::capture::stop_capture(session.handle);
      }
    }
  }
  if (!reason && !stop_requested) reason = "the microphone's stream ended";
  return reason;
}

struct RecorderArgs {
  int report = -1;
  std::optional<std::string> output, device;
  bool overwrite = false;
  OutputWording wording = OutputWording::CommandLine;
};

// The recorder proper, in the launcher's child. Its words go to `report`: "created DEV INO"
// once the output file has its name, then "ok", or "error MESSAGE".
int record(const RecorderArgs& a, int report) {
  auto fail = [&](const std::string& message) {
    write_line(report, "error " + message);
    return 1;
  };
  UniqueFd sigfd = block_stop_signals();
  auto dir = ipc::open_run_dir(/*create=*/true);
  if (!dir) return fail(dir.error().reason);
  auto lock = take_record_lock(*dir, a.wording);
  if (!lock) return fail(lock.error());
  const stdfs::path file = *a.output;
  auto out = create_output(file, a.overwrite);
  if (!out) return fail(out.error());
  auto writer_fd = out->dup_fd();
  if (!writer_fd) return fail(writer_fd.error().text);
  auto writer = audio::wav::WavFileWriter::start(*writer_fd, murmur_audio::capture::kOutputRate,
                                                 audio::wav::WavOutFormat::Pcm16);
  if (!writer) return fail(fmt::format("cannot write {}: {}", file.string(), writer.error()));
  murmur_audio::capture::CaptureRequest req;
  req.device = a.device;
  req.chunk_size = 1600;
  auto session = murmur_audio::capture::start_capture(req);
  if (!session) return fail(session.error().display());

  StateFile state;
  state.pid = ::getpid();
  state.file = file.string();
  state.started_unix_ms = now_unix_ms();
  state.started = iso_utc(state.started_unix_ms);
  state.device = a.device;
  std::size_t state_size = 0;
  auto state_fd = write_state(*dir, state, state_size);
  if (!state_fd) {
    murmur_audio::capture::stop_capture(session->handle);
    ::unlinkat(dir->fd(), kRecordStateName, 0);
    return fail(state_fd.error());
  }
  // The file takes its name only now that the recording runs: a failed start leaves the name
  // as it was.
  if (auto placed = out->commit(); !placed) {
    murmur_audio::capture::stop_capture(session->handle);
    ::unlinkat(dir->fd(), kRecordStateName, 0);
    return fail(placed.error().text);
  }
  {
    struct stat st {};
    ::fstat(out->fd(), &st);
    write_line(report, fmt::format("created {} {}", st.st_dev, st.st_ino));
  }
  write_line(report, "ok");

  std::optional<std::string> ended = record_until_stopped(*session, *writer, sigfd, file);
  murmur_audio::capture::stop_capture(session->handle);
  auto finished = writer->finish();
  if (!finished) {
    std::fprintf(stderr, "murmurline recorder: %s: %s\n", file.c_str(), finished.error().c_str());
    if (!ended) ended = fmt::format("cannot finish {}: {}", file.string(), finished.error());
  }
  if (!ended) {
    ::unlinkat(dir->fd(), kRecordStateName, 0);
    return 0;
  }
  // Ended by itself: the end stays for `status` and `stop` (the lock goes with this process).
  state.reason = *ended;
  if (auto w = write_end(state_fd->get(), state_size, state); !w)
    std::fprintf(stderr, "murmurline recorder: cannot keep the end in %s: %s\n",
                 (dir->path() / kRecordStateName).c_str(), w.error().c_str());
  return 1;
}

// After a failed start, with the recorder collected: what it made is removed. The output
// only when it is still the file the recorder created; the state only under the free lock
// (a recorder starting meanwhile is left alone).
void clean_failed_start(const stdfs::path& output, std::optional<std::pair<dev_t, ino_t>> created,
                        pid_t recorder) {
  struct stat st {};
  if (created && ::lstat(output.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_dev == created->first && st.st_ino == created->second)
    ::unlink(output.c_str());
  auto dir = ipc::open_run_dir(/*create=*/false);
  if (!dir) return;
  auto lock = ipc::open_run_file(*dir, kRecordLockName, O_RDWR);
  if (!lock || !try_lock(lock->get())) return;
  if (auto text = ipc::read_run_file(*dir, kRecordStateName, kMaxStateBytes)) {
    auto s = parse_state(*text);
    if (s && s->pid == recorder) ::unlinkat(dir->fd(), kRecordStateName, 0);
  }
  core::fs::remove_stale_temps(dir->path() / kRecordStateName);
}

}  // namespace

// The launcher: forks the recorder, relays its start to the caller on the report descriptor
// ("ok" or "error MESSAGE") and ends; a failed start is cleaned up first.
int run_recorder(const std::vector<std::string>& args) {
  RecorderArgs a;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--force") {
      a.overwrite = true;
      continue;
    }
    if (i + 1 >= args.size()) break;
    if (args[i] == "--report-fd") a.report = std::atoi(args[i + 1].c_str());
    if (args[i] == "--output") a.output = args[i + 1];
    if (args[i] == "--device") a.device = args[i + 1];
    if (args[i] == "--wording" && args[i + 1] == "tool") a.wording = OutputWording::McpTool;
    ++i;
  }
  if (a.report < 0 || !a.output) {
    std::fputs("murmurline: the recorder is started by `murmurline record`\n", stderr);
    return 2;
  }
  UniqueFd report(a.report);
  ::fcntl(a.report, F_SETFD, FD_CLOEXEC);
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    write_line(report.get(), "error cannot start the recorder: " + errno_text());
    return 1;
  }
  UniqueFd from_recorder(fds[0]), to_launcher(fds[1]);
  pid_t recorder = ::fork();
  if (recorder < 0) {
    write_line(report.get(), "error cannot start the recorder: " + errno_text());
    return 1;
  }
  if (recorder == 0) {
    // This process has no threads yet: the recorder goes on in it without an exec.
    report.reset();
    from_recorder.reset();
    std::fflush(stderr);
    ::_exit(record(a, to_launcher.get()));
  }
  to_launcher.reset();

  std::optional<std::string> error;
  std::optional<std::pair<dev_t, ino_t>> created;
  bool ok = false;
  const Heard heard = read_lines(
      from_recorder.get(), std::chrono::steady_clock::now() + kStartTimeout,
      [&](const std::string& line) {
        if (line == "ok") return ok = true;
        if (line.starts_with("error ")) {
          error = line.substr(6);
          return true;
        }
        unsigned long long dev = 0, ino = 0;
        if (std::sscanf(line.c_str(), "created %llu %llu", &dev, &ino) == 2)
          created = std::pair<dev_t, ino_t>{static_cast<dev_t>(dev), static_cast<ino_t>(ino)};
        return false;
      });
  if (ok) {
    write_line(report.get(), "ok");
    return 0;
  }
  // Not started: the recorder is ended (when it still runs) and collected, then its traces go.
  const bool timed_out = heard == Heard::TimedOut;
  if (timed_out) ::kill(recorder, SIGKILL);  // our own child, not collected yet
  int wstatus = 0;
  while (::waitpid(recorder, &wstatus, 0) < 0 && errno == EINTR) {
  }
  clean_failed_start(*a.output, created, recorder);
  if (!error)
    error = timed_out ? fmt::format("the recorder did not start within {} s and was ended",
                                    kStartTimeout.count())
                      : fmt::format("the recorder died while starting ({}); its log is {}",
                                    how_it_ended(wstatus),
                                    shown_path(ipc::ipc_runtime_dir() / kRecordLogName));
  write_line(report.get(), "error " + *error);
  return 1;
}

}  // namespace murmurline::cli
