// PulseAudio capture through `parec`, which delivers 16 kHz mono float32 itself.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "sources.hpp"

extern char** environ;

namespace murmur_audio::capture::detail {
namespace {

// Upper limit on how long the read loop goes without checking for a stop, which matters when there
// is no stop descriptor to poll.
constexpr int kPollMs = 50;

// Owns one descriptor. Copying is disabled because two owners would close the same number twice;
// reset closes early and leaves the destructor nothing to do.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Spawned {
  pid_t pid = -1;
  int error = 0;  // errno of a failed spawn
};

// argv only, never a shell. stdout goes to `out_fd`, stderr to /dev/null.
Spawned spawn_with_stdout(const std::vector<std::string>& args, int out_fd,
                          const std::optional<std::string>& pulse_server) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    // An inherited PULSE_SERVER is left out so that the entry appended below is the only one the
    // child sees.
    if (pulse_server && std::strncmp(*e, "PULSE_SERVER=", 13) == 0) continue;
    envs.emplace_back(*e);
  }
  if (pulse_server) envs.push_back("PULSE_SERVER=" + *pulse_server);
  std::vector<char*> envp;
  // Pointers are taken only once envs is complete, because growing the vector can move the
  // strings.
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store = args;
  std::vector<char*> argv;
  for (auto& s : argv_store) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The duplicate on descriptor 1 does not inherit close-on-exec, so it survives into the child
  // while the original pipe ends close there.
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  // Ignored signals and the signal mask carry over into a spawned program. Resetting both lets the
  // child die normally when it writes to a closed pipe.
  sigaddset(&def, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  Spawned s;
  int rc = posix_spawnp(&s.pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number instead of setting errno, and pid is unspecified on
  // failure, so it is put back to -1.
  if (rc != 0) {
    s.pid = -1;
    s.error = rc;
  }
  return s;
}

void kill_and_reap(pid_t pid) {
  // kill treats 0 and negative ids as process groups, and -1 as every process it may signal.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void run_parec_source(const std::optional<std::string>& device,
                      const std::optional<std::string>& pulse_server, SourceContext& ctx) {
  std::vector<std::string> args = {"parec", "--format=float32le", "--rate=16000", "--channels=1"};
  if (device) args.push_back("--device=" + *device);

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    ctx.setup_tx.send(std::unexpected(AudioError::capture("parec produced no stdout")));
    return;
  }
  Fd read_end(p[0]), write_end(p[1]);
  Spawned child = spawn_with_stdout(args, write_end.fd, pulse_server);
  // The parent must drop its write end, or read would never report end of file after the child
  // exits.
  write_end.reset();
  if (child.pid < 0) {
    ctx.setup_tx.send(std::unexpected(AudioError::capture(fmt::format(
        "parec unavailable (install pulseaudio-utils): {}", std::strerror(child.error)))));
    return;
  }
  {
    std::lock_guard lock(ctx.shared.mutex);
    // Input and output rates are equal here, so pushes copy samples straight through without
    // resampling.
    configure_accumulator(ctx.shared.acc, kOutputRate);
  }
  // This reply releases start_capture, so the accumulator has to be configured by now. Later
  // failures travel through the chunk channel instead.
  ctx.setup_tx.send(kOutputRate);

  unsigned char buf[4096];
  std::vector<unsigned char> carry;
  std::vector<float> samples;
  samples.reserve(1024);
  // Bounded waits: a stalled parec never keeps stop_capture from returning.
  while (!ctx.stop.requested()) {
    pollfd pfd[2] = {{read_end.fd, POLLIN, 0}, {ctx.stop.fd(), POLLIN, 0}};
    int r = ::poll(pfd, ctx.stop.fd() >= 0 ? 2 : 1, kPollMs);
    if (r == 0 || (r < 0 && errno == EINTR)) continue;
    if (r > 0 && pfd[0].revents == 0) continue;  // the stop request: the loop test ends it
    ssize_t got = r < 0 ? -1 : ::read(read_end.fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // End of file means parec closed its output; the capture then ends without an error item and
    // the remainder is still flushed.
    if (got == 0) break;
    if (got < 0) {
      ctx.chunk_tx.send(std::unexpected(
          StreamError{fmt::format("parec read error: {}", std::strerror(errno)), true}));
      break;
    }
    carry.insert(carry.end(), buf, buf + got);
    // A read may end inside a float. After 10 bytes, 2 samples are pushed and 2 bytes stay in
    // carry; 6 more bytes then complete another 2 samples.
    const std::size_t whole = carry.size() / 4;
    samples.resize(whole);
    std::memcpy(samples.data(), carry.data(), whole * 4);  // little-endian host
    carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(whole * 4));
    std::lock_guard lock(ctx.shared.mutex);
    if (!ctx.shared.poisoned) {
      try {
        push_capture_samples(ctx.shared.acc, samples);
      } catch (...) {
        ctx.shared.poisoned = true;
      }
    }
  }
  // Killing comes first because parec may still be running or blocked on a full pipe, and waiting
  // for it alone might not end.
  kill_and_reap(child.pid);
  flush_accumulator(ctx.shared);
}

bool pulse_source_listed(const std::string& name) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  Fd read_end(p[0]), write_end(p[1]);
  Spawned child =
      spawn_with_stdout({"pactl", "list", "short", "sources"}, write_end.fd, std::nullopt);
  write_end.reset();
  if (child.pid < 0) return false;
  std::string out;
  char buf[4096];
  // One deadline covers the whole query, so slow output cannot extend it. Whatever arrived before
  // it is still searched.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{read_end.fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t got = ::read(read_end.fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  kill_and_reap(child.pid);
  // Lines: index, name, driver, sample spec, state — tab separated.
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + start, end - start);
    auto t1 = line.find('\t');
    if (t1 != std::string_view::npos) {
      auto t2 = line.find('\t', t1 + 1);
      // Takes the second field: in "1<tab>mic<tab>drv" the tabs are at 1 and 5, giving 3
      // characters from position 2. Without a second tab the rest of the line is used, and the
      // name must match in full.
      auto field =
          line.substr(t1 + 1, t2 == std::string_view::npos ? std::string_view::npos : t2 - t1 - 1);
      if (field == name) return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace murmur_audio::capture::detail
