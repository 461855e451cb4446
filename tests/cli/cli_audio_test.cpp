// The audio commands of the real `murmurline` program, without the app: a recording from a
// microphone fed from a file (ALSA `file` PCM), stopped and compared with what was fed;
// transcode against sox's own decoding; and an MCP client that lists and calls every tool.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_env.hpp"
#include "audio/wav.hpp"
#include "cli/output_file.hpp"
#include "cli/record.hpp"
#include "cli/transcode.hpp"
#include "core/process.hpp"
#include "support/testing.hpp"

namespace murmurline::cli::test {
namespace {
namespace stdfs = std::filesystem;
namespace env = ::murmurline::testing::audio;
namespace mtest = ::murmurline::testing;
using json = nlohmann::json;
using namespace std::chrono_literals;
using mtest::EnvGuard;
using mtest::TempDir;

stdfs::path program() { return mtest::binary_dir() / "src" / "murmurline"; }

core::process::Output run(const std::vector<std::string>& args) {
  core::process::SpawnOptions o;
  o.argv = {program().string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.remove_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  o.capture_stdout = o.capture_stderr = true;
  auto r = core::process::run(o);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? *r : core::process::Output{};
}

// Waits for the process to end (it is no child of ours: a pidfd tells).
bool wait_gone(long pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int n = ::poll(&p, 1, -1);  // however long it takes: the test's own time-out is the hang guard
  ::close(fd);
  return n == 1;
}

// Waits until the recording's data chunk holds `samples` 16-bit samples, however long that takes
// (the test's own time-out is the hang guard).
bool wait_recorded(const stdfs::path& file, std::size_t samples) {
  for (;;) {
    std::error_code ec;
    auto size = stdfs::file_size(file, ec);
    if (!ec && size >= 44 + 2 * samples) return true;
    std::this_thread::sleep_for(10ms);  // polling the file the recorder writes
  }
}

mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class AudioCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { env::install_audio_home(); }
  void SetUp() override { run_dir_ = dir_.path() / "home" / "run"; }

  TempDir dir_;
  EnvGuard home_{"MURMURLINE_HOME", (dir_.path() / "home").string()};
  EnvGuard no_wsl1_{"WSL_DISTRO_NAME", std::nullopt};
  EnvGuard no_wsl2_{"WSL_INTEROP", std::nullopt};
  stdfs::path run_dir_;
};

TEST_F(AudioCommands, RecordingHoldsEverySampleFedToTheMicrophone) {
  auto fed = env::tone(24000, 16000);  // 1.5 s
  auto raw = dir_.path() / "mic.raw";
  env::write_raw_f32(raw, fed);
  EnvGuard mic("MURMUR_TEST_MIC", raw.string());
  // --force: an existing file of that name is replaced by the recording.
  const auto file = dir_.path() / "take.wav";
  mtest::write_text(file, "an older take");

  EXPECT_EQ(run({"status"}).out, "No recording is running.\n");
  EXPECT_EQ(run({"status", "--json"}).out, "{\"recording\":false}\n");

  auto started = run({"record", "--output", file.string(), "--force", "--device", "testmic"});
  ASSERT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(started.out, file.string() + "\n");

  auto second = run({"record"});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("a recording is already running into " + file.string()),
            std::string::npos)
      << second.err;

  auto status = json::parse(run({"status", "--json"}).out);
  EXPECT_EQ(status["recording"], true);
  EXPECT_EQ(status["file"], file.string());
  EXPECT_EQ(status["device"], "testmic");
  EXPECT_GT(status["pid"].get<long>(), 0);
  EXPECT_EQ(mode_of(run_dir_), 0700u);
  EXPECT_EQ(mode_of(run_dir_ / kRecordStateName), 0600u);

  ASSERT_TRUE(wait_recorded(file, fed.size()));
  auto stopped = run({"stop"});
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_TRUE(wait_gone(status["pid"].get<long>()));

  auto wav = audio::wav::read_wav_file(file);
  ASSERT_TRUE(wav) << wav.error().display();
  EXPECT_EQ(wav->spec.sample_rate, 16000u);
  EXPECT_EQ(wav->spec.channels, 1u);
  EXPECT_EQ(wav->spec.bits_per_sample, 16u);
  ASSERT_GE(wav->samples.size(), fed.size());
  for (std::size_t k = 0; k < fed.size(); ++k)
    ASSERT_NEAR(wav->samples[k], fed[k], 0.5 / 32768) << "sample " << k;
  EXPECT_EQ(stopped.out, fmt::format("Recorded {:.2f} s into {}\n", wav->samples.size() / 16000.0,
                                     file.string()));

  EXPECT_EQ(run({"status"}).out, "No recording is running.\n");
  EXPECT_FALSE(stdfs::exists(run_dir_ / kRecordStateName));
  EXPECT_EQ(run({"stop"}).err, "murmurline: No recording is running.\n");
}

TEST_F(AudioCommands, AKilledRecorderLeavesAValidFileAndItsEndIsTold) {
  auto raw = dir_.path() / "mic.raw";
  env::write_raw_f32(raw, env::tone(8000, 16000));
  EnvGuard mic("MURMUR_TEST_MIC", raw.string());
  const auto file = dir_.path() / "killed.wav";
  ASSERT_EQ(run({"record", "-o", file.string()}).status, 0);
  ASSERT_TRUE(wait_recorded(file, 8000));
  long pid = json::parse(run({"status", "--json"}).out)["pid"].get<long>();
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(wait_gone(pid));

  // The lock went with it; its state says which take ended without a stop.
  auto wav = audio::wav::read_wav_file(file);
  ASSERT_TRUE(wav) << wav.error().display();
  EXPECT_GE(wav->samples.size(), 8000u);
  const std::string end =
      fmt::format("{:.2f} s into {}", wav->samples.size() / 16000.0, file.string());
  const std::string why = fmt::format("its recorder (pid {}) was ended without a stop", pid);
  auto status = run({"status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_TRUE(
      status.out.starts_with("No recording is running; the last recording ended without "
                             "a stop at "))
      << status.out;
  EXPECT_NE(status.out.find(end), std::string::npos) << status.out;
  EXPECT_NE(status.out.find(why), std::string::npos) << status.out;
  EXPECT_EQ(json::parse(run({"status", "--json"}).out)["ended"]["file"], file.string());
  // stop tells it once, as a failure, and clears it.
  auto stop = run({"stop"});
  EXPECT_EQ(stop.status, 1);
  EXPECT_NE(stop.err.find(end), std::string::npos) << stop.err;
  EXPECT_EQ(run({"status"}).out, "No recording is running.\n");
  EXPECT_EQ(run({"stop"}).err, "murmurline: No recording is running.\n");

  // The next recording starts at once; into the default folder when no file is named.
  auto next = run({"record"});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(stdfs::path(next.out).parent_path(), dir_.path() / "home" / "recordings");
  EXPECT_EQ(run({"stop"}).status, 0);
}

// A small file system of its own (tmpfs), mounted for the test; skipped where mounting is not
// allowed.
class SmallDisk {
 public:
  SmallDisk(const stdfs::path& at, const char* size) : at_(at) {
    stdfs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, fmt::format("size={}", size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  stdfs::path at_;
  bool mounted_ = false;
};

TEST_F(AudioCommands, ARecordingThatFillsTheDiskKeepsItsEndAndReasonForStatusAndStop) {
  SmallDisk disk(dir_.path() / "small", "128k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  // The run directory is on the full disk too: the end must be kept without new space.
  EnvGuard home("MURMURLINE_HOME", (dir_.path() / "small" / "home").string());
  auto fed = env::tone(16000 * 20, 16000);  // more than the disk holds
  auto raw = dir_.path() / "mic.raw";
  env::write_raw_f32(raw, fed);
  EnvGuard mic("MURMUR_TEST_MIC", raw.string());
  const auto file = dir_.path() / "small" / "take.wav";
  auto started = run({"record", "-o", file.string()});
  ASSERT_EQ(started.status, 0) << started.err;
  for (;;) {
    json s = json::parse(run({"status", "--json"}).out);
    if (s.contains("ended")) break;
    ASSERT_EQ(s["recording"], true) << s;
    if (s.contains("pid") && s["pid"].is_number()) {
      wait_gone(s["pid"].get<long>());
    }
  }
  json ended = json::parse(run({"status", "--json"}).out)["ended"];
  EXPECT_EQ(ended["file"], file.string());
  EXPECT_NE(ended["reason"].get<std::string>().find("No space left on device"), std::string::npos)
      << ended;
  auto wav = audio::wav::read_wav_file(file);
  ASSERT_TRUE(wav) << wav.error().display();
  ASSERT_GT(wav->samples.size(), 16000u);  // seconds of sound, valid up to the end
  EXPECT_NEAR(ended["seconds"].get<double>(), wav->samples.size() / 16000.0, 1e-9);
  for (std::size_t k = 0; k < wav->samples.size(); ++k)
    ASSERT_NEAR(wav->samples[k], fed[k], 0.5 / 32768) << "sample " << k;
  EXPECT_NE(run({"status"}).out.find("No space left on device"), std::string::npos);

  auto stop = run({"stop"});
  EXPECT_EQ(stop.status, 1);
  EXPECT_NE(
      stop.err.find(fmt::format("{:.2f} s into {}", wav->samples.size() / 16000.0, file.string())),
      std::string::npos)
      << stop.err;
  EXPECT_NE(stop.err.find("No space left on device"), std::string::npos) << stop.err;
  EXPECT_EQ(run({"status"}).out, "No recording is running.\n");
}

// A recorder that dies while it starts (here: at its file-size limit, in the middle of
// writing its state) is told as such, and leaves nothing behind.
TEST_F(AudioCommands, ARecorderThatDiesWhileStartingSaysHowAndLeavesNothing) {
  auto raw = dir_.path() / "mic.raw";
  env::write_raw_f32(raw, env::tone(8000, 16000));
  EnvGuard mic("MURMUR_TEST_MIC", raw.string());
  const auto file = dir_.path() / "never.wav";
  core::process::SpawnOptions o;
  o.argv = {"prlimit", "--fsize=100", program().string(), "record", "-o", file.string()};
  o.remove_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  o.capture_stdout = o.capture_stderr = true;
  auto r = core::process::run(o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 1) << r->err;
  EXPECT_EQ(r->out, "");
  EXPECT_EQ(r->err,
            fmt::format("murmurline: the recorder died while starting (killed by SIGXFSZ "
                        "(signal {}: {})); its log is {}\n",
                        SIGXFSZ, ::strsignal(SIGXFSZ), (run_dir_ / kRecordLogName).string()));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(file)));
  std::set<std::string> left;
  for (auto& e : stdfs::directory_iterator(run_dir_)) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{kRecordLockName, kRecordLogName}));
  EXPECT_EQ(run({"status"}).out, "No recording is running.\n");
}

// One row per test: each row starts the program twice, and a start takes seconds on a busy
// machine. "$DIR" stands for the test's temporary folder.
struct Refusal {
  std::vector<std::string> args;
  int status;
  std::string err_has;
};

const Refusal kRefusals[] = {
    {{"record", "--output", "$DIR/keep.wav"},
     1,
     "$DIR/keep.wav already exists; choose another file, or add --force to replace it"},
    {{"record", "--force", "--output", "$DIR/pipe"},
     1,
     "$DIR/pipe is a FIFO (named pipe); the output must be a new file or an existing regular "
     "file"},
    // A start that fails leaves the file it was to replace as it was.
    {{"record", "--force", "--device", "no-such-mic", "-o", "$DIR/keep.wav"},
     1,
     "input device 'no-such-mic' not found"},
    {{"record", "--device", "no-such-mic", "-o", "$DIR/n.wav"},
     1,
     "input device 'no-such-mic' not found"},
    {{"record", "-o", "$DIR/no-dir/x.wav"},
     1,
     "cannot write $DIR/no-dir/x.wav: No such file or directory"},
    // recording.json keeps the name as text: a name that is not UTF-8 is refused at once.
    {{"record", "-o", "$DIR/caf\xe9.wav"},
     1,
     "the path $DIR/caf\xef\xbf\xbd.wav is not valid UTF-8, and a recording keeps its file's path "
     "as UTF-8 text: choose a name (and folder) in UTF-8 with --output\n"},
    {{"record", "--output"}, 2, "record: option '--output' needs a value"},
    {{"record", "now"}, 2, "record: unexpected argument 'now'"},
    {{"stop", "now"}, 2, "stop: unexpected argument 'now'"},
    {{"status", "--yaml"}, 2, "status: unknown option '--yaml'\nTry 'murmurline status --help'."},
};

class RecordRefuses : public AudioCommands, public ::testing::WithParamInterface<Refusal> {
 protected:
  std::string in_dir(std::string text) const {
    if (auto at = text.find("$DIR"); at != std::string::npos)
      text.replace(at, 4, dir_.path().string());
    return text;
  }
};

TEST_P(RecordRefuses, WithoutLosingAnything) {
  const auto existing = dir_.path() / "keep.wav";
  mtest::write_text(existing, "precious");
  ASSERT_EQ(::mkfifo((dir_.path() / "pipe").c_str(), 0600), 0);
  std::vector<std::string> args;
  for (const auto& arg : GetParam().args) args.push_back(in_dir(arg));
  auto r = run(args);
  EXPECT_EQ(r.status, GetParam().status);
  EXPECT_NE(r.err.find(in_dir(GetParam().err_has)), std::string::npos) << r.err;
  EXPECT_EQ(run({"status"}).out, "No recording is running.\n");
  EXPECT_EQ(mtest::read_text(existing), "precious");
  struct stat st {};
  ASSERT_EQ(::lstat((dir_.path() / "pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  std::set<std::string> left;
  for (auto& e : stdfs::directory_iterator(dir_.path())) left.insert(e.path().filename());
  left.erase("home");  // the run directory, when the refusal came after it was made
  EXPECT_EQ(left, (std::set<std::string>{"keep.wav", "pipe"}));
}

INSTANTIATE_TEST_SUITE_P(Rows, RecordRefuses, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                           std::string name = std::to_string(info.index);
                           for (const auto& arg : info.param.args)
                             for (char ch : arg)
                               if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           return name;
                         });

// What stands in the run directory in place of a recorder's file is refused by every command
// that reads it, in words that say what is wrong, and nothing waits on it.
TEST_F(AudioCommands, SomethingElseInPlaceOfTheRecordersFilesIsRefusedByEveryCommand) {
  const auto lock = run_dir_ / kRecordLockName;
  const auto state = run_dir_ / kRecordStateName;
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string error;
  } cases[] = {
      {"lock a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
       "cannot use the recording lock " + lock.string() + ": not a regular file"},
      {"lock a link", [&] { stdfs::create_symlink(dir_.path() / "elsewhere", lock); },
       "cannot use the recording lock " + lock.string() + ": a symbolic link"},
      {"lock of another user",
       [&] {
         mtest::write_text(lock, "");
         ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
       },
       "cannot use the recording lock " + lock.string() + ": owned by another user"},
      {"run directory a link",
       [&] {
         stdfs::remove(run_dir_);
         stdfs::create_directory_symlink(dir_.path(), run_dir_);
       },
       "run directory " + run_dir_.string() + " is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    stdfs::remove_all(run_dir_, ec);
    stdfs::remove(run_dir_, ec);
    stdfs::create_directories(run_dir_);
    ::chmod(run_dir_.c_str(), 0700);
    c.plant();
    for (std::string command : {"status", "stop", "record"}) {
      auto r = command == "record" ? run({command, "-o", (dir_.path() / "x.wav").string()})
                                   : run({command});
      EXPECT_EQ(r.status, 1) << command;
      EXPECT_EQ(r.out, "") << command;
      EXPECT_EQ(r.err, "murmurline: " + c.error + "\n") << command;
    }
    EXPECT_FALSE(stdfs::exists(dir_.path() / "x.wav"));
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(state)));
  }
}

// A process that holds the recording lock as a recorder would, without being one: as `uid`
// (another user's when it is not ours), in a run directory it makes open to all, with a
// state file that names someone else's process.
class PlantedLock {
 public:
  enum class Kind { Posix, OpenFileDescription };
  PlantedLock(const stdfs::path& run_dir, uid_t uid, Kind kind, const std::string& state) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    const std::string parent = run_dir.parent_path().string(), dir = run_dir.string();
    const std::string lock = (run_dir / kRecordLockName).string();
    const std::string state_file = (run_dir / kRecordStateName).string();
    pid_ = ::fork();
    if (pid_ == 0) {  // only async-signal-safe calls from here
      ::close(ready[0]);
      ::close(hold[1]);
      if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(3);
      ::umask(0);
      ::mkdir(parent.c_str(), 0777);
      ::mkdir(dir.c_str(), 0777);
      int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0666);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      if (fd < 0 || ::fcntl(fd, kind == Kind::Posix ? F_SETLK : F_OFD_SETLK, &fl) != 0) ::_exit(4);
      int sfd = ::open(state_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (sfd < 0 || ::write(sfd, state.data(), state.size()) < 0) ::_exit(5);
      char c = 1;
      if (::write(ready[1], &c, 1) != 1) ::_exit(6);
      [[maybe_unused]] ssize_t n = ::read(hold[0], &c, 1);  // until the test lets go
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char c;
    ready_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~PlantedLock() {
    ::close(hold_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }
  bool alive() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool ready_ = false;
};

TEST_F(AudioCommands, StopAndStatusTrustOnlyThisUsersRecorder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The third party whose process a planted state names.
  core::process::SpawnOptions victim_options;
  victim_options.argv = {"sleep", "600"};
  auto victim = core::process::spawn(victim_options);
  ASSERT_TRUE(victim) << victim.error();
  const std::string planted_state = json{
      {"pid", victim->pid()},
      {"file", "/etc/hostname"},
      {"started", "2020-01-01T00:00:00Z"},
      {"started_unix_ms", 1577836800000LL},
      {"device", nullptr}}.dump();
  // With HOME, XDG_DATA_HOME and MURMURLINE_HOME unset, the shared temporary folder holds it.
  const auto tmp = dir_.path() / "tmp";
  stdfs::create_directories(tmp);
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(tmp.c_str(), 01777);
  const auto shared_run = tmp / "murmurline-cli" / "run";
  using Kind = PlantedLock::Kind;
  struct Case {
    std::string name;
    bool shared;  // in the shared temporary folder, else in this user's MURMURLINE_HOME
    uid_t uid;
    Kind kind;
    std::string error_start;
  } cases[] = {
      {"another user's run directory, lock and state", true, 65534, Kind::Posix,
       "run directory " + shared_run.string() + " is owned by another user"},
      {"this user's lock held by another program", false, 0, Kind::Posix,
       "the recording lock " + (run_dir_ / kRecordLockName).string() + " is held by process "},
      {"this user's lock held by no process the kernel names", false, 0, Kind::OpenFileDescription,
       "the recording lock " + (run_dir_ / kRecordLockName).string() +
           " is held by a process the system does not name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<EnvGuard> no_home[4];
    if (c.shared) {
      no_home[0].emplace("MURMURLINE_HOME", std::nullopt);
      no_home[1].emplace("XDG_DATA_HOME", std::nullopt);
      no_home[2].emplace("HOME", std::nullopt);
      no_home[3].emplace("TMPDIR", tmp.string());
    }
    const auto run_dir = c.shared ? shared_run : run_dir_;
    stdfs::create_directories(dir_.path() / "home");  // this user's MURMURLINE_HOME
    PlantedLock holder(run_dir, c.uid, c.kind, planted_state);
    ASSERT_TRUE(holder.ready());
    for (std::string command : {"stop", "status"}) {
      auto r = run({command});
      EXPECT_EQ(r.status, 1) << command;
      EXPECT_EQ(r.out, "") << command;
      EXPECT_TRUE(r.err.starts_with("murmurline: " + c.error_start)) << command << ": " << r.err;
      if (c.kind == Kind::Posix && !c.shared) {
        EXPECT_NE(r.err.find(fmt::format("process {} runs another program", holder.pid())),
                  std::string::npos)
            << r.err;
      }
    }
    EXPECT_FALSE(victim->try_wait()) << "the planted pid was signalled";
    EXPECT_TRUE(holder.alive()) << "the lock's holder was signalled";
    std::error_code ec;
    stdfs::remove_all(run_dir, ec);
  }
  victim->kill(SIGKILL);
  victim->wait();
}

// Every command bounded: a regression hangs no run of the suite, it fails.
core::process::Output run_bounded(const std::vector<std::string>& args,
                                  const std::string& stdin_data = {}) {
  core::process::SpawnOptions o;
  o.argv = {program().string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.remove_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  o.capture_stdout = o.capture_stderr = true;
  o.pipe_stdin = !stdin_data.empty();
  auto r = core::process::run(o, 60s, stdin_data);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  if (!r) return {};
  EXPECT_FALSE(r->timed_out) << args[0] << " waited on what it reads";
  return *r;
}

// A socket left at `path` (bound, then closed).
void bind_unix_socket(const stdfs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

// A second of silence, 16 kHz mono.
void write_silence(const stdfs::path& path) {
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  std::vector<short> zeros(16000, 0);
  sf_write_short(f, zeros.data(), static_cast<sf_count_t>(zeros.size()));
  sf_close(f);
}

// The take a state file names is another user's to replace once the user removed it from a
// shared folder: a FIFO, a device, a socket or a link in its place is refused at once by every
// command that measures it, in one line, and never waited on or followed.
TEST_F(AudioCommands, WhatStandsInPlaceOfATakeIsNeverWaitedOn) {
  auto raw = dir_.path() / "mic.raw";
  env::write_raw_f32(raw, env::tone(1600, 16000));
  EnvGuard mic("MURMUR_TEST_MIC", raw.string());
  const auto shared = dir_.path() / "shared";
  stdfs::create_directories(shared);
  const auto take = shared / "take.wav";
  const auto elsewhere = dir_.path() / "elsewhere.wav";
  write_silence(elsewhere);
  struct Case {
    std::string name;
    stdfs::path file;
    std::function<void()> plant;
  } cases[] = {
      {"a FIFO", take, [&] { ASSERT_EQ(::mkfifo(take.c_str(), 0666), 0); }},
      {"a socket", take, [&] { bind_unix_socket(take); }},
      {"a device", "/dev/null", [] {}},
      {"a link to another file", take, [&] { stdfs::create_symlink(elsewhere, take); }},
  };
  const auto new_take = shared / "new.wav";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plant = [&] {
      std::error_code ec;
      stdfs::remove(take, ec);
      c.plant();
      stdfs::create_directories(run_dir_);
      ::chmod(run_dir_.c_str(), 0700);
      mtest::write_text(run_dir_ / kRecordLockName, "");
      mtest::write_text(run_dir_ / kRecordStateName, json{{"pid", 999999},
                                                          {"file", c.file.string()},
                                                          {"started", "2026-12-18T08:00:00Z"},
                                                          {"started_unix_ms", 1797580800000LL},
                                                          {"device", nullptr}}
                                                         .dump());
    };
    const std::string refused =
        "; and its file is not readable: " +
        std::string(c.name.starts_with("a link") ? "a symbolic link" : "not a regular file");
    plant();
    auto status = run_bounded({"status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_NE(status.out.find(c.file.string() + " (since 2026-12-18T08:00:00Z): "),
              std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find(refused), std::string::npos) << status.out;
    EXPECT_EQ(std::count(status.out.begin(), status.out.end(), '\n'), 1) << status.out;
    EXPECT_NE(json::parse(run_bounded({"status", "--json"}).out)["ended"]["reason"]
                  .get<std::string>()
                  .find(refused),
              std::string::npos);
    if (c.name != "a FIFO") continue;  // every other command reads the take as status does
    const std::string mcp_input =
        json{{"jsonrpc", "2.0"},
             {"id", 1},
             {"method", "initialize"},
             {"params", {{"protocolVersion", "2025-06-18"}}}}
            .dump() +
        "\n" +
        json{{"jsonrpc", "2.0"},
             {"id", 2},
             {"method", "tools/call"},
             {"params", {{"name", "status"}, {"arguments", json::object()}}}}
            .dump() +
        "\n";
    auto mcp = run_bounded({"mcp"}, mcp_input);
    EXPECT_NE(mcp.out.find(refused), std::string::npos) << mcp.out;
    auto stop = run_bounded({"stop"});
    EXPECT_EQ(stop.status, 1);
    EXPECT_NE(stop.err.find(refused), std::string::npos) << stop.err;

    plant();
    auto record = run_bounded({"record", "-o", new_take.string()});
    ASSERT_EQ(record.status, 0) << record.err;
    EXPECT_NE(record.err.find(refused), std::string::npos) << record.err;
    EXPECT_EQ(run_bounded({"stop"}).status, 0);
  }
  // Nothing was written through what was planted.
  auto wav = audio::wav::read_wav_file(elsewhere);
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->samples.size(), 16000u);
}

// A recording that ends by any signal but a stop's is finished and told as an end, with the
// signal's name, the take's length and its path, by status and once by stop; past the
// file-size limit (SIGXFSZ) too.
TEST_F(AudioCommands, EveryEndBySignalIsToldWithTheSignalsName) {
  auto raw = dir_.path() / "mic.raw";
  env::write_raw_f32(raw, env::tone(16000 * 30, 16000));
  EnvGuard mic("MURMUR_TEST_MIC", raw.string());
  const std::string from_here =
      fmt::format(" from outside, not by stop (sent by process {})", ::getpid());
  struct Case {
    int sig;
    std::string reason;
  } cases[] = {
      {SIGTERM, "ended by SIGTERM" + from_here},
      {SIGHUP, "ended by SIGHUP" + from_here},
      {SIGUSR1, "ended by SIGUSR1" + from_here},
      {SIGSEGV, "ended by SIGSEGV" + from_here},
      {SIGXFSZ, "ended by SIGXFSZ: $FILE reached the file-size limit of the recorder's process"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::strsignal(c.sig));
    const auto file = dir_.path() / fmt::format("take-{}.wav", c.sig);
    ASSERT_EQ(run({"record", "-o", file.string()}).status, 0);
    ASSERT_TRUE(wait_recorded(file, 8000));
    const auto pid = static_cast<pid_t>(json::parse(run({"status", "--json"}).out)["pid"]);
    if (c.sig == SIGXFSZ) {
      // The limit at what the file holds now: its next block crosses it.
      rlimit lim{};
      lim.rlim_cur = lim.rlim_max = stdfs::file_size(file);
      ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &lim, nullptr), 0);
    } else {
      ASSERT_EQ(::kill(pid, c.sig), 0);
    }
    ASSERT_TRUE(wait_gone(pid));
    auto wav = audio::wav::read_wav_file(file);
    ASSERT_TRUE(wav) << wav.error().display();
    std::string reason = c.reason;
    if (auto at = reason.find("$FILE"); at != std::string::npos)
      reason.replace(at, 5, file.string());
    const std::string end =
        fmt::format("{:.2f} s into {} (since ", wav->samples.size() / 16000.0, file.string());
    auto status = run({"status"});
    EXPECT_NE(status.out.find(end), std::string::npos) << status.out;
    EXPECT_NE(status.out.find(reason), std::string::npos) << status.out;
    auto stop = run({"stop"});
    EXPECT_EQ(stop.status, 1);
    EXPECT_NE(stop.err.find(end), std::string::npos) << stop.err;
    EXPECT_NE(stop.err.find(reason), std::string::npos) << stop.err;
    EXPECT_EQ(run({"status"}).out, "No recording is running.\n");
    EXPECT_FALSE(stdfs::exists(run_dir_ / kRecordReserveName));
  }
}

// The system call a process waits in, from /proc (-1 when it runs or is gone).
long syscall_of(pid_t pid) {
  std::string text = mtest::read_text(fmt::format("/proc/{}/syscall", pid));
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return -1;
  return std::stol(text);
}

// Two stops at once: one tells the end, the other that the recording is being stopped. The
// recorder is held (SIGSTOP) until both have had their say, so that they meet for certain.
TEST_F(AudioCommands, OfTwoStopsAtOnceOneTellsTheEnd) {
  auto raw = dir_.path() / "mic.raw";
  env::write_raw_f32(raw, env::tone(16000, 16000));
  EnvGuard mic("MURMUR_TEST_MIC", raw.string());
  const auto file = dir_.path() / "take.wav";
  ASSERT_EQ(run({"record", "-o", file.string()}).status, 0);
  ASSERT_TRUE(wait_recorded(file, 16000));
  const auto recorder = static_cast<pid_t>(json::parse(run({"status", "--json"}).out)["pid"]);
  ASSERT_EQ(::kill(recorder, SIGSTOP), 0);
  auto spawn_stop = [&] {
    core::process::SpawnOptions o;
    o.argv = {program().string(), "stop"};
    o.remove_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    o.capture_stdout = o.capture_stderr = true;
    auto child = core::process::spawn(o);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    return std::move(*child);
  };
  auto waits_for_the_recorder = [](core::process::Child& c) {
    for (;;) {  // until it waits on the recorder's pidfd, or has ended
      long call = syscall_of(static_cast<pid_t>(c.pid()));
      if (call == SYS_poll || call == SYS_ppoll) return true;
      if (c.try_wait()) return false;
      std::this_thread::sleep_for(5ms);
    }
  };
  auto first = spawn_stop();
  ASSERT_TRUE(waits_for_the_recorder(first));
  auto second = spawn_stop();
  waits_for_the_recorder(second);  // today's stop waits too; the second answers at once
  ASSERT_EQ(::kill(recorder, SIGCONT), 0);
  std::vector<std::pair<int, std::string>> said;
  for (auto* c : {&first, &second}) {
    std::string out, err;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(c->stdout_fd(), buf, sizeof buf)) > 0) out.append(buf, n);
    while ((n = ::read(c->stderr_fd(), buf, sizeof buf)) > 0) err.append(buf, n);
    said.emplace_back(c->wait(), out + err);
  }
  std::sort(said.begin(), said.end());
  EXPECT_EQ(said[0].first, 0);
  EXPECT_TRUE(said[0].second.starts_with("Recorded ")) << said[0].second;
  EXPECT_EQ(said[1].first, 1);
  EXPECT_EQ(said[1].second,
            "murmurline: the recording into " + file.string() + " is already being stopped\n");
  EXPECT_EQ(run({"status"}).out, "No recording is running.\n");
}

// A state file larger than any recorder writes stops every command until it is removed: the
// refusal says so, and removing it is all it takes.
TEST_F(AudioCommands, AnOversizedStateNamesWhatToRemove) {
  const auto state = run_dir_ / kRecordStateName;
  stdfs::create_directories(run_dir_);
  ::chmod(run_dir_.c_str(), 0700);
  mtest::write_text(run_dir_ / kRecordLockName, "");
  mtest::write_text(state, std::string(70000, ' '));
  const std::string refusal = fmt::format(
      "murmurline: cannot read {0}: larger than 65536 bytes, more than a recording's state ever "
      "holds; remove it (`rm {0}`): it holds no sound, only the note of a recording\n",
      state.string());
  for (std::string command : {"status", "stop", "record"}) {
    auto r = command == "record" ? run({command, "-o", (dir_.path() / "x.wav").string()})
                                 : run({command});
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.err, refusal) << command;
  }
  stdfs::remove(state);
  EXPECT_EQ(run({"status"}).out, "No recording is running.\n");
}

// A btrfs file system of its own: a 120 MiB image made by mkfs.btrfs, loop-mounted in the test
// process's own mount namespace (unshare -m), so that no other process sees it and it goes
// with the process. `skip` says why not where the kernel cannot.
class BtrfsDisk {
 public:
  BtrfsDisk(const stdfs::path& image, const stdfs::path& at) : at_(at) {
    if (!file_system_known("btrfs")) {
      skip_ = "the kernel has no btrfs";
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      skip_ = fmt::format("no private mount namespace here: {}", std::strerror(errno));
      return;
    }
    {
      std::ofstream(image).close();
      stdfs::resize_file(image, 120u << 20);
    }
    core::process::SpawnOptions mkfs;
    mkfs.argv = {"mkfs.btrfs", "-q", image.string()};
    mkfs.capture_stdout = mkfs.capture_stderr = true;
    auto made = core::process::run(mkfs);
    // The set-up installs btrfs-progs: without it this is a fault, not a skip.
    if (!made || made->status != 0) {
      error_ = made ? made->err : made.error();
      return;
    }
    stdfs::create_directories(at);
    core::process::SpawnOptions mount;
    mount.argv = {"mount", "-o", "loop", image.string(), at.string()};
    mount.capture_stdout = mount.capture_stderr = true;
    auto mounted = core::process::run(mount);
    if (!mounted || mounted->status != 0) {
      if (!stdfs::exists("/dev/loop-control"))
        skip_ = "no loop devices here";
      else
        error_ = mounted ? mounted->err : mounted.error();
      return;
    }
    mounted_ = true;
  }
  ~BtrfsDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  const std::string& skip() const { return skip_; }
  const std::string& error() const { return error_; }
  bool mounted() const { return mounted_; }

 private:
  static bool file_system_known(const std::string& name) {
    std::string all = mtest::read_text("/proc/filesystems");
    return all.find("\t" + name + "\n") != std::string::npos;
  }
  stdfs::path at_;
  std::string skip_, error_;
  bool mounted_ = false;
};

// Leaves about `left` bytes free on the file system of `dir`: a filler file takes the rest.
void fill_leaving(const stdfs::path& dir, std::uint64_t left) {
  const auto filler = dir / "filler";
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string block(1 << 16, 'x');
  std::uint64_t written = 0;
  for (;;) {
    ssize_t n = ::write(fd, block.data(), block.size());
    if (n <= 0) break;
    written += static_cast<std::uint64_t>(n);
  }
  ASSERT_EQ(errno, ENOSPC);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(written > left ? written - left : 0)), 0);
  ::fsync(fd);
  ::syncfs(fd);
  ::close(fd);
}

// On a copy-on-write file system even the state file's reserved bytes need new blocks to be
// overwritten: a recording that fills a btrfs disk still leaves its end and reason for status
// and stop, as on ext4 and tmpfs.
TEST_F(AudioCommands, ARecordingThatFillsABtrfsDiskKeepsItsEnd) {
  const auto at = dir_.path() / "btrfs";
  BtrfsDisk disk(dir_.path() / "btrfs.img", at);
  if (!disk.skip().empty()) GTEST_SKIP() << disk.skip();
  ASSERT_TRUE(disk.mounted()) << disk.error();
  EnvGuard home("MURMURLINE_HOME", (at / "home").string());
  auto raw = dir_.path() / "mic.raw";
  env::write_raw_f32(raw, env::tone(16000 * 30, 16000));
  EnvGuard mic("MURMUR_TEST_MIC", raw.string());
  // The run directory first, so that the filler leaves the recording its last bytes.
  ASSERT_EQ(run({"status"}).status, 0);
  stdfs::create_directories(at / "home" / "run");
  ::chmod((at / "home" / "run").c_str(), 0700);
  fill_leaving(at, 256 << 10);
  const auto file = at / "take.wav";
  auto started = run({"record", "-o", file.string()});
  ASSERT_EQ(started.status, 0) << started.err;
  for (;;) {
    json s = json::parse(run({"status", "--json"}).out);
    if (s.contains("ended")) break;
    ASSERT_EQ(s["recording"], true) << s;
    if (s.contains("pid") && s["pid"].is_number()) wait_gone(s["pid"].get<long>());
  }
  json ended = json::parse(run({"status", "--json"}).out)["ended"];
  EXPECT_EQ(ended["file"], file.string());
  EXPECT_NE(ended["reason"].get<std::string>().find("No space left on device"), std::string::npos)
      << ended;
  auto wav = audio::wav::read_wav_file(file);
  ASSERT_TRUE(wav) << wav.error().display();
  EXPECT_NEAR(ended["seconds"].get<double>(), wav->samples.size() / 16000.0, 1e-9);
  auto stop = run({"stop"});
  EXPECT_EQ(stop.status, 1);
  EXPECT_NE(stop.err.find("No space left on device"), std::string::npos) << stop.err;
  EXPECT_EQ(run({"status"}).out, "No recording is running.\n");
}

// ---- transcode ---------------------------------------------------------------------------

std::string sox() {
  auto p = core::process::find_program("sox");
  return p ? p->string() : "sox";
}

void make_with_sox(const std::vector<std::string>& args) {
  core::process::SpawnOptions o;
  o.argv = {sox()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.capture_stdout = o.capture_stderr = true;
  auto r = core::process::run(o);
  ASSERT_TRUE(r && r->status == 0) << (r ? r->err : r.error());
}

// Ogg Opus is made by libsndfile: sox reads no Opus here and writes none.
void encode_opus(const stdfs::path& wav_in, const stdfs::path& out) {
  SF_INFO in_info{};
  SNDFILE* in = sf_open(wav_in.c_str(), SFM_READ, &in_info);
  ASSERT_NE(in, nullptr) << sf_strerror(nullptr);
  SF_INFO out_info{};
  out_info.samplerate = in_info.samplerate;
  out_info.channels = in_info.channels;
  out_info.format = SF_FORMAT_OGG | SF_FORMAT_OPUS;
  SNDFILE* o = sf_open(out.c_str(), SFM_WRITE, &out_info);
  ASSERT_NE(o, nullptr) << sf_strerror(nullptr);
  std::vector<float> buf(4096 * in_info.channels);
  sf_count_t n;
  while ((n = sf_readf_float(in, buf.data(), 4096)) > 0) sf_writef_float(o, buf.data(), n);
  sf_close(o);
  sf_close(in);
}

// The relative RMS difference of `got` from `ref`, at the shift of `got` (within ±max_lag
// samples) that fits best: lossy decoders differ in the encoder delay they remove.
double relative_error(const std::vector<float>& got, const std::vector<float>& ref, int max_lag) {
  double best = 1e9;
  for (int lag = -max_lag; lag <= max_lag; ++lag) {
    double err = 0, energy = 0;
    const std::size_t guard = 800;  // filter edges at both ends
    for (std::size_t k = guard; k + guard < ref.size(); ++k) {
      long j = static_cast<long>(k) + lag;
      if (j < 0 || j >= static_cast<long>(got.size())) continue;
      double d = got[static_cast<std::size_t>(j)] - ref[k];
      err += d * d;
      energy += static_cast<double>(ref[k]) * ref[k];
    }
    if (energy > 0) best = std::min(best, std::sqrt(err / energy));
  }
  return best;
}

TEST(Transcode, MatchesSoxDecodingForEveryFormatRateAndChannelCount) {
  TempDir dir;
  // Stereo sources carry 440 Hz on the left and 11 kHz on the right where the rate allows:
  // the 11 kHz tone must be filtered out, not folded to 5 kHz as plain interpolation would.
  struct Case {
    std::string name;
    std::vector<std::string> sox_format;  // output options of the source file
    int rate, channels;
    // Relative RMS difference from sox's result. Both resample with libsoxr, so what is left
    // is the 16-bit rounding (about 5e-5); the lossy formats decode with the same codec
    // libraries as sox. Opus, which sox cannot read, is held against its source.
    double tolerance;
    int max_lag;  // samples at 16 kHz
    bool opus = false;
  } cases[] = {
      {"s16-16k-mono.wav", {"-b", "16", "-e", "signed-integer"}, 16000, 1, 1e-4, 0},
      {"u8-8k-mono.wav", {"-b", "8", "-e", "unsigned-integer"}, 8000, 1, 5e-4, 0},
      {"s24-44k-stereo.wav", {"-b", "24", "-e", "signed-integer"}, 44100, 2, 5e-4, 0},
      {"f32-48k-stereo.wav", {"-b", "32", "-e", "floating-point"}, 48000, 2, 5e-4, 0},
      {"s32-96k-4ch.wav", {"-b", "32", "-e", "signed-integer"}, 96000, 4, 5e-4, 0},
      {"s16-22k-stereo.flac", {"-b", "16"}, 22050, 2, 5e-4, 0},
      {"48k-stereo.ogg", {"-C", "6"}, 48000, 2, 1e-3, 0},
      {"44k-stereo.mp3", {"-C", "192"}, 44100, 2, 1e-3, 1200},
      {"48k-stereo.opus", {"-b", "16"}, 48000, 2, 0.05, 400, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = dir / c.name;
    auto made = c.opus ? dir / (c.name + ".wav") : src;
    std::vector<std::string> args = {"-n", "-r", std::to_string(c.rate), "-c",
                                     std::to_string(c.channels)};
    args.insert(args.end(), c.sox_format.begin(), c.sox_format.end());
    args.insert(args.end(),
                {made.string(), "synth", "1.5", "sine", "440", "sine", "11000", "gain", "-6"});
    make_with_sox(args);
    if (c.opus) encode_opus(made, src);
    // The reference: sox decodes, mixes to mono and resamples to 16 kHz itself.
    auto ref_path = dir / (c.name + ".ref.wav");
    make_with_sox({(c.opus ? made : src).string(), "-b", "32", "-e", "floating-point", "-r",
                   "16000", "-c", "1", ref_path.string()});

    auto out = dir / (c.name + ".16k.wav");
    auto r = transcode_file(src, out);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->input_rate, static_cast<std::uint32_t>(c.rate));
    EXPECT_EQ(r->input_channels, static_cast<unsigned>(c.channels));
    auto got = audio::wav::read_wav_file(out);
    auto ref = audio::wav::read_wav_file(ref_path);
    ASSERT_TRUE(got && ref);
    EXPECT_EQ(got->spec.sample_rate, 16000u);
    EXPECT_EQ(got->spec.channels, 1u);
    EXPECT_EQ(got->samples.size(), r->frames);
    EXPECT_NEAR(static_cast<double>(got->samples.size()), 24000.0, c.max_lag + 16.0);
    EXPECT_LT(relative_error(got->samples, ref->samples, c.max_lag), c.tolerance);
  }
  // The float form is the same audio without the 16-bit rounding.
  auto out = dir / "float.wav";
  ASSERT_TRUE(transcode_file(dir / "f32-48k-stereo.wav", out,
                             {.format = audio::wav::WavOutFormat::Float32}));
  auto got = audio::wav::read_wav_file(out);
  auto ref = audio::wav::read_wav_file(dir / "f32-48k-stereo.wav.ref.wav");
  ASSERT_TRUE(got && ref);
  EXPECT_EQ(got->spec.format, audio::wav::SampleFormat::Float);
  EXPECT_LT(relative_error(got->samples, ref->samples, 0), 1e-3);
}

std::string bytes_of(const stdfs::path& p) { return mtest::read_text(p); }

// The names in `dir`, for "nothing was left behind".
std::set<std::string> names_in(const stdfs::path& dir) {
  std::set<std::string> names;
  for (auto& e : stdfs::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

// A 16-bit PCM header whose fields agree with each other, at any rate (0 Hz too).
std::string wav_header(std::uint32_t rate, std::uint16_t channels, std::uint32_t data_bytes) {
  auto h = audio::wav::pcm16_header(channels, rate, data_bytes);
  return std::string(h.begin(), h.end());
}

// Flips 8 bits at `at`, zeroes 4 KiB at `at`, or keeps the first `at` bytes.
enum class Damage { None, FlipByte, Zero4K, Cut };

void damage(const stdfs::path& p, Damage how, std::size_t at) {
  std::string b = bytes_of(p);
  switch (how) {
    case Damage::None:
      return;
    case Damage::FlipByte:
      b[at] = static_cast<char>(~b[at]);
      break;
    case Damage::Zero4K:
      std::fill(b.begin() + static_cast<std::ptrdiff_t>(at),
                b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), at + 4096)), '\0');
      break;
    case Damage::Cut:
      b.resize(at);
      break;
  }
  mtest::write_text(p, b);
}

// The real program's words for inputs it cannot read: each says what is wrong with the file,
// and nothing else reaches standard error (libmpg123 probes MP3-like bytes and has its own say).
TEST(Transcode, SaysInItsOwnWordsWhatIsWrongWithAnUnreadableInput) {
  TempDir dir;
  mtest::write_text(dir / "out.wav", "old");
  stdfs::create_directories(dir / "folder");
  const std::string unknown =
      "not an audio file in a format the program reads (WAV, FLAC, Ogg Vorbis or Opus, MP3, "
      "AIFF, …)";
  struct Case {
    std::string name, content;  // content: written as the input (none for "missing")
    std::string reason;
  } cases[] = {
      {"notes.txt", "not audio at all, just some words", unknown},
      // Latin-1 text that begins "ÿû", which is also an MPEG frame's sync word.
      {"latin1.txt",
       "\xff\xfb"
       "chtig, a text in Latin-1\n",
       unknown},
      {"tag.mp3", std::string("ID3\x03\0\0\0\0\0\0garbage garbage garbage", 33), unknown},
      {"zero-hz.wav", wav_header(0, 1, 4) + std::string(4, '\0'),
       "Ill-formed WAVE file: sample rate 0 Hz is outside 1000 to 768000 Hz"},
      {"empty.flac", "", "the file is empty"},
      {"missing.flac", "", "No such file or directory"},
      {"folder", "", "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name != "missing.flac" && c.name != "folder") mtest::write_text(dir / c.name, c.content);
    auto r = run({"transcode", "--force", (dir / c.name).string(), (dir / "out.wav").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "murmurline: cannot read " + (dir / c.name).string() + ": " + c.reason + "\n");
    EXPECT_EQ(r.out, "");
  }
  // A decoder that gives up mid-way says where; nothing is written.
  const auto cut = dir / "cut.flac";
  make_with_sox({"-n", "-r", "44100", "-c", "2", cut.string(), "synth", "3", "sine", "440"});
  damage(cut, Damage::Cut, stdfs::file_size(cut) * 2 / 3);
  auto stopped = run({"transcode", "--force", cut.string(), (dir / "out.wav").string()});
  EXPECT_EQ(stopped.status, 1);
  EXPECT_TRUE(stopped.err.starts_with("murmurline: cannot read " + cut.string() +
                                      ": the file is damaged: decoding stopped after "))
      << stopped.err;
  EXPECT_NE(stopped.err.find(" s of audio ("), std::string::npos) << stopped.err;
  make_with_sox({"-n", "-r", "8000", (dir / "a.wav").string(), "synth", "0.1", "sine", "300"});
  auto no_dir = transcode_file(dir / "a.wav", dir / "none" / "b.wav");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error(),
            "cannot write " + (dir / "none" / "b.wav").string() + ": No such file or directory");
  EXPECT_EQ(mtest::read_text(dir / "out.wav"), "old");
}

// One rule for every output: a new file, or a regular file when asked; never the input, and
// nothing that is not a regular file, each left exactly as it was.
TEST(Transcode, WritesOnlyANewFileOrARegularFileItMayReplace) {
  TempDir dir;
  const auto in = dir / "in.wav";
  make_with_sox({"-n", "-r", "44100", "-c", "2", in.string(), "synth", "0.2", "sine", "440"});
  const std::string original = bytes_of(in);
  stdfs::create_hard_link(in, dir / "hard.wav");
  stdfs::create_symlink(in, dir / "soft.wav");
  stdfs::create_symlink("/proc/self/fd/1", dir / "stdout");
  stdfs::create_symlink("nowhere", dir / "dangling");
  stdfs::create_symlink(dir / "old.wav", dir / "to-old");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // What /dev/null is: a character device 1,3 (made here, as root).
  const bool devices = ::mknod((dir / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
  stdfs::create_directories(dir / "folder");
  mtest::write_text(dir / "old.wav", "old");
  const std::string d = dir.path().string() + "/";
  const std::string not_regular = "; the output must be a new file or an existing regular file";
  struct Case {
    std::string out;
    std::string error;  // "" when it is written
  } cases[] = {
      {"in.wav", d + "in.wav is the input file itself; write the output to another file"},
      {"hard.wav", d + "hard.wav is the input file itself; write the output to another file"},
      {"soft.wav", d + "soft.wav is the input file itself; write the output to another file"},
      {"stdout",
       d + "stdout is a symbolic link (to /proc/self/fd/1)" + not_regular + ", named directly"},
      {"dangling", d + "dangling is a symbolic link (to nowhere, which does not exist)" +
                       not_regular + ", named directly"},
      {"to-old",
       d + "to-old is a symbolic link (to " + d + "old.wav)" + not_regular + ", named directly"},
      {"fifo", d + "fifo is a FIFO (named pipe)" + not_regular},
      {"null", devices ? d + "null is a character device" + not_regular : ""},
      {"folder", d + "folder is a directory"},
      {"old.wav", ""},
      {"new.wav", ""},
  };
  for (const auto& c : cases) {
    if (c.out == "null" && !devices) continue;
    SCOPED_TRACE(c.out);
    auto r = transcode_file(in, dir / c.out, {.overwrite = true});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      auto wav = audio::wav::read_wav_file(dir / c.out);
      ASSERT_TRUE(wav);
      EXPECT_EQ(wav->samples.size(), 3200u);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_EQ(bytes_of(in), original);
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  if (devices) {
    ASSERT_EQ(::lstat((dir / "null").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, ::makedev(1, 3));
  }
  EXPECT_EQ(stdfs::read_symlink(dir / "stdout"), "/proc/self/fd/1");
  EXPECT_EQ(
      names_in(dir.path()),
      (std::set<std::string>{"in.wav", "hard.wav", "soft.wav", "stdout", "dangling", "to-old",
                             "fifo", "folder", "old.wav", "new.wav", devices ? "null" : "in.wav"}));

  // Without --force an existing file is kept, and the refusal says how to replace it; the
  // MCP tool's refusal names its own argument.
  mtest::write_text(dir / "keep.wav", "keep");
  auto kept = run({"transcode", in.string(), (dir / "keep.wav").string()});
  EXPECT_EQ(kept.status, 1);
  EXPECT_EQ(kept.err, "murmurline: " + d +
                          "keep.wav already exists; choose another file, or add --force to "
                          "replace it\n");
  auto tool = transcode_file(in, dir / "keep.wav", {.wording = OutputWording::McpTool});
  ASSERT_FALSE(tool);
  EXPECT_EQ(tool.error(), d + "keep.wav already exists; choose another output, or set "
                              "\"overwrite\": true to replace it");
  EXPECT_EQ(bytes_of(dir / "keep.wav"), "keep");
  EXPECT_EQ(run({"transcode", "-f", in.string(), (dir / "keep.wav").string()}).status, 0);
  EXPECT_NE(bytes_of(dir / "keep.wav"), "keep");
}

TEST(Transcode, WritesNamesUpToTheLongestTheFileSystemTakes) {
  TempDir dir;
  const auto in = dir / "in.flac";
  make_with_sox({"-n", "-r", "22050", in.string(), "synth", "0.1", "sine", "440"});
  for (std::size_t length : {244u, 255u}) {
    SCOPED_TRACE(length);
    const auto out = dir / (std::string(length - 4, 'n') + ".wav");
    auto made = transcode_file(in, out);
    ASSERT_TRUE(made) << made.error();
    auto replaced = transcode_file(in, out, {.overwrite = true});
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_TRUE(audio::wav::read_wav_file(out));
  }
  EXPECT_EQ(names_in(dir.path()).size(), 3u);
}

// Whether `pid` holds an unnamed file (O_TMPFILE) of `dir` open: the kernel shows it as
// "DIR/#INODE (deleted)".
bool holds_unnamed_file(int pid, const stdfs::path& dir) {
  std::error_code ec;
  for (auto& e : stdfs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::error_code rec;
    auto to = stdfs::read_symlink(e.path(), rec).string();
    if (!rec && to.starts_with(dir.string() + "/#") && to.ends_with(" (deleted)")) return true;
  }
  return false;
}

// However a transcode dies, it leaves nothing beside its output and the name untouched.
TEST(Transcode, AnInterruptedRunLeavesNothingBehind) {
  TempDir dir;
  const auto in = dir / "long.wav";
  {
    // Two hours of 48 kHz mono silence without the disk space: a sparse data chunk.
    const std::uint32_t data = 48000u * 2 * 7200;
    mtest::write_text(in, wav_header(48000, 1, data));
    ASSERT_EQ(::truncate(in.c_str(), 44 + static_cast<off_t>(data)), 0);
  }
  mtest::write_text(dir / "kept.wav", "kept");
  for (int sig : {SIGINT, SIGTERM, SIGKILL, SIGPIPE}) {
    SCOPED_TRACE(sig);
    for (const char* out : {"fresh.wav", "kept.wav"}) {
      core::process::SpawnOptions o;
      o.argv = {program().string(), "transcode", "--force", in.string(), (dir / out).string()};
      o.capture_stdout = o.capture_stderr = true;
      auto child = core::process::spawn(o);
      ASSERT_TRUE(child);
      // Until the output is being written (the test's own time-out is the hang guard).
      while (!holds_unnamed_file(child->pid(), dir.path()) && !child->try_wait())
        std::this_thread::sleep_for(5ms);
      ASSERT_FALSE(child->try_wait()) << "the transcode ended before it could be interrupted";
      child->kill(sig);
      EXPECT_EQ(child->wait(), 128 + sig);
      EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"long.wav", "kept.wav"}));
      EXPECT_EQ(bytes_of(dir / "kept.wav"), "kept");
    }
  }
}

// Where unnamed files are not available the named stand-in is removed on failure and by the
// signals that end a command, and never replaces what it may not.
TEST(OutputFile, NamedFallbackLeavesNothingOnFailureOrSignal) {
  TempDir dir;
  const auto out = dir / "out.wav";
  {
    auto f = OutputFile::create(out, {.named_temp = true});
    ASSERT_TRUE(f) << f.error().text;
    EXPECT_FALSE(f->unnamed());
    EXPECT_EQ(names_in(dir.path()).size(), 1u);  // the stand-in, until dropped
  }
  EXPECT_TRUE(names_in(dir.path()).empty());
  {
    auto f = OutputFile::create(out, {.named_temp = true});
    ASSERT_TRUE(f);
    ASSERT_EQ(::write(f->fd(), "new", 3), 3);
    // Someone else takes the name meanwhile: kept, and the stand-in goes.
    mtest::write_text(out, "theirs");
    auto c = f->commit();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().problem, OutputProblem::Exists);
  }
  EXPECT_EQ(bytes_of(out), "theirs");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out.wav"});
  {
    auto f = OutputFile::create(out, {.overwrite = true, .named_temp = true});
    ASSERT_TRUE(f);
    ASSERT_EQ(::write(f->fd(), "new", 3), 3);
    ASSERT_TRUE(f->commit());
  }
  EXPECT_EQ(bytes_of(out), "new");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out.wav"});

  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(sig);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(s, SIG_DFL);
      auto f = OutputFile::create(dir / "other.wav", {.named_temp = true});
      ::raise(f ? sig : SIGKILL);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"out.wav"});
  }
}

// ---- damaged Ogg files -------------------------------------------------------------------

// The decoders step over a damaged page without a word; the program compares what it decoded
// with what the file announces and says what is missing, with its own exit status.
TEST(Transcode, ADamagedOrCutOggFileIsNeverSilent) {
  TempDir dir;
  const auto vorbis = dir / "whole.ogg";
  make_with_sox(
      {"-n", "-r", "44100", "-c", "2", "-C", "3", vorbis.string(), "synth", "6", "sine", "440"});
  const auto opus = dir / "whole.opus";
  {
    const auto src = dir / "src.wav";
    make_with_sox({"-n", "-r", "48000", "-c", "2", src.string(), "synth", "6", "sine", "440"});
    encode_opus(src, opus);
  }
  const auto wav = dir / "whole.wav";
  make_with_sox({"-n", "-r", "44100", "-c", "2", wav.string(), "synth", "6", "sine", "440"});
  struct Case {
    stdfs::path whole;
    Damage how;
    double where;  // fraction of the file
    int status;
    std::vector<std::string> err_has;
  } cases[] = {
      {vorbis, Damage::None, 0, 0, {}},
      {opus, Damage::None, 0, 0, {}},
      {vorbis, Damage::FlipByte, 0.5, 3, {"are not intact Ogg pages", "could not be decoded"}},
      {opus, Damage::FlipByte, 0.5, 3, {"are not intact Ogg pages", "could not be decoded"}},
      {vorbis, Damage::Zero4K, 0.6, 3, {"are not intact Ogg pages", "could not be decoded"}},
      {opus, Damage::Zero4K, 0.6, 3, {"are not intact Ogg pages", "could not be decoded"}},
      {vorbis, Damage::Cut, 0.7, 3, {"it is cut short"}},
      {opus, Damage::Cut, 0.7, 3, {"it is cut short"}},
      {wav,
       Damage::Cut,
       0.5,
       3,
       {" is cut short: it holds 3.00 s of the 6.00 s its header announces"}},
      // An 80-byte header and 5 bytes of a first 8-byte frame.
      {wav,
       Damage::Cut,
       85.5 / stdfs::file_size(wav),
       1,
       {"cannot read", "it holds none of the 6.00 s of audio its header announces"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto in = dir / fmt::format("{}-{}", n++, c.whole.filename().string());
    SCOPED_TRACE(in.filename());
    stdfs::copy_file(c.whole, in);
    damage(in, c.how, static_cast<std::size_t>(c.where * stdfs::file_size(in)));
    const auto out = dir / (in.filename().string() + ".wav");
    auto r = run({"transcode", in.string(), out.string()});
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const auto& part : c.err_has) EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
    if (c.status == 1) {
      EXPECT_FALSE(stdfs::exists(out));
      continue;
    }
    EXPECT_TRUE(r.out.starts_with("Wrote " + out.string())) << r.out;
    if (c.err_has.empty()) {
      EXPECT_EQ(r.err, "");
      continue;
    }
    EXPECT_TRUE(r.err.starts_with("murmurline: " + in.string() + " is ")) << r.err;
    // What could be read is there, and the message tells how much that is.
    auto written = audio::wav::read_wav_file(out);
    ASSERT_TRUE(written);
    EXPECT_LT(written->samples.size(), 6u * 16000);
    EXPECT_NE(r.err.find(fmt::format("{} holds the ", out.string())), std::string::npos);
  }
}

// ---- the MCP server's tools --------------------------------------------------------------

class McpProcess {
 public:
  McpProcess() {
    core::process::SpawnOptions o;
    o.argv = {program().string(), "mcp"};
    o.pipe_stdin = o.capture_stdout = true;
    auto child = core::process::spawn(o);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    if (child) child_ = std::move(*child);
  }
  ~McpProcess() {
    child_.close_stdin();
    child_.wait();
  }
  json call(int id, const std::string& method, json params = json::object()) {
    std::string line =
        json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
    EXPECT_EQ(::write(child_.stdin_fd(), line.data(), line.size()),
              static_cast<ssize_t>(line.size()));
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        json reply = json::parse(buf_.substr(0, nl));
        buf_.erase(0, nl + 1);
        return reply;
      }
      pollfd p{child_.stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return json();
      char chunk[4096];
      ssize_t n = ::read(child_.stdout_fd(), chunk, sizeof chunk);
      if (n <= 0) return json();
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  json tool(int id, const std::string& name, json arguments = json::object()) {
    return call(id, "tools/call", {{"name", name}, {"arguments", arguments}})["result"];
  }

 private:
  core::process::Child child_;
  std::string buf_;
};

json text_result(const std::string& text, bool is_error) {
  return json{{"content", json::array({json{{"type", "text"}, {"text", text}}})},
              {"isError", is_error}};
}

TEST_F(AudioCommands, AnAgentSeesFiveToolsAndEachWorksWithTheAppStopped) {
  auto fed = env::tone(16000, 16000);
  auto raw = dir_.path() / "mic.raw";
  env::write_raw_f32(raw, fed);
  EnvGuard mic("MURMUR_TEST_MIC", raw.string());
  McpProcess mcp;
  ASSERT_EQ(mcp.call(1, "initialize",
                     {{"protocolVersion", "2025-06-18"}})["result"]["serverInfo"]["name"],
            "murmurline");

  json tools = mcp.call(2, "tools/list")["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.push_back(t["name"]);
    EXPECT_EQ(t["inputSchema"]["type"], "object") << t["name"];
    EXPECT_TRUE(t["description"].is_string());
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"record", "stop", "status", "transcode", "transcribe"}));
  EXPECT_EQ(tools[3]["inputSchema"]["required"], json::array({"input", "output"}));

  const auto file = dir_.path() / "agent.wav";
  // Each result also in the structured form of the tool's outputSchema.
  auto with = [](json result, json structured) {
    result["structuredContent"] = std::move(structured);
    return result;
  };
  EXPECT_EQ(mcp.tool(3, "status"),
            with(text_result("No recording is running.", false), {{"recording", false}}));
  EXPECT_EQ(mcp.tool(4, "record", {{"output", file.string()}}),
            with(text_result(file.string(), false), {{"file", file.string()}}));
  json status = mcp.tool(5, "status");
  EXPECT_EQ(status["isError"], false);
  EXPECT_NE(status["content"][0]["text"].get<std::string>().find("into " + file.string()),
            std::string::npos);
  // The refusals speak in the tools' own terms.
  json second = mcp.tool(6, "record");
  EXPECT_EQ(second["isError"], true);
  EXPECT_TRUE(
      second["content"][0]["text"].get<std::string>().ends_with("; the `stop` tool ends it"))
      << second;
  ASSERT_TRUE(wait_recorded(file, fed.size()));
  json stopped = mcp.tool(7, "stop");
  EXPECT_EQ(stopped["isError"], false);
  EXPECT_TRUE(
      stopped["content"][0]["text"].get<std::string>().ends_with(" s into " + file.string()));
  EXPECT_EQ(mcp.tool(8, "stop"), text_result("No recording is running.", true));
  EXPECT_EQ(mcp.tool(80, "record", {{"output", file.string()}}),
            text_result(file.string() + " already exists; choose another output, or set "
                                        "\"overwrite\": true to replace it",
                        true));

  make_with_sox({"-n", "-r", "44100", "-c", "2", (dir_.path() / "in.flac").string(), "synth", "0.5",
                 "sine", "440"});
  const auto out = dir_.path() / "in.wav";
  json transcoded =
      mcp.tool(9, "transcode", {{"input", (dir_.path() / "in.flac").string()}, {"output", out}});
  EXPECT_EQ(transcoded, with(text_result("Wrote " + out.string() +
                                             ": 0.50 s of 16 kHz mono audio (from 44100 Hz, 2 "
                                             "channels)",
                                         false),
                             {{"output", out.string()},
                              {"seconds", 0.5},
                              {"input_rate", 44100},
                              {"input_channels", 2}}));
  // The output now exists: kept unless the agent asks, in the tool's own terms.
  EXPECT_EQ(tools[3]["inputSchema"]["properties"]["overwrite"]["type"], "boolean");
  const json again = {{"input", (dir_.path() / "in.flac").string()}, {"output", out}};
  EXPECT_EQ(
      mcp.tool(20, "transcode", again),
      text_result(out.string() + " already exists; choose another output, or set \"overwrite\": "
                                 "true to replace it",
                  true));
  json overwrite = again;
  overwrite["overwrite"] = true;
  EXPECT_EQ(mcp.tool(21, "transcode", overwrite)["isError"], false);
  // A damaged input is converted as far as it goes, and the result is an error that says so.
  const auto ogg = dir_.path() / "in.ogg";
  make_with_sox({"-n", "-r", "44100", ogg.string(), "synth", "4", "sine", "440"});
  damage(ogg, Damage::FlipByte, stdfs::file_size(ogg) / 2);
  json damaged = mcp.tool(
      22, "transcode", {{"input", ogg.string()}, {"output", (dir_.path() / "ogg.wav").string()}});
  EXPECT_EQ(damaged["isError"], true);
  const std::string said = damaged["content"][0]["text"];
  EXPECT_TRUE(said.starts_with(ogg.string() + " is damaged: ")) << said;
  EXPECT_NE(said.find("\nWrote " + (dir_.path() / "ogg.wav").string()), std::string::npos);
  EXPECT_EQ(mcp.tool(10, "transcode", {{"input", "x.mp3"}}),
            text_result("the required argument \"output\" is missing", true));
  // Only transcribe needs the app, and says so as a tool error.
  json transcribed = mcp.tool(11, "transcribe", {{"path", out.string()}});
  EXPECT_EQ(transcribed["isError"], true);
  EXPECT_NE(transcribed["content"][0]["text"].get<std::string>().find("Murmurline is not running"),
            std::string::npos);
}

// A client that stops reading (its end of the pipe closed) ends the session: the server
// ends normally instead of dying of SIGPIPE.
TEST(McpServer, EndsCleanlyWhenItsReaderGoesAway) {
  TempDir dir;
  const auto requests = dir / "requests.jsonl";
  mtest::write_text(requests, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                              "\n"
                              R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                              "\n");
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::close(out[0]);  // nobody reads what it writes
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, requests.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string path = program().string();
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("mcp"), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  EXPECT_TRUE(WIFEXITED(wstatus)) << "killed by signal " << WTERMSIG(wstatus);
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

}  // namespace
}  // namespace murmurline::cli::test
