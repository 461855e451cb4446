#pragma once
// capture_server.py as a test fixture: a recording stand-in for a remote HTTP service.
#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/process.hpp"
#include "support/testing.hpp"

namespace murmurline::testing {

class CaptureServer {
 public:
  // `address` and `port`: where it listens (capture_server.py); the default is a free port on
  // 127.0.0.1.
  // `uid`: run as that user (the caller must be root; see other_user()).
  explicit CaptureServer(const std::string& address = "127.0.0.1", std::uint16_t port = 0,
                         std::optional<int> uid = std::nullopt) {
    core::process::SpawnOptions o;
    o.argv = {"/usr/bin/python3", (source_dir() / "tests/support/capture_server.py").string(),
              (dir_ / "port").string(), address, std::to_string(port)};
    if (uid) o.argv.push_back(std::to_string(*uid));
    auto child = core::process::spawn(o);
    if (!child) throw std::runtime_error(child.error());
    child_ = std::move(*child);
    // The server renames its port file into place once it listens: wait for that or for its
    // end, however slow the machine (the test's own time-out stays the hang guard).
    while (!std::filesystem::exists(dir_ / "port")) {
      if (auto status = child_.try_wait())
        throw std::runtime_error("the capture server ended with status " + std::to_string(*status));
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    port_ = static_cast<std::uint16_t>(std::stoi(read_text(dir_ / "port")));
    base_ = "http://127.0.0.1:" + std::to_string(port_);
  }
  ~CaptureServer() {
    child_.kill();
    child_.wait();
  }
  // A user other than this process's that it can run a server as: "nobody" when this process
  // is root, else none (the test then stands in another program of the same user).
  static std::optional<int> other_user() {
    if (::geteuid() == 0) return 65534;
    return std::nullopt;
  }
  int pid() const { return child_.pid(); }
  const std::string& base() const { return base_; }
  std::uint16_t port() const { return port_; }
  void rules(const nlohmann::json& r) { call("/_control/rules", r.dump()); }
  void reset() { call("/_control/reset", "{}"); }
  nlohmann::json log() { return nlohmann::json::parse(call("/_control/log", "")); }
  // Waits until at least n requests arrived and returns the log; the test's own time-out is the
  // hang guard. With a `limit`, gives up then instead: for a check that no more requests come.
  nlohmann::json wait_for(std::size_t n,
                          std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    const auto end = std::chrono::steady_clock::now() + limit.value_or(std::chrono::hours(24));
    nlohmann::json l = log();
    while (l.size() < n && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      l = log();
    }
    return l;
  }

 private:
  static std::size_t sink(char* d, std::size_t s, std::size_t n, void* u) {
    static_cast<std::string*>(u)->append(d, s * n);
    return s * n;
  }
  std::string call(const std::string& path, const std::string& body) {
    CURL* c = curl_easy_init();
    std::string out, url = base_ + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    if (!body.empty()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    curl_easy_perform(c);
    curl_easy_cleanup(c);
    return out;
  }
  TempDir dir_;
  core::process::Child child_;
  std::string base_;
  std::uint16_t port_ = 0;
};

}  // namespace murmurline::testing
