// The HTTP API against the real server on a loopback port, through libcurl and raw sockets.
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "core/process.hpp"
#include "ipc/api.hpp"
#include "support/ipc_test_support.hpp"

namespace murmurline::ipc::test {
namespace {

using namespace std::chrono_literals;

// Fixture that puts a media directory of good, odd and misleading files next to the running
// server. The base class brings the server's port and token and the test engine, which answers
// with the file's name.
class IpcApiTest : public IpcServerTest {
 protected:
  void SetUp() override {
    IpcServerTest::SetUp();
    media_ = home_.home() / "media";
    stdfs::create_directories(media_);
    write_wav(media_ / "speech.wav", {100, -200, 300, 0, 1200});
    write_wav(media_ / "silence.wav", std::vector<std::int16_t>(1600, 0));
    write_wav(media_ / "CLIP.WAV", {5, 6, 7});
    write_wav(media_ / "fail.wav", {1, 2, 3});
    write_wav(media_ / "c.wav", {9, 9, 9});
    // For std::filesystem a leading dot starts a file name, not an extension, so this file has
    // none; the server must refuse it too.
    write_wav(media_ / ".wav", {1});
    testing::write_text(media_ / "notes.txt", "not audio");
    testing::write_text(media_ / "a.bin", "RIFF");
    // A directory with a .wav name, to be refused as not a file. It can stand beside CLIP.WAV only
    // where file names are case-sensitive.
    stdfs::create_directory(media_ / "clip.wav");
    // The link has the right extension and its target a wrong one, so the check must look at the
    // resolved path. b.wav below is the opposite case, a link whose target is accepted.
    stdfs::create_symlink(media_ / "a.bin", media_ / "a.wav");
    stdfs::create_symlink(media_ / "c.wav", media_ / "b.wav");
  }
  std::string path_json(const std::string& name) {
    return "{\"wav_path\":" + json_string((media_ / name).string()) + "}";
  }
  stdfs::path media_;
};

// No case sends a token. The query after the path is ignored, a trailing slash makes a different
// path, and a known path with a wrong method gives 405 with its methods in Allow, where an unknown
// path gives 404. The length 19 checked at the end is that of {"version":"0.9.2"}, which HEAD
// announces but does not send.
TEST_F(IpcApiTest, HealthNeedsNoTokenAndRoutesAnswerWithTheirMethods) {
  struct Case {
    std::string method, path;
    long status;
    std::string content_type, body, allow;
  } cases[] = {
      {"GET", "/v1/health", 200, "application/json", R"({"version":"0.9.2"})", "<none>"},
      {"GET", "/v1/health?probe=1", 200, "application/json", R"({"version":"0.9.2"})", "<none>"},
      {"HEAD", "/v1/health", 200, "application/json", "", "<none>"},
      {"POST", "/v1/health", 405, "<none>", "", "GET,HEAD"},
      {"DELETE", "/v1/health", 405, "<none>", "", "GET,HEAD"},
      {"GET", "/v1/transcribe", 405, "<none>", "", "POST"},
      {"PUT", "/v1/transcribe", 405, "<none>", "", "POST"},
      {"GET", "/v1/health/", 404, "<none>", "", "<none>"},
      {"GET", "/", 404, "<none>", "", "<none>"},
      {"POST", "/v2/transcribe", 404, "<none>", "", "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    HttpReply r = http(c.method, port_, c.path);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), c.content_type);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("allow"), c.allow);
  }
  // HEAD announces the length of the GET answer.
  EXPECT_EQ(http("HEAD", port_, "/v1/health").header("content-length"), "19");
}

// Content type is judged first, then the JSON, then the token. Some cases carry a later fault as
// well to show this: with no type and no token the answer is 415, with broken JSON and no token
// 400, with a number for the path and no token 422. A 401 comes only once type and body are good.
TEST_F(IpcApiTest, TranscribeAnswersInTheDocumentedOrder) {
  const std::string good = path_json("speech.wav");
  const std::string json_ct = "Content-Type: application/json";
  const std::string upper_token = [&] {
    std::string t = token_;
    for (auto& ch : t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return t;
  }();
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string body;
    long status;
    std::string content_type;
    std::string expected;  // exact body, or a prefix when it ends in "…"
  } cases[] = {
      // content type, before the token and the body
      {"no content type, no token",
       {},
       good,
       415,
       "text/plain; charset=utf-8",
       "Expected request with `Content-Type: application/json`"},
      {"text/json",
       {"Content-Type: text/json", bearer()},
       good,
       415,
       "text/plain; charset=utf-8",
       "Expected request with `Content-Type: application/json`"},
      {"bad bytes in content type",
       {"Content-Type: application/json\xc3\xa9", bearer()},
       good,
       415,
       "text/plain; charset=utf-8",
       "Expected request with `Content-Type: application/json`"},
      {"charset parameter",
       {"Content-Type: application/json; charset=utf-8", bearer()},
       good,
       200,
       "application/json",
       R"({"text":"heard speech.wav"})"},
      {"+json suffix",
       {"Content-Type: application/problem+json", bearer()},
       good,
       200,
       "application/json",
       R"({"text":"heard speech.wav"})"},
      {"upper case media type",
       {"Content-Type: APPLICATION/JSON", bearer()},
       good,
       200,
       "application/json",
       R"({"text":"heard speech.wav"})"},
      // JSON, before the token
      {"malformed JSON, no token",
       {json_ct},
       R"({"wav_path":)",
       400,
       "text/plain; charset=utf-8",
       "Failed to parse the request body as JSON: …"},
      {"empty body",
       {json_ct, bearer()},
       "",
       400,
       "text/plain; charset=utf-8",
       "Failed to parse the request body as JSON: …"},
      {"trailing bytes",
       {json_ct, bearer()},
       good + " x",
       400,
       "text/plain; charset=utf-8",
       "Failed to parse the request body as JSON: …"},
      {"syntax fault after a shape fault",
       {json_ct, bearer()},
       R"({"wav_path":5,)",
       400,
       "text/plain; charset=utf-8",
       "Failed to parse the request body as JSON: …"},
      {"number, no token",
       {json_ct},
       R"({"wav_path":5})",
       422,
       "text/plain; charset=utf-8",
       "Failed to deserialize the JSON body into the target type: invalid type: integer `5`, "
       "expected a string at line 1 column 13"},
      {"twice",
       {json_ct, bearer()},
       R"({"wav_path":"a.wav","wav_path":"b.wav"})",
       422,
       "text/plain; charset=utf-8",
       "Failed to deserialize the JSON body into the target type: duplicate field `wav_path` at "
       "line 1 column 30"},
      {"missing",
       {json_ct, bearer()},
       "{\n \"path\": \"x\"\n}",
       422,
       "text/plain; charset=utf-8",
       "Failed to deserialize the JSON body into the target type: missing field `wav_path` at line "
       "3 column 1"},
      {"not an object",
       {json_ct, bearer()},
       R"(["x.wav"])",
       422,
       "text/plain; charset=utf-8",
       "Failed to deserialize the JSON body into the target type: invalid type: sequence, expected "
       "struct TranscribeRequest at line 1 column 0"},
      {"extra member ignored",
       {json_ct, bearer()},
       "{\"language\":\"de\",\"wav_path\":" + json_string((media_ / "speech.wav").string()) +
           ",\"nested\":{\"wav_path\":1}}",
       200,
       "application/json",
       R"({"text":"heard speech.wav"})"},
      // bearer token
      {"no token",
       {json_ct},
       good,
       401,
       "application/json",
       R"({"error":"missing or invalid bearer token"})"},
      {"lower-case scheme",
       {json_ct, "Authorization: bearer " + token_},
       good,
       401,
       "application/json",
       R"({"error":"missing or invalid bearer token"})"},
      {"two spaces",
       {json_ct, "Authorization: Bearer  " + token_},
       good,
       401,
       "application/json",
       R"({"error":"missing or invalid bearer token"})"},
      {"upper-case hex",
       {json_ct, "Authorization: Bearer " + upper_token},
       good,
       401,
       "application/json",
       R"({"error":"missing or invalid bearer token"})"},
      {"last byte wrong",
       {json_ct,
        "Authorization: Bearer " + token_.substr(0, 63) + (token_.back() == '0' ? "1" : "0")},
       good,
       401,
       "application/json",
       R"({"error":"missing or invalid bearer token"})"},
      {"token with a suffix",
       {json_ct, "Authorization: Bearer " + token_ + "0"},
       good,
       401,
       "application/json",
       R"({"error":"missing or invalid bearer token"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = http("POST", port_, "/v1/transcribe", c.headers, c.body);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), c.content_type);
    // The mark … takes 3 bytes in UTF-8, so cutting 3 leaves the fixed prefix; the parser's own
    // words after it are not pinned.
    if (c.expected.ends_with("…"))
      EXPECT_TRUE(r.body.starts_with(c.expected.substr(0, c.expected.size() - 3))) << r.body;
    else
      EXPECT_EQ(r.body, c.expected);
  }
}

// Four paths are accepted and six refused. A path of blanks counts as empty, but a leading blank
// is otherwise kept: it turns the absolute path to speech.wav into a relative one that does not
// exist, and the message shows both spaces. An error from the engine comes back as 500 with its
// text.
TEST_F(IpcApiTest, WavPathIsCheckedAndResolvedBeforeTheEngineRuns) {
  std::string m = media_.string();
  struct Case {
    std::string wav_path;
    long status;
    std::string body;
  } cases[] = {
      {"   ", 400, R"({"error":"wav_path must not be empty"})"},
      {" " + m + "/speech.wav", 400,
       "{\"error\":\"wav_path not found or unreadable:  " + m +
           "/speech.wav (No such file or directory (os error 2))\"}"},
      {m + "/clip.wav", 400, "{\"error\":\"wav_path is not a file: " + m + "/clip.wav\"}"},
      {m + "/notes.txt", 400, "{\"error\":\"wav_path must be a .wav file: " + m + "/notes.txt\"}"},
      {m + "/.wav", 400, "{\"error\":\"wav_path must be a .wav file: " + m + "/.wav\"}"},
      {m + "/a.wav", 400, "{\"error\":\"wav_path must be a .wav file: " + m + "/a.bin\"}"},
      {m + "/CLIP.WAV", 200, R"({"text":"heard CLIP.WAV"})"},
      {m + "/./x/../b.wav", 200, R"({"text":"heard c.wav"})"},
      {m + "/silence.wav", 200, R"({"text":"No speech detected"})"},
      {m + "/fail.wav", 500, R"({"error":"MODEL_STILL_LOADING: the model is still loading"})"},
  };
  // The path with x/.. needs a real x, since the system resolves each part in turn and a missing
  // one would fail.
  stdfs::create_directory(media_ / "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wav_path);
    HttpReply r = transcribe("{\"wav_path\":" + json_string(c.wav_path) + "}");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, c.body);
  }
  // The engine saw only the accepted files, by their canonical paths, with no application.
  std::vector<std::string> seen;
  for (auto& call : engine_.calls()) {
    EXPECT_FALSE(call.with_app);
    seen.push_back(std::get<transcription::WavFile>(call.input).path.string());
  }
  // The requests went out one after another, so the order is fixed. The link b.wav shows up as
  // c.wav, and the six refused paths are absent.
  EXPECT_EQ(seen, (std::vector<std::string>{m + "/CLIP.WAV", m + "/c.wav", m + "/silence.wav",
                                            m + "/fail.wav"}));
}

// The server runs in this process and shares its working directory, so the directory is changed
// for the request and put back before the reply is checked.
TEST_F(IpcApiTest, RelativeWavPathResolvesAgainstTheWorkingDirectory) {
  auto old = stdfs::current_path();
  stdfs::current_path(media_);
  HttpReply r = transcribe(R"({"wav_path":"speech.wav"})");
  stdfs::current_path(old);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"text":"heard speech.wav"})");
}

// The oversized requests carry no token, so a 413 rather than a 401 shows that the cap comes
// before the token check.
TEST_F(IpcApiTest, BodyCapHoldsBeforeBufferingAndBeforeTheToken) {
  const std::string too_long = "Failed to buffer the request body: length limit exceeded";
  // One byte over, declared by Content-Length (curl waits for 100-continue).
  std::string over(server::kMaxBodyBytes + 1, ' ');
  HttpReply r = http("POST", port_, "/v1/transcribe", {"Content-Type: application/json"}, over);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, too_long);

  // Exactly 2 MiB is read and handled.
  std::string head =
      "{\"wav_path\":" + json_string((media_ / "speech.wav").string()) + ",\"pad\":\"";
  // The 2 leaves room for the closing quote and brace, so head, padding and these two add up to
  // the cap exactly.
  std::string exact = head + std::string(server::kMaxBodyBytes - head.size() - 2, 'p') + "\"}";
  ASSERT_EQ(exact.size(), server::kMaxBodyBytes);
  r = transcribe(exact);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"text":"heard speech.wav"})");

  // The content type is judged before the length.
  r = http("POST", port_, "/v1/transcribe", {"Content-Type: text/plain"}, over);
  EXPECT_EQ(r.status, 415);

  // A declared 3 GB body is refused at once: the server neither waits for it nor reads it.
  RawClient huge(port_);
  huge.send(
      "POST /v1/transcribe HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 3000000000\r\n\r\n");
  std::string raw = huge.read();
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 413")) << raw;
  EXPECT_TRUE(raw.ends_with(too_long)) << raw;

  // A chunked body is cut off at the cap while it streams.
  RawClient chunked(port_);
  chunked.send(
      "POST /v1/transcribe HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n");
  std::string chunk(64 * 1024, 'x');
  // 10000 is the chunk size in hex: 0x10000 = 65536 bytes, the length of chunk.
  std::string framed = "10000\r\n" + chunk + "\r\n";
  // 32 chunks of 64 KiB make exactly 2 MiB, so the 33rd passes the cap. No closing zero-size chunk
  // follows: the answer must come from the count so far, not from the end of the body.
  for (int i = 0; i < 33; ++i) chunked.send(framed);
  raw = chunked.read();
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 413")) << raw.substr(0, 200);

  // A broken chunked body is a read failure.
  RawClient broken(port_);
  broken.send(
      "POST /v1/transcribe HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\nzz\r\n");
  raw = broken.read();
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 400")) << raw;
  EXPECT_NE(raw.find("Failed to buffer the request body: "), std::string::npos) << raw;
}

TEST_F(IpcApiTest, KeepAliveCarriesSeveralRequestsAndAMalformedHeadGetsA400) {
  RawClient c(port_);
  std::string get = "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n";
  // Three requests go out in one write, before an answer is read. Only the last asks for a close,
  // which ends the connection once the three are answered.
  c.send(get + get + "GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string raw = c.read();
  EXPECT_TRUE(c.closed_by_peer());
  // Each answer holds one opening brace, in its JSON body, so three braces mean three answers.
  EXPECT_EQ(std::count(raw.begin(), raw.end(), '{'), 3) << raw;

  RawClient bad(port_);
  bad.send("NOT A REQUEST\r\n\r\n");
  raw = bad.read();
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 400")) << raw;
}

// Two HTTP requests and one direct call to transcribe_source are held in the engine together. If
// one had to wait for another, the count inside would stay below 3.
TEST_F(IpcApiTest, RequestsRunConcurrentlyWithEachOtherAndWithDictation) {
  // With the gate closed a call stays inside the engine until open_gate, which makes the overlap
  // certain instead of a matter of timing.
  engine_.close_gate();
  std::string dictation;
  std::thread user([&] {
    auto r =
        transcription::transcribe_source(transcription::Samples{std::vector<float>(8, 0.f)}, true);
    dictation = r.value_or(r.error().message);
  });
  HttpReply first, second;
  std::thread a([&] { first = transcribe(path_json("speech.wav")); });
  std::thread b([&] { second = transcribe(path_json("CLIP.WAV")); });
  // All three are inside the engine at the same time: nothing serialises them.
  bool together = engine_.wait_inside(3);
  // The health probe is answered while the engine is busy.
  HttpReply health = http("GET", port_, "/v1/health");
  // The gate opens before the joins; the other way round they would wait for calls that cannot
  // finish.
  engine_.open_gate();
  user.join();
  a.join();
  b.join();
  EXPECT_TRUE(together);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(dictation, "dictated 8");
  EXPECT_EQ(first.body, R"({"text":"heard speech.wav"})");
  EXPECT_EQ(second.body, R"({"text":"heard CLIP.WAV"})");
}

// The stop closes the listener and idle connections at once but lets the request inside the engine
// finish. The log line and the drained state come only after that last answer.
TEST_F(IpcApiTest, StopLetsARunningTranscriptionAnswerThenTheListenerStops) {
  engine_.close_gate();
  HttpReply r;
  std::thread client([&] { r = transcribe(path_json("speech.wav")); });
  ASSERT_TRUE(engine_.wait_inside(1));
  // An idle keep-alive connection is closed by the stop. Its answered request shows the server
  // holds it, not the listen backlog.
  RawClient idle(port_);
  ASSERT_TRUE(idle.connected());
  idle.send("GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(idle.read("0.9.2\"}").find("200 OK"), std::string::npos);
  // Returns while the transcription is still held at the gate; the checks up to open_gate look at
  // this state in between.
  stop_ipc_server();
  EXPECT_FALSE(RawClient(port_).connected());  // the listener is closed at once
  EXPECT_EQ(idle.read(), "");
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_FALSE(logs_.contains("ipc: listener stopped"));
  engine_.open_gate();
  client.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"text":"heard speech.wav"})");
  EXPECT_EQ(r.header("connection"), "close");
  // The reply can reach the client before the server has finished its own side, so the log is read
  // only after the drain.
  ASSERT_TRUE(wait_ipc_server_drained(kDrainWait));
  EXPECT_TRUE(logs_.contains("INFO murmurline_lib::ipc ipc: listener stopped"));
}

// Cuts the read time-out to 300 ms so that stalled clients are dropped quickly.
class IpcShortTimeoutTest : public IpcApiTest {
 protected:
  std::chrono::milliseconds io_timeout() const override { return 300ms; }
};

// A stall in the head and one in the body both end in a close without a status line. The limit
// must not run while the engine works on a complete request, or the held transcription would lose
// its connection.
TEST_F(IpcShortTimeoutTest, SlowClientsAreCutOffButTheTranscriptionWaitIsNot) {
  // A client that sends half a head and stalls is disconnected without an answer.
  RawClient loris(port_);
  loris.send("POST /v1/transcribe HTTP/1.1\r\nHost: x\r\nContent-");
  // A client that sends the head but stalls in the body likewise.
  RawClient slow_body(port_);
  slow_body.send(
      "POST /v1/transcribe HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 100\r\n\r\n{\"wav");
  EXPECT_EQ(loris.read(), "");
  EXPECT_TRUE(loris.closed_by_peer());
  EXPECT_EQ(slow_body.read(), "");
  EXPECT_TRUE(slow_body.closed_by_peer());

  // An engine that takes far longer than the read time-out still gets its answer through.
  engine_.close_gate();
  HttpReply r;
  std::thread client([&] { r = transcribe(path_json("speech.wav")); });
  ASSERT_TRUE(engine_.wait_inside(1));
  // A client that came after the engine began is cut off: the read time-out has passed while
  // the transcription still waits.
  RawClient late(port_);
  late.send("POST /v1/transcribe HTTP/1.1\r\nHost: x\r\nContent-");
  EXPECT_EQ(late.read(), "");
  EXPECT_TRUE(late.closed_by_peer());
  engine_.open_gate();
  client.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"text":"heard speech.wav"})");
}

// Allows two connections, so that a third one meets the limit.
class IpcConnectionCapTest : public IpcApiTest {
 protected:
  std::size_t max_connections() const override { return 2; }
};

// A connection counts against the cap while it is open, even one like two that sends nothing. The
// third is held back, not refused, and is served when a place comes free.
TEST_F(IpcConnectionCapTest, ConnectionsBeyondTheCapWaitInTheBacklog) {
  RawClient one(port_), two(port_);
  ASSERT_TRUE(one.connected() && two.connected());
  std::string get = "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n";
  one.send(get);
  EXPECT_NE(one.read("0.9.2\"}").find("200 OK"), std::string::npos);
  // The third is accepted by the kernel but not served while two are open: no status at all.
  RawClient three(port_);
  ASSERT_TRUE(three.connected());
  three.send(get);
  // Silence for 300 ms is how the waiting shows; the next check tells it from a connection that
  // was closed.
  EXPECT_EQ(three.read_for(300ms), "");
  EXPECT_FALSE(three.closed_by_peer());
  one.close();
  // The request was sent while three was waiting and is not sent again, so the bytes held by the
  // kernel must be served now.
  std::string raw = three.read("0.9.2\"}");
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK")) << raw;
}

// Sets the bound on a client's request to 500 ms, so that hundreds of waiting connections end
// quickly.
class IpcRequestBoundTest : public IpcApiTest {
 protected:
  std::chrono::milliseconds request_timeout() const override { return 500ms; }
};

// Four kinds of connection must be closed by the bound: silent from the start, dripping header
// lines, stalled in the body and idle after an answer. The transcription is held at the gate
// throughout and must still be answered, so the bound may not cover the time the engine takes.
TEST_F(IpcRequestBoundTest, IdleAndDrippingConnectionsAreClosedButATranscriptionIsNot) {
  // A transcription that takes far longer than the bound is under way the whole time.
  engine_.close_gate();
  HttpReply r;
  std::thread client([&] { r = transcribe(path_json("speech.wav")); });
  ASSERT_TRUE(engine_.wait_inside(1));

  // More idle sockets than a fixed slot table or the listen backlog of old held, some that
  // keep sending header lines without ever ending the head, one that stalls in its body, and
  // one idle after a first answer on a kept connection.
  std::vector<std::unique_ptr<RawClient>> idle, dripping;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  for (int i = 0; i < 50; ++i) {
    dripping.push_back(std::make_unique<RawClient>(port_));
    // The head lacks its closing blank line, so the server has to wait for more of it.
    dripping.back()->send("POST /v1/transcribe HTTP/1.1\r\nHost: x\r\n");
  }
  RawClient slow_body(port_);
  slow_body.send(
      "POST /v1/transcribe HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 100\r\n\r\n{\"wav");
  RawClient kept(port_);
  kept.send("GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(kept.read("0.9.2\"}").find("200 OK"), std::string::npos);

  // Each drips a line every time another connection was closed: until its own bound ends it.
  for (auto& c : idle) {
    EXPECT_EQ(c->read(), "");
    EXPECT_TRUE(c->closed_by_peer());
    // A limit on the gap between two reads would start afresh with each of these lines; only one
    // that spans the whole request closes such a client.
    for (auto& d : dripping) d->send("X-Drip: 1\r\n");
  }
  for (auto* c : {&slow_body, &kept}) {
    EXPECT_EQ(c->read(), "");
    EXPECT_TRUE(c->closed_by_peer());
  }
  for (auto& d : dripping) {
    EXPECT_EQ(d->read(), "");
    EXPECT_TRUE(d->closed_by_peer());
  }
  // The server still serves, and the transcription is answered in full.
  RawClient probe(port_);
  probe.send("GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(probe.read("0.9.2\"}").find("200 OK"), std::string::npos);
  // Opened only after the stalled and idle connections have ended, so the transcription has
  // outlasted the bound by then.
  engine_.open_gate();
  client.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"text":"heard speech.wav"})");
}

// Runs the real curl as an outside client would, with the token taken from its file instead of the
// fixture's memory.
TEST_F(IpcApiTest, CurlProgramPlaysTheCompanion) {
  auto curl = core::process::find_program("curl");
  if (!curl) GTEST_SKIP() << "curl is not installed";
  std::string base = "http://127.0.0.1:" + std::to_string(port_);
  // The companion reads the token from the run directory.
  std::string token = testing::read_text(run_dir() / "ipc-token");
  auto health = core::process::run({.argv = {curl->string(), "-sS", base + "/v1/health"}});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->out, R"({"version":"0.9.2"})");
  // -w appends a newline and the status after the body, hence the 200 at the end of the expected
  // text. --data-binary sends the JSON unchanged.
  auto tr = core::process::run(
      {.argv = {curl->string(), "-sS", "-w", "\n%{http_code}", "-H",
                "Content-Type: application/json", "-H", "Authorization: Bearer " + token,
                "--data-binary", path_json("speech.wav"), base + "/v1/transcribe"}});
  ASSERT_TRUE(tr);
  EXPECT_EQ(tr->out, "{\"text\":\"heard speech.wav\"}\n200");
}

}  // namespace
}  // namespace murmurline::ipc::test
