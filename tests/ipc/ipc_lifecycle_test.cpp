// Start, stop and the run directory's files, with the real server on loopback ports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "settings/commands.hpp"
#include "settings/settings.hpp"
#include "support/ipc_test_support.hpp"

namespace murmurline::ipc::test {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::read_text;
using testing::write_text;

// Runs the real IPC server through start, stop, restart and failed launches, and checks the two
// files it keeps in the run directory: a bearer token and a small JSON state. A test usually calls
// spawn_ipc_server first, because that hands over the transcriber and version that later starts
// need, and then drives the server directly or through the settings commands. The files, the
// listening port and the captured log are the evidence. Server and options are process-wide, so
// the fixture sets the port before a test and stops the server after it. The last group plants
// hostile directories and links and expects them to be refused or replaced.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link at p would report its own mode and not the
  // mode of its target.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray special
  // bit also fails a comparison with 0600 or 0700.
  return st.st_mode & 07777;
}

// A listening socket on a free loopback port, held by "another program".
class PortSquatter {
 public:
  // The port stays 0 in the zeroed address, so the kernel picks a free one at bind; the
  // constructor then asks which one it was.
  PortSquatter() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    // getsockname reads len as the size of the buffer and writes the used size back, so it has to
    // be set before the call.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The address holds the port in network byte order, while IpcOptions and the error texts use
    // the host's order.
    port_ = ntohs(a.sin_port);
  }
  ~PortSquatter() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class IpcLifecycleTest : public ::testing::Test {
 protected:
  // Port 0 lets the system choose, so tests don't collide with other programs; the port really in
  // use comes from ipc_listening_port().
  void SetUp() override {
    IpcOptions o;
    o.port = 0;
    set_ipc_options(o);
  }
  // Runs before the members below are destroyed, so the server is stopped and drained while the
  // home directory, engine and log capture still exist.
  void TearDown() override {
    stop_ipc_server();
    EXPECT_TRUE(wait_ipc_server_drained(kDrainWait));
  }
  // Changes only the port and keeps the other options. Tests call it before the start that should
  // use the port; it doesn't move a running server.
  void use_port(std::uint16_t port) {
    IpcOptions o = ipc_options();
    o.port = port;
    set_ipc_options(o);
  }
  stdfs::path run_dir() const { return home_.home() / ".murmurline" / "run"; }
  stdfs::path token_file() const { return run_dir() / "ipc-token"; }
  stdfs::path state_file() const { return run_dir() / "ipc-state.json"; }

  // Declared first, so it is destroyed last, after the engine and the log capture.
  testing::TempHome home_;
  StandInEngine engine_;
  LogCapture logs_;
};

TEST_F(IpcLifecycleTest, StartBeforeSpawnIsNotInitializedAndWritesNothing) {
  auto r = start_ipc_server();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ipc: not initialized");
  // The missing directory shows that the start gives up before it prepares any files.
  EXPECT_FALSE(stdfs::exists(run_dir()));
}

TEST_F(IpcLifecycleTest, SpawnWithTheSettingOffWritesDisabledAndLeavesTheToken) {
  stdfs::create_directories(run_dir());
  write_text(token_file(), "left from an earlier run");
  // No settings file was written, so the setting has its default, off: spawn records "disabled"
  // and leaves the old token alone. Compare stop_ipc_server, which removes a leftover token.
  spawn_ipc_server(make_ipc_transcriber(), "0.9.2");
  EXPECT_EQ(read_text(state_file()), R"({"state":"disabled"})");
  EXPECT_EQ(read_text(token_file()), "left from an earlier run");
  EXPECT_EQ(ipc_listening_port(), 0);
  EXPECT_TRUE(
      logs_.contains("INFO murmurline_lib::ipc ipc: MCP server setting is off, not starting"));

  // A second spawn keeps the first configuration and says so.
  spawn_ipc_server(nullptr, "other");
  EXPECT_TRUE(
      logs_.contains("WARN murmurline_lib::ipc ipc: spawn called more than once, ignoring"));
  // An explicit start works although the setting is off. It uses what the first spawn stored; the
  // null transcriber and "other" from the second call were dropped, as the version in the health
  // answer shows.
  ASSERT_TRUE(start_ipc_server());
  // The health request carries no Authorization header, unlike the transcribe requests further
  // down.
  EXPECT_EQ(http("GET", ipc_listening_port(), "/v1/health").body, R"({"version":"0.9.2"})");
}

TEST_F(IpcLifecycleTest, SpawnWithTheSettingOnStartsTheServer) {
  write_text(home_.config() / "murmurline" / "settings.yaml", "mcp_server_enabled: true\n");
  // Reads the setting back first, so the launch is only judged when the YAML line really took
  // effect.
  if (!settings::load_settings_cached().mcp_server_enabled)
    GTEST_SKIP() << "settings file reading is not in this build yet";
  spawn_ipc_server(make_ipc_transcriber(), "0.9.2");
  // Spawn alone has to bring the server up here; the test makes no start call, and the port must
  // be known as soon as spawn returns.
  EXPECT_NE(ipc_listening_port(), 0);
  EXPECT_EQ(read_text(state_file()), R"({"state":"running"})");
}

TEST_F(IpcLifecycleTest, EachStartDrawsAFreshPrivateTokenAndStopCleansUp) {
  spawn_ipc_server(make_ipc_transcriber(), "0.9.2");
  // A leftover token readable by others must not keep its mode.
  write_text(token_file(), "old");
  ::chmod(token_file().c_str(), 0644);

  ASSERT_TRUE(start_ipc_server());
  std::string first = read_text(token_file());
  // 64 lowercase hex digits stand for 32 bytes, since each byte takes two digits.
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
  EXPECT_EQ(mode_of(token_file()), 0600u);
  EXPECT_EQ(mode_of(run_dir()), 0700u);
  EXPECT_EQ(read_text(state_file()), R"({"state":"running"})");
  // 19 is 1 for the brace, 7 for "state" with its quotes, 1 for the colon, 9 for "running" with
  // its quotes and 1 for the closing brace, so there is no newline at the end.
  EXPECT_EQ(read_text(state_file()).size(), 19u);
  std::uint16_t port = ipc_listening_port();
  EXPECT_TRUE(logs_.contains("INFO murmurline_lib::ipc ipc: listening on 127.0.0.1:" +
                             std::to_string(port)));

  // Starting a running server changes nothing.
  ASSERT_TRUE(start_ipc_server());
  // A second start that drew a new token would lock out clients that had already read the first
  // one, so both token and port must stay the same.
  EXPECT_EQ(read_text(token_file()), first);
  EXPECT_EQ(ipc_listening_port(), port);

  stop_ipc_server();
  EXPECT_FALSE(stdfs::exists(token_file()));
  EXPECT_EQ(read_text(state_file()), R"({"state":"disabled"})");
  EXPECT_EQ(ipc_listening_port(), 0);

  // Restart on the very same port right after the stop: the listener has let go of it.
  use_port(port);
  // Asks for the exact port number again, which fails with "Address already in use" if the stopped
  // server still holds its listening socket.
  ASSERT_TRUE(start_ipc_server());
  std::string second = read_text(token_file());
  EXPECT_NE(second, first);
  // The WAV file has to exist, so that the two requests below differ in nothing but their token.
  write_wav(home_.home() / "s.wav", {1, 2});
  std::string body = "{\"wav_path\":" + json_string((home_.home() / "s.wav").string()) + "}";
  // Captures the old port number, which is still right because the restart was pinned to it.
  auto with = [&](const std::string& token) {
    return http("POST", port, "/v1/transcribe",
                {"Content-Type: application/json", "Authorization: Bearer " + token}, body);
  };
  EXPECT_EQ(with(first).status, 401);  // the earlier instance's token is dead
  EXPECT_EQ(with(second).status, 200);
}

TEST_F(IpcLifecycleTest, StopWithoutAServerRemovesALeftoverToken) {
  stdfs::create_directories(run_dir());
  write_text(token_file(), "stale");
  // No spawn came before this: stop cleans the directory and writes "disabled" even when there is
  // no server and no configuration.
  stop_ipc_server();
  EXPECT_FALSE(stdfs::exists(token_file()));
  EXPECT_EQ(read_text(state_file()), R"({"state":"disabled"})");
  // One more than for "running", because "disabled" has eight letters instead of seven: 1 + 7 + 1
  // + 10 + 1 = 20.
  EXPECT_EQ(read_text(state_file()).size(), 20u);
  stop_ipc_server();  // nothing left to remove: silent
  EXPECT_FALSE(logs_.contains("WARN"));
}

TEST_F(IpcLifecycleTest, PortTakenFailsWithoutLeavingATokenOrARunningState) {
  spawn_ipc_server(make_ipc_transcriber(), "0.9.2");
  // Declared after the spawn, which binds nothing while the setting is off. The squatter keeps its
  // port until the test ends.
  PortSquatter squatter;
  use_port(squatter.port());
  // What a killed earlier run left behind.
  stdfs::create_directories(run_dir());
  // The planted token is 64 characters long, like a real one, so a failed start has to remove it
  // without being tipped off by its length.
  write_text(token_file(), std::string(64, 'a'));
  write_text(state_file(), R"({"state":"running"})");

  auto r = start_ipc_server();
  ASSERT_FALSE(r);
  // 98 is EADDRINUSE on Linux. The text is compared whole because callers get it as the error of
  // the start.
  EXPECT_EQ(r.error(), "ipc: failed to bind 127.0.0.1:" + std::to_string(squatter.port()) +
                           ": Address already in use (os error 98)");
  EXPECT_FALSE(stdfs::exists(token_file()));
  // The failed start must also correct the "running" planted above, or a reader of the file would
  // look for a server that isn't there.
  EXPECT_EQ(read_text(state_file()), R"({"state":"disabled"})");
  EXPECT_EQ(ipc_listening_port(), 0);
  EXPECT_FALSE(logs_.contains("ipc: failed to bind"));  // returned, not logged

  // The slot stayed empty: a later start on a free port works.
  use_port(0);
  // The squatter still holds its port, so this success comes from port 0 and from the failed start
  // having left nothing half started.
  ASSERT_TRUE(start_ipc_server());
  EXPECT_EQ(read_text(state_file()), R"({"state":"running"})");
}

TEST_F(IpcLifecycleTest, LaunchFailureIsLogged) {
  write_text(home_.config() / "murmurline" / "settings.yaml", "mcp_server_enabled: true\n");
  if (!settings::load_settings_cached().mcp_server_enabled)
    GTEST_SKIP() << "settings file reading is not in this build yet";
  PortSquatter squatter;
  // The port has to be set before the spawn, because with the setting on the spawn itself tries to
  // bind.
  use_port(squatter.port());
  spawn_ipc_server(make_ipc_transcriber(), "0.9.2");
  // A failed launch shows up in the log, where an explicit start returns its error. The expected
  // text stops before the port number.
  EXPECT_TRUE(
      logs_.contains("ERROR murmurline_lib::ipc ipc: failed to start on launch: ipc: failed "
                     "to bind 127.0.0.1:"));
}

TEST_F(IpcLifecycleTest, RemoveIpcFilesLeavesNothingForTheCompanion) {
  spawn_ipc_server(make_ipc_transcriber(), "0.9.2");
  ASSERT_TRUE(start_ipc_server());
  ASSERT_TRUE(stdfs::exists(token_file()));
  // Deletes the state file as well, where a stop would rewrite it as "disabled". The server still
  // runs afterwards, and TearDown stops it.
  remove_ipc_files();  // what force_exit does; the server is simply left to die with the process
  EXPECT_FALSE(stdfs::exists(token_file()));
  EXPECT_FALSE(stdfs::exists(state_file()));
  // The second call finds neither file and must not warn about that.
  remove_ipc_files();
  EXPECT_FALSE(logs_.contains("WARN"));
}

TEST_F(IpcLifecycleTest, SettingsCommandsStartStopAndRestartTheServer) {
  spawn_ipc_server(make_ipc_transcriber(), "0.9.2");
  ASSERT_EQ(ipc_listening_port(), 0);

  // The command saves the setting and starts the server before it returns, so the port can be read
  // on the next line without waiting.
  ASSERT_TRUE(settings::set_mcp_server_enabled(true));
  std::uint16_t port = ipc_listening_port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(http("GET", port, "/v1/health").status, 200);
  EXPECT_EQ(read_text(state_file()), R"({"state":"running"})");
  // Kept as a fingerprint of this server instance: each start draws a new token, so an equal token
  // later means there was no restart.
  std::string token = read_text(token_file());

  // A patch that leaves the setting as it is does not touch the server.
  ASSERT_TRUE(settings::update_settings_patch({{"mcp_server_enabled", true}}));
  EXPECT_EQ(read_text(token_file()), token);

  ASSERT_TRUE(settings::update_settings_patch({{"mcp_server_enabled", false}}));
  EXPECT_EQ(ipc_listening_port(), 0);
  EXPECT_FALSE(stdfs::exists(token_file()));
  EXPECT_EQ(read_text(state_file()), R"({"state":"disabled"})");
  // Uses the port saved before the stop, since ipc_listening_port() is already 0. A refused
  // connection proves that the listener is gone, not just the files.
  EXPECT_FALSE(RawClient(port).connected());

  ASSERT_TRUE(settings::update_settings_patch({{"mcp_server_enabled", true}}));
  EXPECT_NE(ipc_listening_port(), 0);
  // A different token shows that this is a new start and not the earlier server still running.
  EXPECT_NE(read_text(token_file()), token);

  ASSERT_TRUE(settings::set_mcp_server_enabled(false));
  EXPECT_EQ(ipc_listening_port(), 0);
  EXPECT_FALSE(settings::load_settings_cached().mcp_server_enabled);
}

TEST_F(IpcLifecycleTest, SettingsCommandReturnsTheStartError) {
  spawn_ipc_server(make_ipc_transcriber(), "0.9.2");
  PortSquatter squatter;
  use_port(squatter.port());
  auto r = settings::set_mcp_server_enabled(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ipc: failed to bind 127.0.0.1:" + std::to_string(squatter.port()) +
                           ": Address already in use (os error 98)");
  EXPECT_TRUE(settings::load_settings_cached().mcp_server_enabled);  // the setting stays on
  // Through a patch the failure is only logged and the command succeeds.
  ASSERT_TRUE(settings::update_settings_patch({{"mcp_server_enabled", false}}));
  // The patch to false just before is needed: the failed command left the setting on, and a patch
  // that changes nothing doesn't touch the server, so there would be no second attempt to fail.
  ASSERT_TRUE(settings::update_settings_patch({{"mcp_server_enabled", true}}));
  EXPECT_TRUE(
      logs_.contains("ERROR murmurline_lib::settings ipc: failed to start after settings "
                     "patch: ipc: failed to bind"));
}

// Uses no fixture, because each case sets all four variables itself.
TEST(IpcRunDir, ResolutionOrder) {
  struct Case {
    // std::nullopt means the variable is unset and "" means it is set but empty. The cases show
    // the difference: an empty MURMURLINE_HOME or XDG_DATA_HOME is passed over, while an empty
    // HOME is still used and gives a relative path instead of falling through to TMPDIR.
    std::optional<std::string> mhome, xdg, home, tmpdir;
    std::string expected;
  } cases[] = {
      {"/m", "/x", "/h", "/t", "/m/run"},
      {"", "/x", "/h", "/t", "/x/murmurline-cli/run"},
      {std::nullopt, "", "/h", "/t", "/h/.local/share/murmurline-cli/run"},
      {"", std::nullopt, "", "/t", ".local/share/murmurline-cli/run"},
      {std::nullopt, std::nullopt, std::nullopt, "/t", "/t/murmurline-cli/run"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "/tmp/murmurline-cli/run"},
  };
  for (const auto& c : cases) {
    // All four guards live for one pass of the loop, so no value from the outer environment or the
    // previous case can decide the result.
    EnvGuard a("MURMURLINE_HOME", c.mhome), b("XDG_DATA_HOME", c.xdg), h("HOME", c.home),
        t("TMPDIR", c.tmpdir);
    EXPECT_EQ(ipc_runtime_dir().string(), c.expected);
  }
}

// A run directory someone else could have planted or can change is refused, not used.
TEST_F(IpcLifecycleTest, PlantedRunDirectoriesAreRefused) {
  // Only root may give a file to another user, which three cases here and their setup depend on.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant files of another user";
  spawn_ipc_server(make_ipc_transcriber(), "0.9.2");
  const uid_t nobody = 65534;
  // The target of the planted link. It has to stay empty, which proves that nothing was written
  // through the link.
  testing::TempDir other;
  struct Case {
    std::string name;
    std::function<void()> plant;
    // The reason without its prefix; the start and the state file each put their own text in front
    // of it.
    std::string error;
  } cases[] = {
      {"run dir is a symlink",
       [&] {
         stdfs::create_directories(run_dir().parent_path());
         stdfs::create_directory_symlink(other.path(), run_dir());
       },
       "run directory " + run_dir().string() + " is a symbolic link"},
      {"run dir of another user",
       [&] {
         stdfs::create_directories(run_dir());
         // A failed ASSERT leaves only this lambda, not the test, so the loop would go on to the
         // start.
         ASSERT_EQ(::chown(run_dir().c_str(), nobody, nobody), 0);
       },
       "run directory " + run_dir().string() + " is owned by another user"},
      {"parent of another user",
       [&] {
         // Only the parent is planted and the run directory itself is absent, so the refusal has
         // to come from checking the folder above it.
         stdfs::create_directories(run_dir().parent_path());
         ASSERT_EQ(::chown(run_dir().parent_path().c_str(), nobody, nobody), 0);
       },
       "folder " + run_dir().parent_path().string() +
           " of the run directory is owned by another user"},
      {"parent writable by everybody",
       [&] {
         stdfs::create_directories(run_dir().parent_path());
         ::chmod(run_dir().parent_path().c_str(), 0777);
       },
       "folder " + run_dir().parent_path().string() +
           " of the run directory is writable by everybody"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears what the spawn or the previous case left, or the next plant would meet an existing
    // entry. remove_all deletes a link itself and doesn't follow it, so the folder behind the link
    // survives.
    stdfs::remove_all(run_dir().parent_path(), ec);
    c.plant();
    auto r = start_ipc_server();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "ipc: failed to write token: " + c.error);
    EXPECT_TRUE(stdfs::is_empty(other.path()));  // nothing written through the link
    EXPECT_EQ(ipc_listening_port(), 0);
    // The state file refuses the same directory.
    write_ipc_state_file("disabled");
    // The four reasons differ, so a line logged for an earlier case can't satisfy this check.
    EXPECT_TRUE(logs_.contains(
        "WARN murmurline_lib::ipc ipc: failed to create run dir for state file: " + c.error));
  }
}

TEST_F(IpcLifecycleTest, TmpFallbackPlantedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant files of another user";
  testing::TempDir tmp;
  ::chmod(tmp.path().c_str(), 01777);  // like /tmp
  // With the first three unset, the directory falls back to TMPDIR. The assertion below confirms
  // that before anything is planted.
  EnvGuard a("MURMURLINE_HOME", std::nullopt), b("XDG_DATA_HOME", std::nullopt),
      h("HOME", std::nullopt), t("TMPDIR", tmp.path().string());
  ASSERT_EQ(ipc_runtime_dir(), tmp.path() / "murmurline-cli" / "run");
  stdfs::create_directories(tmp.path() / "murmurline-cli" / "run");
  ASSERT_EQ(::chown((tmp.path() / "murmurline-cli").c_str(), 65534, 65534), 0);
  // Both levels get the foreign owner, so the check on the error looks only for the shared words
  // and not for which folder was named.
  ASSERT_EQ(::chown((tmp.path() / "murmurline-cli" / "run").c_str(), 65534, 65534), 0);
  ::chmod((tmp.path() / "murmurline-cli" / "run").c_str(), 0777);
  spawn_ipc_server(make_ipc_transcriber(), "0.9.2");
  auto r = start_ipc_server();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("owned by another user"), std::string::npos) << r.error();
  EXPECT_FALSE(stdfs::exists(tmp.path() / "murmurline-cli" / "run" / "ipc-token"));

  // Created by us, the same fallback is used (and made private).
  stdfs::remove_all(tmp.path() / "murmurline-cli");
  // Needs no second spawn: the configuration outlives the refused start. Both folders are gone, so
  // this start has to create them itself.
  ASSERT_TRUE(start_ipc_server());
  EXPECT_EQ(mode_of(tmp.path() / "murmurline-cli" / "run"), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "murmurline-cli" / "run" / "ipc-token"), 0600u);
}

TEST_F(IpcLifecycleTest, ALinkNamedIpcTokenIsReplacedNotFollowed) {
  testing::TempDir elsewhere;
  write_text(elsewhere / "victim", "precious");
  stdfs::create_directories(run_dir());
  ::chmod(run_dir().c_str(), 0755);  // a folder left open by an earlier version
  stdfs::create_symlink(elsewhere / "victim", token_file());
  // This link dangles, as victim2 doesn't exist. Writing through it would create that file, which
  // is checked below.
  stdfs::create_symlink(elsewhere / "victim2", state_file());
  spawn_ipc_server(make_ipc_transcriber(), "0.9.2");
  ASSERT_TRUE(start_ipc_server());
  EXPECT_EQ(read_text(elsewhere / "victim"), "precious");
  EXPECT_FALSE(stdfs::exists(elsewhere / "victim2"));
  // symlink_status doesn't follow links, so this fails if the token is still a link to a regular
  // file.
  EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(token_file())));
  EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(state_file())));
  EXPECT_EQ(mode_of(token_file()), 0600u);
  // A directory of our own with mode 0755 is tightened to 0700 and used, not refused.
  EXPECT_EQ(mode_of(run_dir()), 0700u);
}

TEST_F(IpcLifecycleTest, OverlappingStartsAndStopsLeaveConsistentFiles) {
  spawn_ipc_server(make_ipc_transcriber(), "0.9.2");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i] {
      for (int k = 0; k < 5; ++k) {
        // Each thread alternates, and neighbouring threads begin with opposite calls: even i gives
        // 2 starts and 3 stops, odd i gives 3 starts and 2 stops, so the 40 calls are 20 of each.
        if ((i + k) % 2)
          (void)start_ipc_server();
        else
          stop_ipc_server();
      }
    });
  for (auto& t : threads) t.join();
  // Either starts a server or finds one running from the threads. In both cases the files on disk
  // must match it.
  ASSERT_TRUE(start_ipc_server());
  // Whatever the interleaving, the token on disk is the one the running server accepts.
  write_wav(home_.home() / "s.wav", {1, 2});
  auto r =
      http("POST", ipc_listening_port(), "/v1/transcribe",
           {"Content-Type: application/json", "Authorization: Bearer " + read_text(token_file())},
           "{\"wav_path\":" + json_string((home_.home() / "s.wav").string()) + "}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(read_text(state_file()), R"({"state":"running"})");
}

}  // namespace
}  // namespace murmurline::ipc::test
