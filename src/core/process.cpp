/*
 * Starts programs with posix_spawn and follows them through a movable Child that owns the pipe
 * ends and remembers the exit status. spawn() finds the executable, prepares environment, pipes
 * and signal state, and leaves the parent only its own pipe ends. run() builds on it: it feeds
 * stdin, collects both outputs with poll until they close or the deadline passes, then reaps the
 * child.
 */
#include "core/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace murmurline::core::process {
namespace {

// Exit code 3 stays 3; death by SIGKILL (9) becomes 137.
int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// Resetting to -1 makes a second call harmless; the number may by then belong to another open
// file.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Child::Child(Child&& o) noexcept { *this = std::move(o); }
// Closes the pipes of the child being replaced but does not wait for it. The source ends up with
// no pid, so its wait() returns -1.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    pid_ = std::exchange(o.pid_, -1);
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}
Child::~Child() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

void Child::close_stdin() { close_fd(in_); }

// The status is cached because a pid can be reaped only once. Returns -1 when there is no child or
// waitpid fails.
int Child::wait() {
  if (status_) return *status_;
  if (pid_ < 0) return -1;
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  status_ = decode_status(st);
  return *status_;
}

std::optional<int> Child::try_wait() {
  if (status_) return status_;
  if (pid_ < 0) return std::nullopt;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  // waitpid returns 0 while the child still runs, which leaves status_ empty.
  if (r == pid_) status_ = decode_status(st);
  return status_;
}

void Child::kill(int signal) {
  // A reaped pid may have been reused, and kill() with pid -1 would signal every process we may
  // signal.
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

void Child::detach_reaped() {
  if (pid_ < 0 || status_) return;
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  // The thread gets its own copy of the pid, so this object may be destroyed at once.
  pid_t pid = std::exchange(pid_, -1);
  std::thread([pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::optional<std::filesystem::path> find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (::access(program.c_str(), X_OK) == 0) return std::filesystem::path(program);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // The <= lets a trailing colon count as an empty entry, which means the current directory.
  while (start <= p.size()) {
    std::size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::filesystem::path cand = std::filesystem::path(dir) / program;
    // Directories usually carry the execute bit too, so access() alone would accept them.
    if (::access(cand.c_str(), X_OK) == 0 && !std::filesystem::is_directory(cand)) return cand;
    start = end + 1;
  }
  return std::nullopt;
}

std::expected<Child, std::string> spawn(const SpawnOptions& o) {
  if (o.argv.empty()) return std::unexpected("spawn: empty argv");
  auto exe = find_program(o.argv[0]);
  if (!exe) return std::unexpected(fmt::format("{}: program not found", o.argv[0]));

  // Environment: inherited minus removed/overridden names, plus the extras.
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    std::string name(kv.substr(0, eq));
    // Overridden names are dropped here and added below, so an extra never appears beside its
    // inherited value.
    bool drop = o.extra_env.count(name) > 0;
    for (auto& r : o.remove_env) drop = drop || r == name;
    if (!drop) envs.emplace_back(kv);
  }
  for (auto& [k, v] : o.extra_env) envs.push_back(fmt::format("{}={}", k, v));
  std::vector<char*> envp;
  // Pointers are taken only once envs is complete, since growth would move the strings.
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  std::vector<std::string> args = o.argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* p : {in, out, err})
      for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) ::close(p[i]);
  };
  // Close-on-exec keeps these descriptors out of other children; the dup2 copies at 0, 1 and 2 do
  // not inherit the flag.
  if ((o.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) ||
      (o.capture_stdout && ::pipe2(out, O_CLOEXEC) != 0) ||
      (o.capture_stderr && ::pipe2(err, O_CLOEXEC) != 0)) {
    cleanup();
    return std::unexpected(fmt::format("pipe: {}", std::strerror(errno)));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (o.pipe_stdin)
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  else if (o.null_stdin)
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (o.capture_stdout) posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (o.capture_stderr) posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (o.cwd) posix_spawn_file_actions_addchdir_np(&fa, o.cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Ignored signals and the blocked mask survive exec, and run() ignores SIGPIPE in this process,
  // so the child gets defaults and an empty mask.
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &def);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe->c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    cleanup();
    return std::unexpected(fmt::format("{}: {}", o.argv[0], std::strerror(rc)));
  }
  Child c;
  c.pid_ = pid;
  if (o.pipe_stdin) {
    ::close(in[0]);
    c.in_ = in[1];
  }
  // The parent must drop its copy of the write end, or reading would never reach end of file.
  if (o.capture_stdout) {
    ::close(out[1]);
    c.out_ = out[0];
  }
  if (o.capture_stderr) {
    ::close(err[1]);
    c.err_ = err[0];
  }
  return c;
}

std::expected<Output, std::string> run(SpawnOptions options,
                                       std::optional<std::chrono::milliseconds> timeout,
                                       const std::string& stdin_data) {
  options.capture_stdout = true;
  options.capture_stderr = true;
  // Without input the child's stdin follows null_stdin, by default /dev/null.
  options.pipe_stdin = !stdin_data.empty();
  auto child = spawn(options);
  if (!child) return std::unexpected(child.error());
  if (options.pipe_stdin) {
    // Small inputs only: written before reading, so the child must not fill its output first.
    std::size_t off = 0;
    ::signal(SIGPIPE, SIG_IGN);
    // write() may take only part of the data. With SIGPIPE ignored, a child that closed its stdin
    // ends the loop through an error.
    while (off < stdin_data.size()) {
      ssize_t n = ::write(child->stdin_fd(), stdin_data.data() + off, stdin_data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    // Gives the child end of file; a program that reads to the end would otherwise never finish.
    child->close_stdin();
  }
  Output result;
  auto deadline =
      timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
  int fds[2] = {child->stdout_fd(), child->stderr_fd()};
  std::string* bufs[2] = {&result.out, &result.err};
  bool open[2] = {true, true};
  char buf[8192];
  // Both pipes are polled together so that a child filling one cannot stall while we wait on the
  // other.
  while (open[0] || open[1]) {
    pollfd p[2];
    int n = 0;
    int map[2];
    for (int i = 0; i < 2; ++i)
      if (open[i]) {
        p[n] = {fds[i], POLLIN, 0};
        // Maps poll slots back to streams: once stdout has closed, slot 0 is stderr and map[0] is
        // 1.
        map[n++] = i;
      }
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      // Clamped at 0 because poll treats a negative timeout as endless.
      wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    int r = ::poll(p, n, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    // Only possible with a deadline. Output gathered so far is kept.
    if (r == 0) {
      result.timed_out = true;
      child->kill(SIGKILL);
      break;
    }
    for (int k = 0; k < n; ++k) {
      // A hang-up can come without POLLIN; the read then returns 0 and closes the stream.
      if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(p[k].fd, buf, sizeof buf);
      if (got > 0)
        bufs[map[k]]->append(buf, static_cast<std::size_t>(got));
      else if (got == 0 || errno != EINTR)
        open[map[k]] = false;
    }
  }
  // Also reaps a child killed on timeout.
  result.status = child->wait();
  return result;
}

}  // namespace murmurline::core::process
