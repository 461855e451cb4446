// The hosted client against a local server speaking the hosted API's protocol.
#include "transcription_dispatch/hosted.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/log.hpp"
#include "core/process.hpp"
#include "support/testing.hpp"
#include "transcription/settings_access.hpp"
#include "transcription_dispatch/dispatch.hpp"

namespace {
namespace tr = murmurline::transcription;
namespace mt = murmurline::testing;
namespace fs = std::filesystem;

// One server process serves the whole suite, while the client configuration and the log capture
// are set up again for each test. The key passed to call() selects which of the server's replies a
// test gets.
class Hosted : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new mt::TempDir();
    const fs::path port_file = dir_->path() / "port";
    // The environment must supply MURMUR_HOSTED_SERVER, the script that python3 runs; the port
    // file's path is its one argument.
    auto child = murmurline::core::process::spawn(
        {.argv = {"/usr/bin/python3", std::getenv("MURMUR_HOSTED_SERVER"), port_file.string()}});
    ASSERT_TRUE(child) << child.error();
    server_ = new murmurline::core::process::Child(std::move(*child));
    // However long the server takes to start; one that died before listening ends the wait.
    while (!fs::exists(port_file) && !server_->try_wait())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait also ends when the process exits, so only the file's presence shows that there is a
    // port to read.
    ASSERT_TRUE(fs::exists(port_file));
    base_ = "http://127.0.0.1:" + mt::read_text(port_file) + "/v1";
  }
  // Killing comes before waiting, as the wait would otherwise last until the server ended by
  // itself. The directory goes last, after the process that was given a path inside it.
  static void TearDownTestSuite() {
    server_->kill();
    server_->wait();
    delete server_;
    delete dir_;
  }
  void SetUp() override {
    // The program's own time limits: the answers a test waits for come however slow the machine.
    tr::set_hosted_config({.api_base = base_});
    // The lock keeps lines logged from different threads from corrupting logs_.
    murmurline::core::log::set_observer([this](auto, std::string_view, std::string_view m) {
      std::lock_guard lock(mutex_);
      logs_ += std::string(m) + "\n";
    });
  }
  // The observer captures this fixture, so it must be detached before the fixture is destroyed.
  // The empty configuration keeps one test's address and time limits out of the next.
  void TearDown() override {
    murmurline::core::log::set_observer(nullptr);
    tr::set_hosted_config({});
  }
  // Sends n samples of constant 0.25 at 16 kHz, one second by default, and reduces a failure to
  // its message so that tests can compare plain strings.
  static std::expected<std::string, std::string> call(std::optional<std::string> key,
                                                      std::size_t n = 16000) {
    auto text = tr::transcribe_hosted(key, tr::Samples{std::vector<float>(n, 0.25f), 16000});
    if (!text) return std::unexpected(text.error().message);
    return std::move(*text);
  }

  static inline mt::TempDir* dir_ = nullptr;
  static inline murmurline::core::process::Child* server_ = nullptr;
  // Ends in /v1 without a slash; the client appends /transcribe, as the URLs in the error messages
  // show.
  static inline std::string base_;
  std::mutex mutex_;
  std::string logs_;
};

// The sizes add up as 16000 samples of 4 bytes = 64000, plus 68 bytes of WAV header = 64068, plus
// 240 bytes of multipart framing = 64308.
TEST_F(Hosted, UploadIsTheExactMultipartRequest) {
  auto a = call("good");
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->starts_with("heard 16000 samples ")) << *a;  // WAV of 64068 bytes, body 64308
  auto b = call("good", 3);
  ASSERT_TRUE(b) << b.error();
  EXPECT_TRUE(b->starts_with("heard 3 samples "));
  EXPECT_NE(a->substr(20), b->substr(17));  // a fresh boundary per request
  EXPECT_NE(logs_.find("Using backend: Murmurline Cloud (hosted)"), std::string::npos);
  EXPECT_EQ(logs_.find("good"), std::string::npos);  // the key never reaches a log line
}

TEST_F(Hosted, RepliesAndFailures) {
  struct Case {
    // An absent key and an empty one differ: nullopt gives the "not configured" error, while "" is
    // sent and comes back as the server's 401.
    std::optional<std::string> key;
    bool ok;
    std::string want;
  } cases[] = {
      {std::nullopt, false, "Hosted API key not configured. Set it in Settings."},
      {"", false, "Murmurline Cloud API error (401 Unauthorized): {\"error\": \"invalid key\"}"},
      {"secret-123", false,
       "Murmurline Cloud API error (401 Unauthorized): {\"error\": \"invalid key\"}"},
      {"empty", true, ""},
      {"number", true, ""},
      {"plain", false, "error decoding response body"},
      {"latin1", false, "Murmurline Cloud API error (500 Internal Server Error): caf\u00e9"},
      {"teapot", false, "Murmurline Cloud API error (599 <unknown status code>): odd"},
      {"bad\r\nX-Injected: 1", false, "builder error"},
  };
  for (const auto& c : cases) {
    auto r = call(c.key);
    // This has to be an ASSERT, because the next line dereferences either the text or the error
    // according to c.ok.
    ASSERT_EQ(r.has_value(), c.ok) << c.key.value_or("<none>") << ": " << (r ? *r : r.error());
    EXPECT_EQ(c.ok ? *r : r.error(), c.want) << c.key.value_or("<none>");
    // An empty key is left out because find("") returns 0 for every string and would never equal
    // npos.
    if (!r && c.key && !c.key->empty()) {
      EXPECT_EQ(r.error().find(*c.key), std::string::npos);
    }
  }
  EXPECT_EQ(logs_.find("secret-123"), std::string::npos);
}

TEST_F(Hosted, SlowAndUnreachableServersEndTheCall) {
  // This replaces the whole configuration, and the 300 ms total limit is what ends the call to the
  // slow reply.
  tr::set_hosted_config({.api_base = base_,
                         .connect_timeout = std::chrono::seconds(2),
                         .total_timeout = std::chrono::milliseconds(300)});
  auto slow = call("slow");
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().starts_with("error sending request for url (" + base_ + "/transcribe)"))
      << slow.error();
  EXPECT_NE(slow.error().find("timed out"), std::string::npos);

  // Naming only the address puts the default time limits back, so the 300 ms limit plays no part
  // here. The message is compared whole and has no "timed out" part.
  tr::set_hosted_config({.api_base = "http://127.0.0.1:1/v1"});
  auto refused = call("good");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "error sending request for url (http://127.0.0.1:1/v1/transcribe)");
}

TEST_F(Hosted, ThroughTranscribeSourceWithTheFilters) {
  tr::install_transcription();
  murmurline::settings::AppSettings s;
  s.model = "hosted-fast";
  s.hosted_api_key = "empty";
  tr::set_settings_access(tr::memory_settings_access(s));
  tr::Samples loud{std::vector<float>(1600, 0.5f), 16000};
  EXPECT_EQ(tr::transcribe_source(loud, false).value(),
            "No speech detected");  // "" from the service

  // The changed settings have to be installed again before the next call. The quiet input peaks at
  // 0.0005, under the silence threshold, and gets its answer although the key is gone.
  s.hosted_api_key.reset();
  tr::set_settings_access(tr::memory_settings_access(s));
  // The gate comes before the key check; loud input fails on the missing key.
  EXPECT_EQ(
      tr::transcribe_source(tr::Samples{std::vector<float>(1600, 0.0005f), 16000}, false).value(),
      "No speech detected");
  EXPECT_EQ(tr::transcribe_source(loud, false).error().message, tr::kHostedKeyMissing);
  tr::set_settings_access(tr::memory_settings_access());
}

}  // namespace
