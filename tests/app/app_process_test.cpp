// The real murmurline binary, started under the test session's X display and D-Bus, with
// a temporary HOME and XDG folders.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "app/instance_lock.hpp"
#include "cli/program_identity.hpp"
#include "core/process.hpp"
#include "support/capture_server.hpp"
#include "support/testing.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace t = murmurline::testing;

// Waits until `pred` holds, however slow the machine: the test's own time-out is the hang
// guard (a program start alone takes seconds on a busy machine).
bool eventually(const std::function<bool()>& pred) {
  while (!pred()) std::this_thread::sleep_for(50ms);
  return true;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// 0.1 s of silence as a 16 kHz 16-bit WAV file: the app answers it without a model.
void write_silent_wav(const fs::path& p) {
  auto le = [](std::uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
  };
  const std::uint32_t data = 3200;
  t::write_text(p, "RIFF" + le(36 + data, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) +
                       le(16000, 4) + le(32000, 4) + le(2, 2) + le(16, 2) + "data" + le(data, 4) +
                       std::string(data, '\0'));
}

// A server of the test's own (started with a descriptor to report where it listens), so
// that windows, key grabs and bus names of other desktop tests running at the same time do
// not mix with ours.
class PrivateServer {
 public:
  PrivateServer(std::vector<std::string> argv, const std::string& fd_flag_prefix,
                const std::string& prefix) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Should the test process die before its destructors run, the server goes too: left
      // behind, it would hold the test's output open and ctest would wait for it.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // Helpers these servers start (the accessibility bus, say) may outlive them: none of
      // them may hold the test's output either.
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::close(fds[0]);
      for (auto& a : argv)
        if (a == "{fd}") a = fd_flag_prefix + std::to_string(fds[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    if (!line.empty()) address_ = prefix + line;
  }
  ~PrivateServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

std::map<std::string, std::string>* session_env = nullptr;

// One run of the application; stdout and stderr are collected while it runs.
class AppRun {
 public:
  explicit AppRun(std::map<std::string, std::string> env = {}, std::vector<std::string> remove = {},
                  std::vector<std::string> args = {},
                  fs::path program = t::binary_dir() / "src" / "murmurline") {
    murmurline::core::process::SpawnOptions o;
    o.argv = {program.string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.extra_env = std::move(env);
    if (session_env) o.extra_env.insert(session_env->begin(), session_env->end());
    o.remove_env = std::move(remove);
    o.capture_stdout = true;
    o.capture_stderr = true;
    auto c = murmurline::core::process::spawn(o);
    if (!c) throw std::runtime_error(c.error());
    child_ = std::move(*c);
    reader_ = std::thread([this] { read_all(); });
  }
  ~AppRun() {
    if (!status_) {
      child_.kill(SIGKILL);
      wait();
    }
  }
  // Waits until `pred` holds or the program has ended (its output closed), so a program that
  // dies before the awaited state fails the check with its stderr instead of hanging.
  bool until(const std::function<bool()>& pred) const {
    while (!pred()) {
      if (ended_) return pred();
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  int pid() const { return child_.pid(); }
  void signal(int sig) { ::kill(child_.pid(), sig); }
  int wait() {
    if (!status_) {
      status_ = child_.wait();
      reader_.join();
    }
    return *status_;
  }
  std::string err() {
    std::lock_guard l(m_);
    return err_;
  }
  std::string out() {
    std::lock_guard l(m_);
    return out_;
  }

 private:
  void read_all() {
    pollfd fds[2] = {{child_.stdout_fd(), POLLIN, 0}, {child_.stderr_fd(), POLLIN, 0}};
    int open = 2;
    char buf[4096];
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          fds[i].fd = -1;
          --open;
          continue;
        }
        std::lock_guard l(m_);
        (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      }
    }
    ended_ = true;
  }
  murmurline::core::process::Child child_;
  std::thread reader_;
  std::mutex m_;
  std::string out_, err_;
  std::optional<int> status_;
  std::atomic<bool> ended_{false};
};

class AppProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (display_.address().empty() || bus_.address().empty())
      GTEST_SKIP() << "Xvfb or dbus-daemon did not start";
    env_ = {{"DISPLAY", display_.address()}, {"DBUS_SESSION_BUS_ADDRESS", bus_.address()}};
    session_env = &env_;
  }
  void TearDown() override { session_env = nullptr; }
  Display* open_display() const {
    // Windows come and go while the test walks the tree; Xlib's default handler would end
    // the test process on the first BadWindow.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    return XOpenDisplay(display_.address().c_str());
  }
  fs::path lock() const { return home_.data() / "com.brightfold.murmurline" / "instance.lock"; }
  fs::path log() const {
    return home_.data() / "com.brightfold.murmurline" / "logs" / "Murmurline.log";
  }
  fs::path run_dir() const { return home_.home() / ".murmurline" / "run"; }
  fs::path settings() const { return home_.config() / "murmurline" / "settings.yaml"; }
  bool logged(const std::string& text) const {
    return slurp(log()).find(text) != std::string::npos;
  }
  bool set_up() const { return logged("setup complete"); }
  // A first run writes the settings file; the server is turned on in it. The log is removed,
  // so that a later set_up() is the next run's.
  void turn_mcp_server_on() {
    {
      AppRun run;
      ASSERT_TRUE(run.until([&] { return set_up(); })) << run.err();
      run.signal(SIGINT);
      run.wait();
    }
    std::string yaml = slurp(settings());
    auto at = yaml.find("mcp_server_enabled: false");
    ASSERT_NE(at, std::string::npos) << yaml;
    yaml.replace(at, std::string("mcp_server_enabled: false").size(), "mcp_server_enabled: true");
    t::write_text(settings(), yaml);
    fs::remove(log());
  }
  t::TempHome home_;
  // -noreset: without it the server starts over each time its last client leaves (one run of
  // the program ending), and a client that connects meanwhile (the next run, or the web
  // process the ending run has just started) is at times never answered, so its start or the
  // end of its output never comes.
  PrivateServer display_{
      {"Xvfb", "-displayfd", "{fd}", "-noreset", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
      "",
      ":"};
  PrivateServer bus_{{"dbus-daemon", "--session", "--nofork", "{fd}"}, "--print-address=", ""};
  std::map<std::string, std::string> env_;
};

TEST_F(AppProcess, StartsHoldsTheLockRefusesASecondLaunchAndCleansUpOnCtrlC) {
  // A providers library that exists but is not loadable: the preload reports its failure.
  t::TempDir ort;
  t::write_text(ort / "libonnxruntime_providers_shared.so", "not a library");
  AppRun first({{"ORT_DYLIB_PATH", (ort / "libonnxruntime.so").string()},
                {"MURMURLINE_SPLASH_WATCHDOG_MS", "60000"}});
  ASSERT_TRUE(first.until([&] { return set_up(); })) << first.err();

  EXPECT_EQ(slurp(lock()), std::to_string(first.pid()) + "\n");
  EXPECT_TRUE(fs::exists(settings())) << "the warm-up creates the settings file";
  EXPECT_NE(slurp(run_dir() / "ipc-state.json").find("disabled"), std::string::npos);
  EXPECT_TRUE(logged("ipc: MCP server setting is off, not starting"));
  const std::string err = first.err();
  const auto preload = err.find("[ORT preload] failed for " +
                                (ort / "libonnxruntime_providers_shared.so").string() + ": ");
  const auto env = err.find("[env] Platform: Linux - ");
  EXPECT_NE(preload, std::string::npos) << err;
  EXPECT_NE(env, std::string::npos) << err;
  EXPECT_LT(preload, env);
  EXPECT_FALSE(logged("[single-instance]")) << "records before the file log starts are dropped";

  AppRun second;
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(second.err(),
            murmurline::app::second_instance_message(std::to_string(first.pid()), lock()));
  EXPECT_EQ(slurp(lock()), std::to_string(first.pid()) + "\n") << "the holder's id stays";

  first.signal(SIGINT);
  EXPECT_EQ(first.wait(), 130);
  EXPECT_FALSE(fs::exists(lock()));
  EXPECT_FALSE(fs::exists(run_dir() / "ipc-state.json"));
  EXPECT_FALSE(fs::exists(run_dir() / "ipc-token"));
  EXPECT_TRUE(logged("SIGINT/SIGTERM received - routing through force_exit"));
  EXPECT_TRUE(logged("force_exit(130) - bypassing atexit to avoid CUDA/ORT teardown deadlock"));
}

TEST_F(AppProcess, ProvidersPreloadLines) {
  t::TempDir empty_dir;
  struct Case {
    std::optional<std::string> ort;
    bool not_set_line;
  };
  const std::string not_set =
      "[ORT preload] ORT_DYLIB_PATH not set; skipping provider DLL preload\n";
  for (const Case& c : {Case{std::nullopt, true}, Case{"", true},
                        Case{(empty_dir / "libonnxruntime.so").string(), false}}) {
    std::map<std::string, std::string> env;
    std::vector<std::string> remove;
    if (c.ort)
      env["ORT_DYLIB_PATH"] = *c.ort;
    else
      remove.push_back("ORT_DYLIB_PATH");
    AppRun run(env, remove);
    ASSERT_TRUE(eventually([&] { return run.err().find("[env]") != std::string::npos; }))
        << run.err();
    const std::string err = run.err();
    if (c.not_set_line) {
      EXPECT_TRUE(err.starts_with(not_set)) << err;
    } else {
      EXPECT_EQ(err.find("[ORT preload]"), std::string::npos) << err;
    }
    run.signal(SIGINT);
    EXPECT_EQ(run.wait(), 130);
  }
}

TEST_F(AppProcess, LockLeftByAKilledInstanceIsTakenOver) {
  fs::create_directories(lock().parent_path());
  t::write_text(lock(), "999999\nstale");
  AppRun run;
  ASSERT_TRUE(run.until([&] { return set_up(); })) << run.err();
  EXPECT_EQ(slurp(lock()), std::to_string(run.pid()) + "\n");
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 130);
}

TEST_F(AppProcess, FailedIpcStartLeavesNoTokenAndSaysDisabled) {
  turn_mcp_server_on();
  ASSERT_FALSE(HasFatalFailure());
  // Port taken (by us, or by whoever already holds it) and files left by a crashed run.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  // Address reuse as the app's own listener has it: a connection of an earlier test still in
  // TIME_WAIT on the port must not keep this one from listening.
  int on = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(1424);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(sock, 1);
  fs::create_directories(run_dir());
  t::write_text(run_dir() / "ipc-token", std::string(64, 'a'));
  t::write_text(run_dir() / "ipc-state.json", R"({"state":"running"})");

  AppRun run;
  ASSERT_TRUE(run.until([&] { return set_up(); })) << run.err();
  EXPECT_TRUE(logged("ipc: failed to start on launch: ipc: failed to bind"));
  EXPECT_FALSE(fs::exists(run_dir() / "ipc-token"));
  EXPECT_NE(slurp(run_dir() / "ipc-state.json").find("disabled"), std::string::npos);
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 130);
  ::close(sock);
}

// The run files outlive an app ended by SIGTERM (left unhooked on purpose): the command line
// must then tell the program that took the port from the app itself.
TEST_F(AppProcess, TheCommandLineTalksOnlyToTheAppItselfOnThePort) {
  turn_mcp_server_on();
  ASSERT_FALSE(HasFatalFailure());
  AppRun app;
  ASSERT_TRUE(eventually([&] {
    return set_up() && slurp(run_dir() / "ipc-state.json").find("running") != std::string::npos;
  })) << slurp(run_dir() / "ipc-state.json")
      << "\n"
      << slurp(log());
  // The command line from another file of the same build (an installed copy, say) counts as
  // the app's own.
  t::TempDir bin;
  fs::copy_file(t::binary_dir() / "src" / "murmurline", bin / "murmurline");
  write_silent_wav(home_.home() / "a.wav");
  auto cli = [&](const fs::path& program, std::vector<std::string> args,
                 const std::string& input = {}) {
    murmurline::core::process::SpawnOptions o;
    o.argv = {program.string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.remove_env = {"DISPLAY"};
    o.cwd = home_.home();
    auto r = murmurline::core::process::run(o, std::nullopt, input);
    if (!r) throw std::runtime_error(r.error());
    return *r;
  };
  const fs::path program = t::binary_dir() / "src" / "murmurline";
  for (const fs::path& p : {program, bin / "murmurline"}) {
    auto health = cli(p, {"health"});
    EXPECT_EQ(health.status, 0) << p << ": " << health.err;
    EXPECT_EQ(health.out,
              "Murmurline 0.9.2 is running; its local server answers on 127.0.0.1:1424\n");
  }

  app.signal(SIGTERM);
  app.wait();
  ASSERT_NE(slurp(run_dir() / "ipc-state.json").find("running"), std::string::npos);
  ASSERT_TRUE(fs::exists(run_dir() / "ipc-token"));
  t::CaptureServer squatter("127.0.0.1", 1424);
  squatter.rules({{"/v1/health", {{"body", R"({"version":"x"})"}}},
                  {"/v1/transcribe", {{"body", R"({"text":"forged"})"}}}});
  const std::string message =
      "something else is listening on 127.0.0.1:1424, not this user's Murmurline (process " +
      std::to_string(squatter.pid()) + " runs another program (";
  const std::string sent_nothing = "); nothing was sent to it";
  auto transcribe = cli(program, {"transcribe", "a.wav"});
  EXPECT_EQ(transcribe.status, 1);
  EXPECT_EQ(transcribe.out, "\n");
  EXPECT_TRUE(transcribe.err.starts_with("murmurline: " + message)) << transcribe.err;
  EXPECT_TRUE(transcribe.err.ends_with(sent_nothing + "\n")) << transcribe.err;
  auto mcp = cli(program, {"mcp"},
                 R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)"
                 R"({"name":"transcribe","arguments":{"path":"a.wav"}}})"
                 "\n");
  EXPECT_EQ(mcp.status, 0) << mcp.err;
  auto result = nlohmann::json::parse(mcp.out)["result"];
  EXPECT_EQ(result["isError"], true);
  const std::string text = result["content"][0]["text"];
  EXPECT_TRUE(text.starts_with(message) && text.ends_with(sent_nothing)) << text;
  EXPECT_EQ(squatter.log(), nlohmann::json::array()) << "no request at all";
}

// The real command line in the middle of a run of files when the app is killed (its run files
// left) and another user's program takes the port: the rest of the run sends it nothing.
TEST_F(AppProcess, AStrangerOnThePortBetweenTwoRequestsOfARunHearsNothing) {
  turn_mcp_server_on();
  ASSERT_FALSE(HasFatalFailure());
  AppRun app;
  ASSERT_TRUE(app.until([&] {
    return set_up() && slurp(run_dir() / "ipc-state.json").find("running") != std::string::npos;
  })) << app.err();
  write_silent_wav(home_.home() / "a.wav");  // the app answers it: one line each, go on
  murmurline::core::process::SpawnOptions o;
  o.argv = {(t::binary_dir() / "src" / "murmurline").string(), "transcribe"};
  for (int i = 0; i < 50; ++i) o.argv.push_back("a.wav");
  o.remove_env = {"DISPLAY"};
  o.cwd = home_.home();
  o.capture_stdout = true;
  o.capture_stderr = true;
  auto cli = murmurline::core::process::spawn(o);
  ASSERT_TRUE(cli) << cli.error();
  // The app has answered a first file: the run is held there while the port changes hands.
  std::string err;
  char c;
  while (err.find('\n') == std::string::npos && ::read(cli->stderr_fd(), &c, 1) == 1) err += c;
  ASSERT_NE(err.find("a.wav"), std::string::npos) << err;
  ::kill(cli->pid(), SIGSTOP);
  app.signal(SIGTERM);
  app.wait();
  t::CaptureServer squatter("127.0.0.1", 1424, t::CaptureServer::other_user());
  ::kill(cli->pid(), SIGCONT);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(cli->stderr_fd(), buf, sizeof buf)) > 0)
    err.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(cli->wait(), 1);
  EXPECT_NE(err.find("something else is listening on 127.0.0.1:1424, not this user's Murmurline"),
            std::string::npos)
      << err;
  EXPECT_EQ(squatter.log(), nlohmann::json::array()) << "no request at all";
}

// A sandboxed agent runs the command line in a process namespace of its own, with /proc showing
// only its own processes, or with no /proc: it cannot see the app behind the port. The app
// then proves on the connection that it holds the token, and the command works; a program of
// the same user on the port, which cannot prove it, is told apart at once and hears nothing
// but the challenge.
TEST_F(AppProcess, ACommandLineThatCannotSeeTheAppHasItProveItselfOnTheConnection) {
  // Each row runs the command line (the arguments after it) where it cannot see the app.
  const std::vector<std::pair<std::string, std::vector<std::string>>> sandboxes = {
      {"own process namespace", {"unshare", "--pid", "--fork", "--mount-proc"}},
      {"/proc showing only processes",
       {"unshare", "--pid", "--fork", "--mount", "sh", "-c",
        "mount -t proc -o subset=pid proc /proc && exec \"$@\"", "sh"}},
      {"no /proc", {"unshare", "--mount", "sh", "-c", "umount -l /proc && exec \"$@\"", "sh"}},
  };
  auto run = [&](std::vector<std::string> argv) {
    murmurline::core::process::SpawnOptions o;
    o.argv = std::move(argv);
    o.remove_env = {"DISPLAY"};
    o.cwd = home_.home();
    auto r = murmurline::core::process::run(o);
    if (!r) throw std::runtime_error(r.error());
    return *r;
  };
  for (const auto& [name, wrap] : sandboxes) {
    auto probe = wrap;
    probe.push_back("true");
    if (auto r = run(probe); r.status != 0)
      GTEST_SKIP() << name << ": this machine cannot make such a sandbox: " << r.err;
  }
  turn_mcp_server_on();
  ASSERT_FALSE(HasFatalFailure());
  AppRun app;
  ASSERT_TRUE(app.until([&] {
    return set_up() && slurp(run_dir() / "ipc-state.json").find("running") != std::string::npos;
  })) << app.err();
  // The app's own answer for silence ("No speech detected") shows it was reached.
  write_silent_wav(home_.home() / "a.wav");
  const std::string program = (t::binary_dir() / "src" / "murmurline").string();
  auto in = [&](const std::vector<std::string>& wrap, std::vector<std::string> args) {
    auto argv = wrap;
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  };
  for (const auto& [name, wrap] : sandboxes) {
    SCOPED_TRACE(name);
    auto health = in(wrap, {"health"});
    EXPECT_EQ(health.status, 0) << health.err;
    EXPECT_EQ(health.out,
              "Murmurline 0.9.2 is running; its local server answers on 127.0.0.1:1424\n");
    auto transcribe = in(wrap, {"transcribe", "a.wav"});
    EXPECT_EQ(transcribe.status, 0) << transcribe.err;
    EXPECT_EQ(transcribe.err, "murmurline: a.wav: no speech detected\n");
  }

  app.signal(SIGTERM);
  app.wait();
  t::CaptureServer squatter("127.0.0.1", 1424);
  squatter.rules({{"/v1/health", {{"body", R"({"version":"x"})"}}},
                  {"/v1/transcribe", {{"body", R"({"text":"forged"})"}}}});
  for (const auto& [name, wrap] : sandboxes) {
    SCOPED_TRACE(name);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"health"}, std::vector<std::string>{"transcribe", "a.wav"}}) {
      auto r = in(wrap, args);
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(r.err.starts_with(
          "murmurline: cannot see which process holds 127.0.0.1:1424 from here: "))
          << r.err;
      EXPECT_TRUE(
          r.err.ends_with("; and it gave no proof that it holds this user's token (its "
                          "answer (HTTP 200) carries none); nothing was sent to it\n"))
          << r.err;
    }
  }
  for (const auto& request : squatter.log()) {
    EXPECT_EQ(request["path"], "/v1/health") << request;
    EXPECT_FALSE(request["headers"].contains("authorization")) << request;
  }
}

// An update replaces the program's file while the app runs: the command line of the new build
// does not trust the old app, and says how to mend it; an MCP server of the old build, still
// running beside the restarted app, says that it is the one to start again.
TEST_F(AppProcess, AnAppOfAnotherBuildIsNotTrustedAndTheUserLearnsWhatToRestart) {
  turn_mcp_server_on();
  ASSERT_FALSE(HasFatalFailure());
  const fs::path built = t::binary_dir() / "src" / "murmurline";
  t::TempDir bin;
  const fs::path program = bin / "murmurline";
  // The older build: the same program with another build ID.
  std::string bytes = slurp(built);
  int fd = ::open(built.c_str(), O_RDONLY | O_CLOEXEC);
  auto id = murmurline::cli::identity::elf_build_id(fd);
  ::close(fd);
  ASSERT_TRUE(id);
  auto at = bytes.find(*id);
  ASSERT_NE(at, std::string::npos);
  bytes[at] = static_cast<char>(bytes[at] ^ 0xff);
  t::write_text(program, bytes);
  fs::permissions(program, fs::perms::owner_all);
  murmurline::core::process::SpawnOptions mcp_options;
  mcp_options.argv = {program.string(), "mcp"};
  mcp_options.remove_env = {"DISPLAY"};
  mcp_options.pipe_stdin = true;
  mcp_options.capture_stdout = true;
  auto old_mcp = murmurline::core::process::spawn(mcp_options);
  ASSERT_TRUE(old_mcp) << old_mcp.error();
  std::optional<AppRun> app(std::in_place, std::map<std::string, std::string>{},
                            std::vector<std::string>{}, std::vector<std::string>{}, program);
  auto running = [&] {
    return set_up() && slurp(run_dir() / "ipc-state.json").find("running") != std::string::npos;
  };
  ASSERT_TRUE(app->until(running)) << app->err();
  // The update: the new build takes the file's place under the running app.
  fs::copy_file(built, bin / "murmurline.new");
  fs::rename(bin / "murmurline.new", program);
  murmurline::core::process::SpawnOptions o;
  o.argv = {program.string(), "health"};
  o.remove_env = {"DISPLAY"};
  auto health = murmurline::core::process::run(o);
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(health->status, 1);
  EXPECT_EQ(health->out, "");
  EXPECT_EQ(health->err,
            "murmurline: the Murmurline app listening on 127.0.0.1:1424 (process " +
                std::to_string(app->pid()) +
                ") is another build of this program, replaced since it started (an update): "
                "restart the Murmurline app; nothing was sent to it\n");

  // The app restarted as the new build; the old MCP server is asked to transcribe.
  app->signal(SIGINT);
  app->wait();
  fs::remove(log());
  app.emplace(std::map<std::string, std::string>{}, std::vector<std::string>{},
              std::vector<std::string>{}, program);
  ASSERT_TRUE(app->until(running)) << app->err();
  write_silent_wav(home_.home() / "a.wav");
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)"
                           R"({"name":"transcribe","arguments":{"path":")" +
                           (home_.home() / "a.wav").string() + R"("}}})" + "\n";
  ASSERT_EQ(::write(old_mcp->stdin_fd(), call.data(), call.size()),
            static_cast<ssize_t>(call.size()));
  old_mcp->close_stdin();
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(old_mcp->stdout_fd(), buf, sizeof buf)) > 0)
    out.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(old_mcp->wait(), 0);
  auto result = nlohmann::json::parse(out)["result"];
  EXPECT_EQ(result["isError"], true);
  EXPECT_EQ(result["content"][0]["text"],
            "this murmurline (process " + std::to_string(old_mcp->pid()) +
                ") was replaced by another build since it started, and the Murmurline app "
                "listening on 127.0.0.1:1424 (process " +
                std::to_string(app->pid()) +
                ") is of another build: start this command again (for an AI agent: restart its "
                "MCP server); nothing was sent to the app");
  app->signal(SIGINT);
  app->wait();
}

// ---- windows, seen through the X server -----------------------------------------------------

struct XWin {
  Window id;
  int width, height;
};

std::vector<XWin> viewable_named(Display* d, const std::string& name) {
  std::vector<XWin> out;
  std::function<void(Window)> walk = [&](Window w) {
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return;
    for (unsigned i = 0; i < n; ++i) {
      char* title = nullptr;
      XWindowAttributes a;
      if (XFetchName(d, kids[i], &title) && title) {
        if (name == title && XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable)
          out.push_back({kids[i], a.width, a.height});
        XFree(title);
      }
      walk(kids[i]);
    }
    if (kids) XFree(kids);
  };
  walk(DefaultRootWindow(d));
  return out;
}

void request_close(Display* d, Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
}

TEST_F(AppProcess, SplashGivesWayToMainAndClosingMainExitsZero) {
  Display* d = open_display();
  ASSERT_NE(d, nullptr);
  // `main` (650 x 720) comes up through the pages' show_main_window or, should they not
  // boot, through the watchdog; either way the 475 x 400 splash is gone then.
  AppRun run(std::map<std::string, std::string>{{"MURMURLINE_SPLASH_WATCHDOG_MS", "3000"}});
  bool saw_splash = eventually([&] {
    for (auto& w : viewable_named(d, "Murmurline"))
      if (w.width == 475 && w.height == 400) return true;
    return false;
  });
  EXPECT_TRUE(saw_splash);
  std::optional<XWin> main;
  ASSERT_TRUE(eventually([&] {
    auto wins = viewable_named(d, "Murmurline");
    if (wins.size() != 1 || wins[0].width == 475) return false;
    main = wins[0];
    return true;
  })) << "main never replaced the splash\n"
      << run.err();
  request_close(d, main->id);
  EXPECT_EQ(run.wait(), 0);
  EXPECT_FALSE(fs::exists(lock()));
  EXPECT_TRUE(logged("Window close requested (Linux) - quitting app (no tray on WSL)"));
  XCloseDisplay(d);
}

TEST_F(AppProcess, WatchdogShowsAHiddenMain) {
  Display* d = open_display();
  ASSERT_NE(d, nullptr);
  // A zero delay wakes the watchdog before the pages can have booted.
  AppRun run(std::map<std::string, std::string>{{"MURMURLINE_SPLASH_WATCHDOG_MS", "0"}});
  ASSERT_TRUE(eventually([&] {
    return logged("Splash watchdog: main window still hidden after 0s - force-showing");
  })) << run.err();
  EXPECT_TRUE(eventually([&] {
    auto wins = viewable_named(d, "Murmurline");
    return wins.size() == 1 && wins[0].width != 475;
  }));
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 130);
  XCloseDisplay(d);
}

TEST_F(AppProcess, SecondLaunchWithALinkHandsItToTheRunningInstance) {
  AppRun first;
  ASSERT_TRUE(first.until([&] { return set_up(); })) << first.err();
  AppRun second({}, {}, {"murmurline://auth/callback?code=secret"});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_TRUE(eventually([&] { return logged("Deep link received:"); }));
  EXPECT_FALSE(logged("secret"));
  first.signal(SIGINT);
  first.wait();
}

TEST_F(AppProcess, LaunchReportsWaitForOnboardingThenKeepTheMarkers) {
  // The test environment opts out of telemetry: nothing is sent, the markers still move.
  const fs::path dir = home_.config() / "murmurline";
  {
    AppRun run;
    ASSERT_TRUE(run.until([&] { return set_up(); })) << run.err();
    run.signal(SIGINT);
    run.wait();
  }
  EXPECT_FALSE(fs::exists(dir / ".last_version"))
      << "the first start leaves the reports to onboarding";
  EXPECT_FALSE(fs::exists(dir / ".daily_active_ts"));
  t::write_text(dir / ".first_launch_done", "1");
  t::write_text(dir / ".last_version", "0.9.1\n");
  fs::remove(log());
  AppRun run;
  ASSERT_TRUE(run.until([&] { return set_up(); })) << run.err();
  EXPECT_EQ(slurp(dir / ".last_version"), "0.9.2");
  EXPECT_TRUE(fs::exists(dir / ".daily_active_ts"));
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 130);
}

TEST_F(AppProcess, LaunchLinkReachesTheSignInHandlerWithItsQueryRedacted) {
  AppRun run({}, {}, {"murmurline://auth/success?sid=launch-secret-sid"});
  ASSERT_TRUE(eventually([&] { return logged("Failed to handle deep link:"); })) << run.err();
  EXPECT_TRUE(logged("Deep link received: murmurline://auth/success?[redacted]"));
  EXPECT_TRUE(logged("Auth callback received with session ID: launch-s***"));
  // Nobody started a sign-in in this run: the link is refused.
  EXPECT_TRUE(logged("Failed to handle deep link: No sign-in in progress: callback ignored"));
  EXPECT_FALSE(logged("launch-secret-sid"));
  run.signal(SIGINT);
  EXPECT_EQ(run.wait(), 130);
}

}  // namespace
