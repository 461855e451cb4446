// /v1/health latency while many connections sit open doing nothing, or drip a request head
// one line at a time and never finish it. The server runs with the application's default
// options; goal: every probe answered in under 100 ms.
//
//   build/bench/ipc/bench_ipc_idle [--connections N] [--probes N]
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc.hpp"
#include "transcription/transcribe.hpp"

namespace ipc = murmurline::ipc;
using Clock = std::chrono::steady_clock;

namespace {

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A full listen backlog would hold a blocking connect for minutes: give it 2 s.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (errno != EINPROGRESS || ::poll(&p, 1, 2000) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  return fd;
}

// One probe on a fresh connection: connect, GET /v1/health, read the whole answer. Milliseconds,
// or a negative value when no answer came within `limit`.
double probe(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto t0 = Clock::now();
  int fd = connect_to(port);
  if (fd < 0) return -1;
  static constexpr char kGet[] = "GET /v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  if (::send(fd, kGet, sizeof kGet - 1, MSG_NOSIGNAL) < 0) {
    ::close(fd);
    return -1;
  }
  std::string got;
  char buf[1024];
  while (got.find("\"}") == std::string::npos) {
    const auto left =
        limit - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (got.find("200 OK") == std::string::npos || got.find("\"}") == std::string::npos) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

struct Summary {
  double median = 0, worst = 0;
  int failed = 0;
};

Summary probes(std::uint16_t port, int count) {
  std::vector<double> ms;
  Summary s;
  for (int i = 0; i < count; ++i) {
    double t = probe(port, std::chrono::seconds(5));
    if (t < 0)
      ++s.failed;
    else
      ms.push_back(t);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    s.median = ms[ms.size() / 2];
    s.worst = ms.back();
  }
  return s;
}

void report(const char* what, const Summary& s, int count) {
  std::printf(
      "%-44s median %7.2f ms  worst %7.2f ms  unanswered within 5 s: %d of %d  worst/goal %.3f\n",
      what, s.median, s.worst, s.failed, count, s.failed ? 50.0 : s.worst / 100.0);
}

}  // namespace

int main(int argc, char** argv) {
  int connections = 1000, count = 30;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--connections")
      connections = std::stoi(argv[++i]);
    else if (a == "--probes")
      count = std::stoi(argv[++i]);
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Both ends of every connection live in this process.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  char tmpl[] = "/tmp/murmur-ipc-idle-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  setenv("MURMURLINE_HOME", dir.c_str(), 1);
  murmurline::transcription::set_transcribe_impl(
      [](const murmurline::transcription::AudioInput&,
         bool) -> std::expected<std::string, std::string> {
        return std::string("stand-in transcript");
      });
  ipc::IpcOptions options;  // the application's server options
  options.port = 0;
  ipc::set_ipc_options(options);
  ipc::spawn_ipc_server(ipc::make_ipc_transcriber(), "0.9.2");
  if (auto r = ipc::start_ipc_server(); !r) {
    std::fprintf(stderr, "start failed: %s\n", r.error().c_str());
    return 1;
  }
  const std::uint16_t port = ipc::ipc_listening_port();
  std::printf(
      "server: connection cap %zu (0: the open-files bound, now %zu), read time limit %lld ms (0: "
      "none), request bound %lld ms (idle and dripping connections are closed after it)\n",
      options.server.max_connections, ipc::server::open_files_connection_bound(),
      static_cast<long long>(options.server.io_timeout.count()),
      static_cast<long long>(options.server.request_timeout.count()));

  report("no other connections", probes(port, count), count);

  const long rss_before = rss_kib();
  std::vector<int> idle;
  int refused = 0;
  for (int i = 0; i < connections; ++i)
    if (int fd = connect_to(port); fd >= 0)
      idle.push_back(fd);
    else if (++refused >= 5)
      break;  // the backlog is full: the server takes no more
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  report(fmt::format("{} idle connections", idle.size()).c_str(), probes(port, count), count);
  std::printf("process RSS with them: +%ld KiB (both ends of every connection)\n",
              rss_kib() - rss_before);

  // Dripping: each sends a request line, then one header line in turn, never the blank line.
  std::vector<int> drip;
  refused = 0;
  for (int i = 0; i < connections; ++i)
    if (int fd = connect_to(port); fd < 0) {
      if (++refused >= 5) break;
    } else {
      static constexpr char kLine[] = "POST /v1/transcribe HTTP/1.1\r\n";
      ::send(fd, kLine, sizeof kLine - 1, MSG_NOSIGNAL);
      drip.push_back(fd);
    }
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    if (drip.empty()) return;
    static constexpr char kHeader[] = "X-Drip: 1\r\n";
    std::size_t i = 0;
    while (!stop) {
      // About one line per connection every 2 s, far below the 8 KiB head limit within a run.
      ::send(drip[i % drip.size()], kHeader, sizeof kHeader - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      ++i;
      std::this_thread::sleep_for(
          std::chrono::microseconds(2000000 / std::max<std::size_t>(1, drip.size())));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  report(fmt::format("+ {} dripping connections", drip.size()).c_str(), probes(port, count), count);
  stop = true;
  dripper.join();

  for (int fd : idle) ::close(fd);
  for (int fd : drip) ::close(fd);
  ipc::stop_ipc_server();
  ipc::wait_ipc_server_drained(std::chrono::seconds(10));
  std::filesystem::remove_all(dir);
  return 0;
}
