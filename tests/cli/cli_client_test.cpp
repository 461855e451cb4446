// `murmurline transcribe` and `murmurline health` against the real IPC server.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "cli/listener.hpp"
#include "cli_test_support.hpp"
#include "support/capture_server.hpp"

namespace murmurline::cli::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

TEST_F(CliServerTest, TranscribesEachFileInOrderAndSaysWhichOnesWereRefused) {
  const std::string notes = in_media("notes.txt");
  // A name the API's JSON text cannot carry: refused here, never sent altered.
  const std::string latin1 = in_media("caf\xe9.wav");
  write_wav(latin1, {100, -200, 300});
  const std::string two_lines = in_media("two\nlines.wav");
  write_wav(two_lines, {100, -200, 300});
  const std::string not_utf8 = "murmurline: " + latin1 +
                               ": the path is not valid UTF-8, and the app takes paths as UTF-8 "
                               "text only: rename the file, or give a link to it whose path is "
                               "UTF-8\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      // The app's word for silence is no transcript: an empty line, and a note.
      {{"transcribe", in_media("one.wav"), in_media("quiet.wav"), in_media("two.wav")},
       0,
       "heard one.wav\n\nheard two.wav\n",
       "murmurline: " + in_media("quiet.wav") + ": no speech detected\n"},
      // A transcript with a line break (the stand-in engine repeats the name) keeps to its line.
      {{"transcribe", two_lines, in_media("one.wav")},
       0,
       "heard two lines.wav\nheard one.wav\n",
       ""},
      {{"transcribe", "--json", two_lines}, 0, "{\"text\":\"heard two\\nlines.wav\"}\n", ""},
      {{"transcribe", "--json", in_media("one.wav"), in_media("quiet.wav")},
       0,
       "{\"text\":\"heard one.wav\"}\n{\"no_speech\":true,\"text\":\"\"}\n",
       "murmurline: " + in_media("quiet.wav") + ": no speech detected\n"},
      // A refused file does not stop the others, and keeps its line: the lines stay the
      // files'. The reason is the program's, naming the file.
      {{"transcribe", in_media("one.wav"), in_media("missing.wav"), in_media("two.wav")},
       1,
       "heard one.wav\n\nheard two.wav\n",
       "murmurline: " + in_media("missing.wav") + ": No such file or directory\n"},
      {{"transcribe", notes, in_media("two.wav")},
       1,
       "\nheard two.wav\n",
       "murmurline: " + notes +
           ": not an audio file in a format the program reads (WAV, FLAC, Ogg Vorbis or Opus, "
           "MP3, AIFF, …)\n"},
      {{"transcribe", latin1, in_media("one.wav")}, 1, "\nheard one.wav\n", not_utf8},
      {{"transcribe", "--json", latin1},
       1,
       "{\"error\":\"the path is not valid UTF-8, and the app takes paths as UTF-8 text only: "
       "rename the file, or give a link to it whose path is UTF-8\",\"file\":\"" +
           in_media("caf\xef\xbf\xbd.wav") + "\"}\n",
       not_utf8},
      {{"transcribe", in_media("fail.wav")},
       1,
       "\n",
       "murmurline: " + in_media("fail.wav") +
           ": MODEL_STILL_LOADING: the model is still loading\n"},
      {{"transcribe", "--json", in_media("fail.wav")},
       1,
       "{\"error\":\"MODEL_STILL_LOADING: the model is still loading\",\"file\":\"" +
           in_media("fail.wav") + "\"}\n",
       "murmurline: " + in_media("fail.wav") +
           ": MODEL_STILL_LOADING: the model is still loading\n"},
      {{"health"},
       0,
       "Murmurline 0.9.2 is running; its local server answers on 127.0.0.1:" +
           std::to_string(port_) + "\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = run_cli(c.args, options_);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// What the app's reader would refuse is found before anything is sent, and told in the words
// transcode uses for the same file: never the server's parameter name, an OS error number or
// a bare short read. The --json line names the file.
TEST_F(CliServerTest, AFileTheAppWouldRefuseIsToldInTheProgramsWordsNamingIt) {
  const auto cut = media_ / "cut.wav";
  write_wav(cut, std::vector<std::int16_t>(1600, 300));
  stdfs::resize_file(cut, stdfs::file_size(cut) - 3000);
  testing::write_text(media_ / "empty.wav", "");
  testing::write_text(media_ / "text.wav", "just some words");
  testing::write_text(media_ / "riff.wav", std::string("RIFF\x10\0\0\0WAVEjunkjunkjunk", 24));
  stdfs::create_directory(media_ / "folder.wav");
  write_wav(media_ / "clip.bin", {100, 200, 300});
  stdfs::create_symlink(media_ / "clip.bin", media_ / "link.wav");
  const std::string not_audio =
      "not an audio file in a format the program reads (WAV, FLAC, Ogg Vorbis or Opus, MP3, "
      "AIFF, …)";
  const std::pair<std::string, std::string> cases[] = {
      {"empty.wav", "the file is empty"},
      {"text.wav", not_audio},
      {"riff.wav", "it is cut short: it ends before its audio begins"},
      {"folder.wav", "not a regular file"},
      {"cut.wav", "it is cut short: it holds 0.01 s of the 0.10 s its header announces"},
      {"clip.bin", "the app takes only a file whose own name ends in .wav"},
      {"link.wav", "the app takes only a file whose own name ends in .wav"},
  };
  for (const auto& [name, reason] : cases) {
    SCOPED_TRACE(name);
    const std::string file = in_media(name);
    auto r = run_cli({"transcribe", "--json", file, in_media("one.wav")}, options_);
    EXPECT_EQ(r.status, 1);
    const auto nl = r.out.find('\n');
    ASSERT_NE(nl, std::string::npos) << r.out;
    const auto line = json::parse(r.out.substr(0, nl));
    EXPECT_EQ(line["file"], file);
    EXPECT_TRUE(line["error"].get<std::string>().starts_with(reason)) << line;
    EXPECT_EQ(r.out.substr(nl + 1), "{\"text\":\"heard one.wav\"}\n");
    EXPECT_TRUE(r.err.starts_with("murmurline: " + file + ": " + reason)) << r.err;
    for (const char* internal : {"wav_path", "wav error", "os error", "enough bytes"})
      EXPECT_EQ(r.err.find(internal), std::string::npos) << r.err;
  }
  // Only the good file reached the app.
  EXPECT_EQ(engine_.calls().size(), std::size(cases));
}

TEST_F(CliServerTest, ARelativePathIsTheCallersNotTheApps) {
  auto cwd = stdfs::current_path();
  stdfs::current_path(media_);
  auto r = run_cli({"transcribe", "one.wav"}, options_);
  stdfs::current_path(cwd);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "heard one.wav\n");
  auto calls = engine_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(std::get<transcription::WavFile>(calls[0].input).path,
            stdfs::canonical(media_ / "one.wav"));
}

TEST_F(CliServerTest, TheAppsStateDecidesTheMessageAndNothingHangs) {
  const stdfs::path state = run_dir() / "ipc-state.json";
  const stdfs::path token = run_dir() / "ipc-token";
  RefusingPort refusing;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::uint16_t port;
    std::string err;
  } cases[] = {
      {"token refused", [&] { testing::write_text(token, std::string(64, 'a')); }, port_,
       "murmurline: the running Murmurline app refused the token in " + token.string() +
           ": turn the MCP server off and on again in Settings, or restart the app\n"},
      {"token file gone", [&] { stdfs::remove(token); }, port_,
       "murmurline: Murmurline's local server has no token file (" + token.string() +
           "): turn the MCP server off and on again in Settings\n"},
      {"stale state of a dead app", [&] { testing::write_text(state, R"({"state":"running"})"); },
       refusing.port(),
       "murmurline: Murmurline is not running: " + state.string() +
           " says its server runs, but nothing answers on "
           "127.0.0.1:" +
           std::to_string(refusing.port())},
      {"server off", [&] { ipc::stop_ipc_server(); }, port_,
       "murmurline: Murmurline's local server is off: turn on the MCP server in Settings (Settings "
       "> MCP Server)\n"},
      {"app not running", [&] { stdfs::remove(state); }, port_,
       "murmurline: Murmurline is not running (no " + state.string() +
           "): start the Murmurline app and turn on Settings > MCP Server\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    ClientOptions o = options_;
    o.port = c.port;
    auto r = run_cli({"transcribe", in_media("one.wav"), in_media("two.wav")}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\n\n") << "a line for each file all the same";
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one message only, not one per file";
  }
  EXPECT_TRUE(engine_.calls().empty());
}

// Run files are read by their own small formats: something else in their place is an error at
// once, never a wait on a FIFO or a read of a device without end.
TEST_F(CliServerTest, ARunFileThatIsNotOneTheAppWroteIsAOneLineError) {
  const stdfs::path state = run_dir() / "ipc-state.json";
  const stdfs::path token = run_dir() / "ipc-token";
  auto replace_with_fifo = [](const stdfs::path& p) {
    stdfs::remove(p);
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  };
  auto replace_with_link = [](const stdfs::path& p, const stdfs::path& to) {
    stdfs::remove(p);
    stdfs::create_symlink(to, p);
  };
  const std::string saved_state = testing::read_text(state);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string err;
    bool as_root = false;  // plants a file of another user
  } cases[] = {
      {"state file a FIFO", [&] { replace_with_fifo(state); },
       "murmurline: cannot read " + state.string() + ": not a regular file\n"},
      {"state file a folder",
       [&] {
         stdfs::remove(state);
         stdfs::create_directory(state);
       },
       "murmurline: cannot read " + state.string() + ": not a regular file\n"},
      {"state file endless",
       [&] {
         stdfs::remove(state);
         testing::write_text(state, R"({"state":"running"})" + std::string(600, ' '));
       },
       "murmurline: cannot read " + state.string() + ": larger than 512 bytes\n"},
      {"token a link to /dev/zero", [&] { replace_with_link(token, "/dev/zero"); },
       "murmurline: cannot read the token file " + token.string() + ": a symbolic link\n"},
      // Only this user's private run directory and this user's files in it are trusted.
      {"state file a link to a state elsewhere",
       [&] {
         testing::write_text(run_dir().parent_path() / "planted", saved_state);
         replace_with_link(state, run_dir().parent_path() / "planted");
       },
       "murmurline: cannot read " + state.string() + ": a symbolic link\n"},
      {"state file of another user", [&] { ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0); },
       "murmurline: cannot read " + state.string() + ": owned by another user\n", true},
      {"run directory of another user",
       [&] { ASSERT_EQ(::chown(run_dir().c_str(), 65534, 65534), 0); },
       "murmurline: cannot read " + state.string() + ": run directory " + run_dir().string() +
           " is owned by another user\n",
       true},
      {"token a FIFO", [&] { replace_with_fifo(token); },
       "murmurline: cannot read the token file " + token.string() + ": not a regular file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_root && ::geteuid() != 0) continue;
    ASSERT_EQ(::chown(run_dir().c_str(), ::geteuid(), ::getegid()), 0);
    stdfs::remove_all(state);
    testing::write_text(state, saved_state);
    c.arrange();
    auto r = run_cli({"transcribe", in_media("one.wav")}, options_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\n");
    EXPECT_EQ(r.err, c.err);
  }
  ASSERT_EQ(::chown(run_dir().c_str(), ::geteuid(), ::getegid()), 0);
  EXPECT_TRUE(engine_.calls().empty());
}

TEST_F(CliServerTest, ALongLivedClientFollowsTheTokenFileAfterARefusal) {
  IpcClient client(options_);
  testing::write_text(run_dir() / "ipc-token", std::string(64, 'b'));
  auto refused = client.transcribe(media_ / "one.wav");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClientError::Kind::TokenRefused);
  // The app's server restarted and wrote its token: the same client reads it anew.
  testing::write_text(run_dir() / "ipc-token", token_);
  auto heard = client.transcribe(media_ / "two.wav");
  ASSERT_TRUE(heard) << heard.error().message;
  EXPECT_EQ(heard->reply.text, "heard two.wav");
  EXPECT_FALSE(heard->refusal);
}

// Every request is checked on the very connection it goes out on, so a port that changes hands
// (the app killed, its run files left, another user's program on the port) hears nothing: not
// between two requests of one run, nor while a client is held between its check and its first
// byte.
class CliPortChangesHandsTest : public CliServerTest {
 protected:
  // What a killed app leaves: its port free, taken by a stranger, and its run files.
  void take_port() {
    ipc::stop_ipc_server();
    stranger_.emplace("127.0.0.1", port_, testing::CaptureServer::other_user());
    testing::write_text(run_dir() / "ipc-state.json", R"({"state":"running"})");
    testing::write_text(run_dir() / "ipc-token", token_);
  }
  void expect_stranger_refused(const std::expected<IpcClient::Outcome, ClientError>& r) {
    ASSERT_FALSE(r);
    const std::string& m = r.error().message;
    EXPECT_TRUE(m.starts_with("something else is listening on 127.0.0.1:" + std::to_string(port_) +
                              ", not this user's Murmurline ("))
        << m;
    if (testing::CaptureServer::other_user()) {
      EXPECT_NE(m.find("its socket belongs to user 65534"), std::string::npos) << m;
    }
    EXPECT_TRUE(m.ends_with("; nothing was sent to it")) << m;
  }
  std::optional<testing::CaptureServer> stranger_;
};

TEST_F(CliPortChangesHandsTest, BetweenTwoRequests) {
  IpcClient client(options_);
  auto first = client.transcribe(media_ / "one.wav");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->reply.text, "heard one.wav");
  take_port();
  expect_stranger_refused(client.transcribe(media_ / "two.wav"));
  // The command line's run of several files stops there, and says so once.
  auto r = run_cli({"transcribe", in_media("one.wav"), in_media("two.wav")}, options_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\n\n");
  EXPECT_NE(r.err.find("not this user's Murmurline"), std::string::npos) << r.err;
  EXPECT_EQ(stranger_->log(), json::array()) << "no request at all";
  EXPECT_EQ(engine_.calls().size(), 1u);
}

TEST_F(CliPortChangesHandsTest, WhileAClientIsHeldBetweenItsCheckAndItsFirstByte) {
  ClientOptions o = options_;
  int checks = 0;
  o.after_peer_check = [&] {
    if (++checks == 1) take_port();
  };
  IpcClient client(o);
  // The held request goes out on the app's own connection, which the app has closed: it is
  // lost, not redirected.
  auto held = client.transcribe(media_ / "one.wav");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind, ClientError::Kind::NotRunning) << held.error().message;
  // The next one connects to the stranger, and sends nothing.
  expect_stranger_refused(client.transcribe(media_ / "one.wav"));
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(stranger_->log(), json::array()) << "no request at all";
  EXPECT_TRUE(engine_.calls().empty());
}

// The app as a process of its own (a child of this test, so the same program), so that it can
// be stopped: each transcription waits for a byte on `release`.
class AppChild {
 public:
  explicit AppChild(ipc::server::ServerOptions server = {}) {
    int ports[2];
    EXPECT_EQ(::pipe(release_), 0);
    EXPECT_EQ(::pipe(ports), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(ports[0]);
      const int release = release_[0];
      transcription::set_transcribe_impl(
          [release](const transcription::AudioInput& in,
                    bool) -> std::expected<std::string, std::string> {
            char c;
            if (::read(release, &c, 1) != 1) return std::unexpected(std::string("no release"));
            return "heard " + std::get<transcription::WavFile>(in).path.filename().string();
          });
      ipc::IpcOptions options;
      options.port = 0;
      options.server = server;
      ipc::set_ipc_options(options);
      ipc::spawn_ipc_server(ipc::make_ipc_transcriber(), "0.9.2");
      if (!ipc::start_ipc_server()) ::_exit(1);
      const std::uint16_t port = ipc::ipc_listening_port();
      if (::write(ports[1], &port, sizeof port) != sizeof port) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ports[1]);
    EXPECT_EQ(::read(ports[0], &port_, sizeof port_), static_cast<ssize_t>(sizeof port_));
    ::close(ports[0]);
  }
  ~AppChild() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(release_[0]);
    ::close(release_[1]);
  }
  std::uint16_t port() const { return port_; }
  void release() { EXPECT_EQ(::write(release_[1], "x", 1), 1); }
  // Returns once it is gone (its sockets closed by the kernel).
  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Returns once every thread of it has stopped (the signal alone only asks for that).
  void stop() {
    ::kill(pid_, SIGSTOP);
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, WUNTRACED), pid_);
    EXPECT_TRUE(WIFSTOPPED(status));
  }

 private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
  std::uint16_t port_ = 0;
};

// A transcription may take as long as the app needs while it still answers; an app that no
// longer answers at all (stopped) ends the wait with that reason instead of a wait for ever.
TEST(CliLiveness, ALongTranscriptionIsWaitedForAndAStoppedAppIsGivenUp) {
  testing::TempHome home;
  write_wav(home.home() / "long.wav", {100, -200, 300});
  write_wav(home.home() / "stuck.wav", {100, -200, 300});
  AppChild app;
  ASSERT_NE(app.port(), 0);

  ClientOptions patient;
  patient.port = app.port();
  patient.liveness_interval = 1ms;
  int answered = 0;
  patient.after_liveness_probe = [&](bool ok) {
    EXPECT_TRUE(ok);
    // Many intervals have passed with the app still at work: only now does it finish.
    if (++answered == 5) app.release();
  };
  IpcClient client(patient);
  auto heard = client.transcribe(home.home() / "long.wav");
  ASSERT_TRUE(heard) << heard.error().message;
  EXPECT_EQ(heard->reply.text, "heard long.wav");
  EXPECT_GE(answered, 5);

  // The limit of a probe is the one wait of this part (the first request's peer check, a look
  // through every process on a busy machine, is inside it too).
  ClientOptions quick = patient;
  quick.connect_timeout = 3s;
  quick.health_timeout = 3s;
  std::vector<bool> probes;
  quick.after_liveness_probe = [&](bool ok) {
    probes.push_back(ok);
    if (probes.size() == 1) app.stop();
  };
  IpcClient stuck_client(quick);
  auto stuck = stuck_client.transcribe(home.home() / "stuck.wav");
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().kind, ClientError::Kind::NotRunning);
  EXPECT_EQ(stuck.error().message,
            "Murmurline on 127.0.0.1:" + std::to_string(app.port()) +
                " stopped answering while transcribing " + (home.home() / "stuck.wav").string() +
                ": no sign of life from it on the connection for 3000 ms; the app may be "
                "stopped or hung, gave up");
  // Signs of life already on their way when it stopped may still come; then only silence.
  ASSERT_GE(probes.size(), 2u);
  EXPECT_TRUE(probes.front());
  EXPECT_EQ(std::count(probes.begin(), probes.end(), false), 1);
  EXPECT_FALSE(probes.back());
}

// Another local user holds as many connections to the app as it lets them have, and opens
// again at once each one it closes: it neither ends a transcription the app is working on
// (judged by the connection it runs on, never by a new one) nor keeps the user's own requests
// out (the app keeps places for its own user).
class Flooder {
 public:
  Flooder(std::uint16_t port, int connections, uid_t uid) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    std::vector<int> fds(static_cast<std::size_t>(connections), -1);  // before the fork
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(ready[0]);
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
      bool told = false;
      for (;;) {
        for (int& fd : fds) {
          if (fd >= 0) {
            char c;
            ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) {
              ::close(fd);
              fd = -1;
            }
          }
          if (fd < 0) {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
              ::close(fd);
              fd = -1;
            }
          }
        }
        if (!told) {
          told = true;
          if (::write(ready[1], "x", 1) != 1) ::_exit(1);
        }
        ::usleep(1000);
      }
    }
    ::close(ready[1]);
    char c;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
  }
  ~Flooder() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// The connections the server side holds on `port` from peers of `uid` (its accepted ones).
std::size_t accepted_from(std::uint16_t port, uid_t uid) {
  std::ifstream in("/proc/self/net/tcp");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto rows = listener::parse_socket_table(text);
  std::set<std::uint16_t> theirs;
  for (const auto& r : rows)
    if (r.remote_port == port && r.uid == uid && r.state == 1) theirs.insert(r.port);
  std::size_t n = 0;
  for (const auto& r : rows)
    if (r.port == port && r.state == 1 && r.inode != 0 && theirs.contains(r.remote_port)) ++n;
  return n;
}

TEST(CliFlood, AnotherUsersConnectionsDenyNeitherARunningTranscriptionNorTheUsersOwnRequests) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the flood as another user";
  testing::TempHome home;
  write_wav(home.home() / "long.wav", {100, -200, 300});
  ipc::server::ServerOptions server;
  server.max_connections = 40;
  AppChild app(server);
  ASSERT_NE(app.port(), 0);
  // Twice as many as the app serves at once: on its own it would take every place.
  Flooder flood(app.port(), 80, 65534);
  // The flood holds what the app lets it hold (on the code before, every place).
  while (accepted_from(app.port(), 65534) < 30) std::this_thread::sleep_for(10ms);

  ClientOptions o;
  o.port = app.port();
  o.connect_timeout = 3s;
  o.health_timeout = 3s;
  o.liveness_interval = 10ms;
  auto health = run_cli({"health"}, o);
  EXPECT_EQ(health.status, 0) << health.err;
  int alive = 0, checks = 0;
  o.after_peer_check = [&] { ++checks; };
  o.after_liveness_probe = [&](bool ok) {
    EXPECT_TRUE(ok);
    // Many intervals of the flood have passed with the app at work: only now does it finish.
    if (ok && ++alive == 20) app.release();
  };
  auto r = run_cli({"transcribe", (home.home() / "long.wav").string()}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "heard long.wav\n");
  EXPECT_GE(alive, 20);
  EXPECT_EQ(checks, 2) << "the health probe and the file, on one connection: none for the wait";
  EXPECT_GE(accepted_from(app.port(), 65534), 1u) << "the flood was still there";
}

// An app that dies in the middle of a run of files: the files it never answered keep their
// lines, so a script still pairs lines with files; the reason is told once.
TEST(CliRun, AnAppThatDiesMidRunLeavesEachRemainingFileItsLine) {
  testing::TempHome home;
  std::vector<std::string> files;
  for (const char* name : {"a.wav", "b.wav", "c.wav", "d.wav"}) {
    write_wav(home.home() / name, {100, -200, 300});
    files.push_back((home.home() / name).string());
  }
  for (bool as_json : {false, true}) {
    SCOPED_TRACE(as_json ? "--json" : "plain");
    AppChild app;
    ASSERT_NE(app.port(), 0);
    app.release();  // the first file is answered at once
    ClientOptions o;
    o.port = app.port();
    int checks = 0;
    // The health probe, a.wav, then b.wav: the app dies just before b.wav goes out.
    o.after_peer_check = [&] {
      if (++checks == 3) app.kill();
    };
    std::vector<std::string> args = {"transcribe"};
    if (as_json) args.push_back("--json");
    args.insert(args.end(), files.begin(), files.end());
    auto r = run_cli(args, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one message: " << r.err;
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < r.out.size()) {
      auto nl = r.out.find('\n', at);
      ASSERT_NE(nl, std::string::npos) << r.out;
      lines.push_back(r.out.substr(at, nl - at));
      at = nl + 1;
    }
    ASSERT_EQ(lines.size(), files.size()) << r.out;
    EXPECT_EQ(lines[0], as_json ? R"({"text":"heard a.wav"})" : "heard a.wav");
    const std::string reason = r.err.substr(std::string("murmurline: ").size(),
                                            r.err.size() - std::string("murmurline: ").size() - 1);
    for (std::size_t i = 1; i < lines.size(); ++i)
      EXPECT_EQ(lines[i], as_json ? json({{"error", reason}, {"file", files[i]}}).dump() : "") << i;
  }
}

// Connections that a local process opens and never uses cannot keep the command line out: the
// app closes them once their time to send a request is over, and the waiting one is served.
class CliAtTheConnectionCapTest : public CliServerTest {
 protected:
  std::size_t max_connections() const override { return 1; }
  // Also the time the command's own request has to arrive, peer check included, on a busy
  // machine.
  std::chrono::milliseconds request_timeout() const override { return 2s; }
};

TEST_F(CliAtTheConnectionCapTest, AnIdleConnectionHoldsTheLastPlaceOnlyForItsBound) {
  ipc::test::RawClient idle(port_);
  ASSERT_TRUE(idle.connected());
  ClientOptions o = options_;
  o.connect_timeout = 60s;  // far longer than the bound: the wait ends with the idle one
  auto r = run_cli({"health"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(idle.read(), "");
  EXPECT_TRUE(idle.closed_by_peer());
}

}  // namespace
}  // namespace murmurline::cli::test
