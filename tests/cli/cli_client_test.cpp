// `murmurline transcribe` and `murmurline health` against the real IPC server.
#include "cli_test_support.hpp"

namespace murmurline::cli::test {
namespace {

using namespace std::chrono_literals;

TEST_F(CliServerTest, TranscribesEachFileInOrderAndSaysWhichOnesWereRefused) {
  const std::string notes = in_media("notes.txt");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"transcribe", in_media("one.wav"), in_media("two.wav"), in_media("quiet.wav")},
       0,
       "heard one.wav\nheard two.wav\nNo speech detected\n",
       ""},
      {{"transcribe", "--json", in_media("one.wav")}, 0, "{\"text\":\"heard one.wav\"}\n", ""},
      // A refused file does not stop the others; the server's own words name the fault.
      {{"transcribe", notes, in_media("two.wav")},
       1,
       "heard two.wav\n",
       "murmurline: " + notes + ": wav_path must be a .wav file: " + notes + "\n"},
      {{"transcribe", in_media("fail.wav")},
       1,
       "",
       "murmurline: " + in_media("fail.wav") +
           ": MODEL_STILL_LOADING: the model is still loading\n"},
      {{"transcribe", "--json", in_media("fail.wav")},
       1,
       "{\"error\":\"MODEL_STILL_LOADING: the model is still loading\"}\n",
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
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one message only, not one per file";
  }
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

}  // namespace
}  // namespace murmurline::cli::test
