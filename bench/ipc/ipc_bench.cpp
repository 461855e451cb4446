// Load figures for the IPC server: /v1/health throughput and latency under 50 concurrent
// connections (driven by wrk), and the server's resident memory across a 10 000-request
// soak of health probes and transcriptions through a stand-in engine.
//
//   build/bench/ipc/bench_ipc [--seconds N] [--soak N]
#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/process.hpp"
#include "ipc/ipc.hpp"
#include "transcription/transcribe.hpp"

namespace ipc = murmurline::ipc;
namespace process = murmurline::core::process;

namespace {

// Skips the six characters of the label; stol then passes over the blanks and stops before the
// unit, so "VmRSS:   5120 kB" gives 5120. Returns -1 if the line is absent. The server runs in
// this process, so the figure covers it and the clients together.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// libcurl takes any count other than the full size as a write error, and without a callback it
// would print each body to stdout.
std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// One client thread's share of the soak: every third request a transcription, the others
// health probes; a fresh connection every 50 requests so accept and teardown are covered.
void soak_client(std::uint16_t port, const std::string& token, const std::string& wav, int count,
                 std::atomic<int>& failures) {
  // An easy handle must not be used by two threads at once, so each client has its own.
  CURL* curl = curl_easy_init();
  std::string health = fmt::format("http://127.0.0.1:{}/v1/health", port);
  std::string transcribe = fmt::format("http://127.0.0.1:{}/v1/transcribe", port);
  // Doubled braces are fmt's escape for literal ones. The path goes in without JSON escaping,
  // which works as long as it holds no quotes or backslashes.
  std::string body = fmt::format("{{\"wav_path\":\"{}\"}}", wav);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  for (int i = 0; i < count; ++i) {
    // Options stay set on the handle, so the flag has to be cleared again. With 125 requests, new
    // connections are forced at 0, 50 and 100.
    if (i % 50 == 0)
      curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    else
      curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    if (i % 3 == 0) {
      curl_easy_setopt(curl, CURLOPT_URL, transcribe.c_str());
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
      // Setting the body also turns the request into a POST. libcurl keeps only the pointer, so
      // the string must outlive the transfer.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    } else {
      curl_easy_setopt(curl, CURLOPT_URL, health.c_str());
      // Removes the token and content type left by a transcription; HTTPGET below likewise undoes
      // the POST.
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    long status = 0;
    if (curl_easy_perform(curl) != CURLE_OK) ++failures;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // A request that gets no response has status 0 and is counted here as well as above, so the
    // total is of failed checks, not of requests.
    if (status != 200) ++failures;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10, soak = 10000;
  // Stopping one short of the end guarantees that a flag has a value after it; a flag given last
  // is ignored.
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds")
      seconds = std::stoi(argv[++i]);
    else if (a == "--soak")
      soak = std::stoi(argv[++i]);
  }
  char tmpl[] = "/tmp/murmur-ipc-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  // Must be set before the server starts, as the token is later read from under this folder.
  setenv("MURMURLINE_HOME", dir.c_str(), 1);
  std::string wav = dir + "/clip.wav";
  std::ofstream(wav) << "RIFF";

  murmurline::transcription::set_transcribe_impl(
      [](const murmurline::transcription::AudioInput&,
         bool) -> std::expected<std::string, std::string> {
        return std::string("stand-in transcript");
      });
  ipc::IpcOptions options;
  options.port = 0;
  ipc::set_ipc_options(options);
  ipc::spawn_ipc_server(ipc::make_ipc_transcriber(), "0.9.2");
  if (auto r = ipc::start_ipc_server(); !r) {
    std::fprintf(stderr, "start failed: %s\n", r.error().c_str());
    return 1;
  }
  std::uint16_t port = ipc::ipc_listening_port();
  std::string token;
  std::getline(std::ifstream(dir + "/run/ipc-token"), token);
  // Done while no client thread exists, because global initialisation is not thread-safe in every
  // libcurl.
  curl_global_init(CURL_GLOBAL_DEFAULT);

  // 1. wrk: 50 connections on /v1/health.
  if (auto wrk = process::find_program("wrk")) {
    // The limit leaves wrk 30 s beyond its own run, so 40 s for the default 10.
    auto out =
        process::run({.argv = {wrk->string(), "-t2", "-c50", fmt::format("-d{}s", seconds),
                               "--latency", fmt::format("http://127.0.0.1:{}/v1/health", port)}},
                     std::chrono::seconds(seconds + 30));
    if (out) std::fputs(out->out.c_str(), stdout);
  } else {
    std::puts("wrk not found: throughput skipped");
  }

  // 2. Soak: resident memory after a warm-up, then after the full count.
  std::atomic<int> failures{0};
  // Splits the total over eight threads, dropping any remainder: 1000 gives 125 each, 1001 gives
  // the same. All threads are joined before it returns, so memory is read with no client running.
  auto run_clients = [&](int total) {
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c)
      clients.emplace_back(soak_client, port, token, wav, total / 8, std::ref(failures));
    for (auto& t : clients) t.join();
  };
  run_clients(1000);
  long warm = rss_kib();
  // Two equal rounds tell one-off growth from steady growth: buffers that fill once raise the
  // first figure only, while a leak per request raises both.
  run_clients(soak);
  long after = rss_kib();
  run_clients(soak);
  long after2 = rss_kib();
  std::printf("soak: %d requests x2 after 1000 warm-up, failures %d\n", soak, failures.load());
  std::printf("RSS after warm-up %ld KiB, after +%d %ld KiB, after +%d more %ld KiB\n", warm, soak,
              after, soak, after2);

  // The folder goes last, after the server has had up to 10 s to finish its open work.
  ipc::stop_ipc_server();
  ipc::wait_ipc_server_drained(std::chrono::seconds(10));
  std::filesystem::remove_all(dir);
  return failures.load() == 0 ? 0 : 1;
}
