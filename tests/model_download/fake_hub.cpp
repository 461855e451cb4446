/*
 * Runs a Python HTTP server as a child process and points the download code at it, so tests fetch
 * from the local machine. Files reach the server through a shared temporary directory, while
 * rules, resets and the request log go over its /_control/ paths. The fixture starts the server
 * once, then resets it and installs a new event recorder before each test.
 */
#include "fake_hub.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <stdexcept>

#include "model_download/download_lock.hpp"
#include "model_download/http_client.hpp"
#include "model_download/hub.hpp"
#include "model_download/manifest.hpp"

namespace murmurline::testing {
namespace fs = std::filesystem;
namespace md = model_download;

namespace {
// Returning any other count would make libcurl abort the transfer with a write error.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// A null post_body leaves libcurl on its default GET. Only transport failures throw: an HTTP error
// status still returns its body.
std::string request(const std::string& url, const std::string* post_body) {
  CURL* c = curl_easy_init();
  std::string out;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // libcurl keeps this pointer without copying the text, so the body must outlive the perform
  // call.
  if (post_body) curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->c_str());
  CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) throw std::runtime_error("fake hub control request failed: " + url);
  return out;
}
}  // namespace

FakeHub::FakeHub() {
  fs::path script = source_dir() / "tests/model_download/fake_hub.py";
  auto child =
      core::process::spawn({.argv = {"/usr/bin/python3", script.string(), root_.path().string()},
                            .capture_stdout = true});
  if (!child) throw std::runtime_error("cannot start fake hub: " + child.error());
  child_ = std::move(*child);
  std::string line;
  char c;
  while (::read(child_.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
  if (!line.starts_with("PORT ")) throw std::runtime_error("fake hub did not start: " + line);
  base_ = "http://127.0.0.1:" + line.substr(5);
}

FakeHub::~FakeHub() {
  child_.kill();
  // Reaps the killed process while root_ still exists, since members are destroyed after this
  // body.
  child_.wait();
}

void FakeHub::put(const std::string& repo, const std::string& path, const std::string& bytes) {
  write_text(root_.path() / repo / path, bytes);
}

std::string FakeHub::post(const std::string& path, const std::string& body) {
  return request(base_ + path, &body);
}

void FakeHub::rules(const nlohmann::json& rules) { post("/_control/rules", rules.dump()); }
void FakeHub::reset() { post("/_control/reset", "{}"); }
void FakeHub::release() { post("/_control/release", "{}"); }
nlohmann::json FakeHub::log() {
  return nlohmann::json::parse(request(base_ + "/_control/log", nullptr));
}

// The same size and seed give the same bytes. With seed 0, x goes from 1 to 1015568748, whose top
// byte is 60.
std::string pattern_bytes(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& ch : s) {
    x = x * 1664525u + 1013904223u;
    // The low bits of such a generator repeat quickly, the lowest byte within 256 steps, so the
    // top byte is used.
    ch = static_cast<char>(x >> 24);
  }
  return s;
}

void DownloadTest::SetUp() {
  if (!hub_) hub_ = std::make_unique<FakeHub>();
  hub_->reset();
  ASSERT_TRUE(md::set_hub_base(hub_->base()));
  // A stalled transfer here is one a test stalls on purpose and then cancels, however late the
  // test gets to the cancel on a busy machine: the stall limit must not end it first (the one
  // test of that limit sets its own). The test's own time-out is the hang guard.
  md::set_default_http_options({.connect_timeout = std::chrono::hours(1),
                                .stall_timeout = std::chrono::hours(1),
                                .low_speed_time = std::chrono::hours(1),
                                .poll_interval = std::chrono::milliseconds(20)});
  md::set_default_lock_wait({5, std::chrono::milliseconds(20)});
  // A cancel in an earlier test can leave this process-wide flag set.
  md::DownloadCancelFlag::clear();
  recorder_ = std::make_shared<core::events::RecordingEmitter>();
  core::events::set_emitter(recorder_);
}

void DownloadTest::TearDown() {
  core::events::set_emitter(nullptr);
  md::set_manifest_override(std::nullopt);
  md::DownloadCancelFlag::clear();
}

std::vector<std::string> DownloadTest::event_names() const {
  std::vector<std::string> names;
  for (auto& e : recorder_->events()) names.push_back(e.name);
  return names;
}

}  // namespace murmurline::testing
