#include "cli/record_launcher.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "cli/record.hpp"
#include "cli/record_run_dir.hpp"
#include "cli/record_state.hpp"
#include "cli/recorder.hpp"
#include "core/fs.hpp"
#include "core/unique_fd.hpp"
#include "ipc/ipc.hpp"
#include "ipc/run_dir.hpp"
#include "murmur_base/utf8.hpp"

namespace murmurline::cli {
namespace recording {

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

Heard read_lines(int fd, std::chrono::steady_clock::time_point deadline,
                 const std::function<bool(const std::string&)>& on_line) {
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
    return fmt::format("killed by {} (signal {}: {})", signal_name(WTERMSIG(wstatus)),
                       WTERMSIG(wstatus), ::strsignal(WTERMSIG(wstatus)));
  if (WIFEXITED(wstatus)) return fmt::format("exit status {}", WEXITSTATUS(wstatus));
  return "ended";
}

}  // namespace recording

namespace {
namespace stdfs = std::filesystem;
using core::UniqueFd;
using ipc::shown_path;
using namespace recording;
using namespace std::chrono_literals;

constexpr auto kStartTimeout = 20s;  // opening a device (or parec) is quick when it works
// The caller's own bound: the launcher's time-out, then the clean-up after it.
constexpr auto kLauncherTimeout = kStartTimeout + 10s;

// The running program itself, also after an in-place upgrade has replaced its file.
constexpr const char* kRecorderProgram = "/proc/self/exe";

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
  ::unlinkat(dir->fd(), kRecordReserveName, 0);
  core::fs::remove_stale_temps(dir->path() / kRecordStateName);
}

}  // namespace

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
