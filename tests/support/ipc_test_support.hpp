#pragma once
// Shared by the IPC tests: a libcurl client, a raw-socket client for what curl will not
// send, WAV fixtures, a stand-in speech engine and a fixture running the real server on a
// free loopback port with a private HOME.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/wav_writer.hpp"
#include "core/log.hpp"
#include "ipc/ipc.hpp"
#include "support/testing.hpp"
#include "transcription/transcribe.hpp"

namespace murmurline::ipc::test {
namespace stdfs = std::filesystem;

// How long a drain of the server may take here: however long it does (the test's own time-out
// is the hang guard; a deadline of a few seconds would be a check of the machine's speed).
inline constexpr std::chrono::hours kDrainWait{24};

struct HttpReply {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, last value wins
  std::string body;
  std::string error;  // libcurl's error, empty on success
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("<none>") : it->second;
  }
};

inline std::size_t curl_collect(char* p, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

inline std::size_t curl_header(char* p, std::size_t size, std::size_t n, void* out) {
  std::string line(p, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  return size * n;
}

inline HttpReply http(const std::string& method, std::uint16_t port, const std::string& path,
                      const std::vector<std::string>& headers = {},
                      const std::optional<std::string>& body = std::nullopt) {
  HttpReply r;
  CURL* curl = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  curl_slist* list = nullptr;
  // libcurl adds a form Content-Type to bodies unless told otherwise; tests say it themselves.
  list = curl_slist_append(list, "Content-Type:");
  for (auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curl_collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, curl_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r.headers);
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return r;
}

// A plain TCP client for requests curl will not send (slow, malformed, half-sent).
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { close(); }
  bool connected() const { return connected_; }
  void send(const std::string& bytes) {
    (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Everything until the peer closes or `until` is seen, however long that takes (the test's
  // own time-out is the hang guard).
  std::string read(const std::string& until = {}) {
    return read_for(std::chrono::milliseconds(0), until);
  }
  // The same, but also ends once `quiet` passes between reads: only for "nothing comes", which
  // a busy machine can only make pass, never fail.
  std::string read_for(std::chrono::milliseconds quiet, const std::string& until = {}) {
    timeval tv{static_cast<time_t>(quiet.count() / 1000),
               static_cast<suseconds_t>((quiet.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_by_peer_ = n == 0;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
      if (!until.empty() && out.find(until) != std::string::npos) break;
    }
    return out;
  }
  bool closed_by_peer() const { return closed_by_peer_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_by_peer_ = false;
};

// 16-bit mono PCM at 16 kHz, by the program's own writer (k / 32768 comes back as k).
inline void write_wav(const stdfs::path& p, const std::vector<std::int16_t>& samples) {
  std::vector<float> x(samples.begin(), samples.end());
  for (float& v : x) v /= 32768.0f;
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << p;
  auto w = audio::wav::WavFileWriter::start(fd, 16000, audio::wav::WavOutFormat::Pcm16);
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE(w->append(x));
  ASSERT_TRUE(w->finish());
}

// Stands in for the speech engines behind transcribe_source(): silence gives
// "No speech detected", any other audio "heard <file name>"; a file named fail*.wav fails as a
// model still loading does. Records what it was given.
class StandInEngine {
 public:
  StandInEngine() {
    transcription::set_transcribe_impl(
        [this](const transcription::AudioInput& in, bool with_app) { return run(in, with_app); });
  }
  ~StandInEngine() { transcription::set_transcribe_impl(nullptr); }

  std::expected<std::string, std::string> run(const transcription::AudioInput& in, bool with_app) {
    {
      std::unique_lock lock(mutex_);
      ++inside_;
      calls_.push_back({in, with_app});
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      --inside_;
    }
    if (auto* s = std::get_if<transcription::Samples>(&in))
      return "dictated " + std::to_string(s->samples.size());
    const auto& path = std::get<transcription::WavFile>(in).path;
    if (path.filename().string().starts_with("fail"))
      return std::unexpected(std::string("MODEL_STILL_LOADING: the model is still loading"));
    std::string bytes = testing::read_text(path);
    bool silent = bytes.size() <= 44 || bytes.find_first_not_of('\0', 44) == std::string::npos;
    if (silent) return std::string("No speech detected");
    return "heard " + path.filename().string();
  }

  // Holds every call inside the engine until open() (a long model load, a running dictation).
  void close_gate() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open_gate() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // Until `n` calls are inside at once, however long that takes (calls that never get in
  // together hang the test, which the suite's per-test limit ends).
  bool wait_inside(int n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return inside_ >= n; });
    return true;
  }
  struct Call {
    transcription::AudioInput input;
    bool with_app;
  };
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = true;
  int inside_ = 0;
  std::vector<Call> calls_;
};

// Log records seen while the fixture lives.
class LogCapture {
 public:
  LogCapture() {
    core::log::set_observer(
        [this](core::log::Level level, std::string_view target, std::string_view message) {
          std::lock_guard lock(mutex_);
          lines_.push_back(std::string(core::log::level_name(level)) + " " + std::string(target) +
                           " " + std::string(message));
        });
  }
  ~LogCapture() { core::log::set_observer(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& s) {
    for (auto& l : lines())
      if (l.find(s) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A private HOME (the run directory is MURMURLINE_HOME/run), the stand-in engine, and the
// real server on a free loopback port.
class IpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IpcOptions options;
    options.port = 0;
    options.server.io_timeout = io_timeout();
    options.server.max_connections = max_connections();
    options.server.request_timeout = request_timeout();
    set_ipc_options(options);
    spawn_ipc_server(make_ipc_transcriber(), "0.9.2");
    auto started = start_ipc_server();
    ASSERT_TRUE(started) << started.error();
    port_ = ipc_listening_port();
    ASSERT_NE(port_, 0);
    token_ = testing::read_text(run_dir() / "ipc-token");
  }
  void TearDown() override {
    engine_.open_gate();
    stop_ipc_server();
    EXPECT_TRUE(wait_ipc_server_drained(kDrainWait));
  }
  // The application's own server options unless a test narrows them.
  virtual std::chrono::milliseconds io_timeout() const {
    return server::ServerOptions{}.io_timeout;
  }
  virtual std::size_t max_connections() const { return server::ServerOptions{}.max_connections; }
  virtual std::chrono::milliseconds request_timeout() const {
    return server::ServerOptions{}.request_timeout;
  }

  stdfs::path run_dir() const { return home_.home() / ".murmurline" / "run"; }
  std::string bearer() const { return "Authorization: Bearer " + token_; }

  HttpReply transcribe(const std::string& json, std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/json");
    headers.push_back(bearer());
    return http("POST", port_, "/v1/transcribe", headers, json);
  }

  testing::TempHome home_;
  StandInEngine engine_;
  LogCapture logs_;
  std::uint16_t port_ = 0;
  std::string token_;
};

inline std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace murmurline::ipc::test
