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
#include "core/fs.hpp"
#include "ipc/ipc.hpp"
#include "murmur_audio/capture.hpp"

namespace murmurline::cli {
namespace {
namespace stdfs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A path of up to PATH_MAX bytes, escaped, and a few small members.
constexpr std::size_t kMaxStateBytes = 16384;
constexpr auto kStartTimeout = 20s;  // opening a device (or parec) is quick when it works
constexpr auto kStopTimeout = 30s;   // the capture's shutdown is a poll, the rest an fsync

// The running program itself, also after an in-place upgrade has replaced its file.
constexpr const char* kRecorderProgram = "/proc/self/exe";

std::string errno_text(int e = errno) { return std::strerror(e); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

stdfs::path run_dir() { return ipc::ipc_runtime_dir(); }

// glibc 2.36 declares these without C linkage for C++; the system calls are stable.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// The run directory, private: created 0700, and an existing one of ours narrowed to 0700.
std::expected<stdfs::path, std::string> private_run_dir() {
  stdfs::path dir = run_dir();
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(fmt::format("cannot create the run directory {}: {}", dir.string(),
                                       ec ? ec.message() : errno_text()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected(fmt::format(
        "the run directory {} is not a directory of this user; remove it or set MURMURLINE_HOME",
        dir.string()));
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(
        fmt::format("cannot make the run directory {} private: {}", dir.string(), errno_text()));
  return dir;
}

// Whether some process holds the recorder's lock on the open lock file.
bool lock_held(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

// Open lock file descriptor, or none when the file does not exist (no recorder ever ran).
Fd open_lock(const stdfs::path& dir, bool create) {
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0);
  Fd fd(::open((dir / kRecordLockName).c_str(), flags, 0600));
  struct stat st {};
  if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd.reset();
  return fd;
}

std::optional<RecordingStatus> parse_state(const std::string& text) {
  try {
    json j = json::parse(text);
    RecordingStatus s;
    s.recording = true;
    s.pid = j.at("pid").get<long>();
    s.file = j.at("file").get<std::string>();
    s.started = j.at("started").get<std::string>();
    s.started_unix_ms = j.at("started_unix_ms").get<std::int64_t>();
    if (j.contains("device") && j["device"].is_string()) s.device = j["device"].get<std::string>();
    if (s.pid <= 0) return std::nullopt;
    return s;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::string iso_utc(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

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

// What the recorder says on its pipe: "pid N", then "ok" or "error MESSAGE".
struct RecorderReport {
  long pid = 0;
  std::optional<std::string> error;
  bool ok = false;
};

RecorderReport read_report(int fd, std::chrono::milliseconds timeout) {
  RecorderReport r;
  std::string buf;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char chunk[4096];
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(got));
    if (buf.size() > kMaxStateBytes) break;
    std::size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (line.rfind("pid ", 0) == 0) {
        r.pid = std::atol(line.c_str() + 4);
      } else if (line == "ok") {
        r.ok = true;
        return r;
      } else if (line.rfind("error ", 0) == 0) {
        r.error = line.substr(6);
        return r;
      }
    }
  }
  return r;
}

}  // namespace

std::expected<std::string, std::string> read_run_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes) {
  auto got = core::fs::read_small_file(path, max_bytes);
  if (!got)
    return std::unexpected(fmt::format("cannot read {}: {}", path.string(), got.error().message));
  return std::move(*got);
}

std::filesystem::path recordings_dir() { return run_dir().parent_path() / "recordings"; }

RecordingStatus recording_status() {
  const stdfs::path dir = run_dir();
  Fd lock = open_lock(dir, false);
  if (!lock || !lock_held(lock.get())) {
    // No recorder: a state file left by one that was killed says nothing any more.
    std::error_code ec;
    stdfs::remove(dir / kRecordStateName, ec);
    return {};
  }
  auto text = read_run_file(dir / kRecordStateName, kMaxStateBytes);
  std::optional<RecordingStatus> s = text ? parse_state(*text) : std::nullopt;
  if (!s) {
    // The lock is taken before the state is written: a recorder is starting.
    RecordingStatus starting;
    starting.recording = true;
    return starting;
  }
  return *s;
}

std::string status_text(const RecordingStatus& s) {
  if (!s.recording) return "No recording is running.";
  if (s.file.empty()) return "A recording is starting.";
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  double secs = std::max<double>(0, static_cast<double>(now_ms - s.started_unix_ms) / 1000.0);
  return fmt::format("Recording since {} ({:.1f} s) into {} (pid {}{})", s.started, secs,
                     s.file.string(), s.pid, s.device ? ", device " + *s.device : std::string());
}

std::string status_json(const RecordingStatus& s) {
  json j = {{"recording", s.recording}};
  if (s.recording) {
    j["pid"] = s.pid;
    j["file"] = s.file.string();
    j["since"] = s.started;
    j["device"] = s.device ? json(*s.device) : json(nullptr);
  }
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string stopped_text(const StoppedRecording& r) {
  return fmt::format("Recorded {:.2f} s into {}", r.seconds, r.file.string());
}

std::expected<std::filesystem::path, std::string> start_recording(const RecordRequest& request) {
  auto dir = private_run_dir();
  if (!dir) return std::unexpected(dir.error());
  if (auto s = recording_status(); s.recording)
    return std::unexpected(s.file.empty() ? std::string("a recording is already starting")
                                          : fmt::format("a recording is already running into {} "
                                                        "(since {}); `murmurline stop` ends it",
                                                        s.file.string(), s.started));
  stdfs::path output;
  if (request.output) {
    std::error_code ec;
    output = request.output->is_absolute() ? *request.output : stdfs::absolute(*request.output, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", request.output->string(), ec.message()));
    OutputOptions rule;
    rule.overwrite = request.overwrite;
    rule.wording = request.wording;
    if (auto ok = check_output(output, rule); !ok) return std::unexpected(ok.error().text);
  } else {
    auto d = default_output();
    if (!d) return std::unexpected(d.error());
    output = *d;
  }

  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  Fd log(::open((*dir / kRecordLogName).c_str(),
                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  int pipe_fds[2];
  if (!devnull || ::pipe2(pipe_fds, O_CLOEXEC) != 0)
    return std::unexpected("cannot start the recorder: " + errno_text());
  Fd report_rd(pipe_fds[0]), report_wr(pipe_fds[1]);
  const int log_fd = log ? log.get() : devnull.get();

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
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t middle = ::fork();
  if (middle < 0) return std::unexpected("cannot start the recorder: " + errno_text());
  if (middle == 0) {
    ::setsid();
    pid_t rec = ::fork();
    if (rec != 0) ::_exit(rec < 0 ? 1 : 0);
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
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  report_wr.reset();
  int wstatus = 0;
  while (::waitpid(middle, &wstatus, 0) < 0 && errno == EINTR) {
  }
  RecorderReport r = read_report(report_rd.get(), kStartTimeout);
  if (r.ok) return output;
  if (r.error) return std::unexpected(*r.error);
  if (r.pid > 0) ::kill(static_cast<pid_t>(r.pid), SIGKILL);
  return std::unexpected(r.pid > 0 ? std::string("the recorder did not start in time")
                                   : fmt::format("cannot start the recorder {}", program));
}

std::expected<StoppedRecording, std::string> stop_recording() {
  RecordingStatus s = recording_status();
  if (!s.recording) return std::unexpected(std::string("No recording is running."));
  if (s.file.empty()) return std::unexpected(std::string("a recording is still starting"));
  int pidfd = pidfd_open(static_cast<pid_t>(s.pid));
  if (pidfd < 0)
    return std::unexpected(
        fmt::format("cannot reach the recorder (pid {}): {}", s.pid, errno_text()));
  Fd pid_handle(pidfd);
  // The pid is the recorder's only while its lock is held and the state names it: checked
  // again now that the handle pins the process, so a reused pid is never signalled.
  RecordingStatus again = recording_status();
  if (!again.recording || again.pid != s.pid)
    return std::unexpected(std::string("No recording is running."));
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

// The stop request arrives as a signal; it is read from the returned descriptor, and the
// capture threads inherit the blocked mask.
Fd block_stop_signals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop_signals, sig);
  ::sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return Fd(::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK));
}

// The recording lock, held for as long as the descriptor stays open.
std::expected<Fd, std::string> take_record_lock(const stdfs::path& dir) {
  Fd lock = open_lock(dir, true);
  if (!lock)
    return std::unexpected(
        fmt::format("cannot open {}: {}", (dir / kRecordLockName).string(), errno_text()));
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(lock.get(), F_OFD_SETLK, &fl) != 0) {
    auto s = recording_status();
    return std::unexpected(s.file.empty()
                               ? std::string("a recording is already starting")
                               : fmt::format("a recording is already running into {} (since {})",
                                             s.file.string(), s.started));
  }
  return lock;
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

json recording_state(const stdfs::path& file, const std::optional<std::string>& device) {
  const auto started = std::chrono::system_clock::now();
  return {
      {"pid", ::getpid()},
      {"file", file.string()},
      {"started", iso_utc(started)},
      {"started_unix_ms",
       std::chrono::duration_cast<std::chrono::milliseconds>(started.time_since_epoch()).count()},
      {"device", device ? json(*device) : json(nullptr)}};
}

// Writes the capture's chunks until its stream ends: after a stop signal, or after a write
// error (what is on disk is kept, the capture stopped and its stream drained). Whether every
// chunk was written.
bool record_until_stopped(murmur_audio::capture::CaptureSession& session,
                          audio::wav::WavFileWriter& writer, const Fd& sigfd,
                          const stdfs::path& file) {
  bool stopping = false;
  std::optional<std::string> write_error;
  for (;;) {
    if (!stopping) {
      pollfd p{sigfd.get(), POLLIN, 0};
      if (sigfd && ::poll(&p, 1, 0) > 0) {
        stopping = true;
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
      continue;  // a fatal error ends the stream, which ends the loop
    }
    if (write_error) continue;
    if (auto w = writer.append(**item); !w) {
      write_error = w.error();
      std::fprintf(stderr, "murmurline recorder: %s: %s\n", file.c_str(), w.error().c_str());
      if (!stopping) {
        stopping = true;
        murmur_audio::capture::stop_capture(session.handle);
      }
    }
  }
  return !write_error;
}

}  // namespace

int run_recorder(const std::vector<std::string>& args) {
  int report = -1;
  std::optional<std::string> output, device;
  bool overwrite = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--force") {
      overwrite = true;
      continue;
    }
    if (i + 1 >= args.size()) break;
    if (args[i] == "--report-fd") report = std::atoi(args[i + 1].c_str());
    if (args[i] == "--output") output = args[i + 1];
    if (args[i] == "--device") device = args[i + 1];
    ++i;
  }
  if (report < 0 || !output) {
    std::fputs("murmurline: the recorder is started by `murmurline record`\n", stderr);
    return 2;
  }
  Fd report_fd(report);
  ::fcntl(report, F_SETFD, FD_CLOEXEC);
  auto fail = [&](const std::string& message) {
    write_line(report_fd.get(), "error " + message);
    return 1;
  };
  write_line(report, fmt::format("pid {}", ::getpid()));
  Fd sigfd = block_stop_signals();

  auto dir = private_run_dir();
  if (!dir) return fail(dir.error());
  auto lock = take_record_lock(*dir);
  if (!lock) return fail(lock.error());
  const stdfs::path file = *output;
  auto out = create_output(file, overwrite);
  if (!out) return fail(out.error());
  auto writer_fd = out->dup_fd();
  if (!writer_fd) return fail(writer_fd.error().text);
  auto writer = audio::wav::WavFileWriter::start(*writer_fd, murmur_audio::capture::kOutputRate,
                                                 audio::wav::WavOutFormat::Pcm16);
  if (!writer) return fail(fmt::format("cannot write {}: {}", file.string(), writer.error()));
  murmur_audio::capture::CaptureRequest req;
  req.device = device;
  req.chunk_size = 1600;
  auto session = murmur_audio::capture::start_capture(req);
  if (!session) return fail(session.error().display());

  const stdfs::path state_path = *dir / kRecordStateName;
  if (auto w = core::fs::write_atomic(
          state_path,
          recording_state(file, device).dump(-1, ' ', false, json::error_handler_t::replace), 0600);
      !w) {
    murmur_audio::capture::stop_capture(session->handle);
    return fail(w.error());
  }
  // The file takes its name only now that the recording runs: a failed start leaves the name
  // as it was.
  if (auto placed = out->commit(); !placed) {
    murmur_audio::capture::stop_capture(session->handle);
    std::error_code ec;
    stdfs::remove(state_path, ec);
    return fail(placed.error().text);
  }
  write_line(report_fd.get(), "ok");
  report_fd.reset();

  const bool written = record_until_stopped(*session, *writer, sigfd, file);
  murmur_audio::capture::stop_capture(session->handle);
  auto finished = writer->finish();
  if (!finished)
    std::fprintf(stderr, "murmurline recorder: %s: %s\n", file.c_str(), finished.error().c_str());
  std::error_code ec;
  stdfs::remove(state_path, ec);
  return finished && written ? 0 : 1;
}

}  // namespace murmurline::cli
