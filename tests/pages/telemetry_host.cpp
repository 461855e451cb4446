// The real program with its usage-statistics client pointed at a local stand-in of the
// analytics service (MURMUR_TEST_TELEMETRY_URL, an http://127.0.0.1 address) with a test key. The
// client is set once per process, so the program's own start-up keeps this one; everything else is
// the program as shipped.
//
// With MURMUR_TEST_TELEMETRY_REPORT=<file>, each time a test writes to the named pipe
// <file>.ask (made by the test) this waits until every flush begun so far has ended, then writes
// "<requests begun> <events still queued>" to <file> (whole, by rename): what a test checks that
// nothing more is on its way, instead of waiting a while. (A signal would do, but the web
// engine's libraries take SIGUSR1 and reset the main thread's mask.)
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/client.hpp"

namespace murmurline {
[[noreturn]] void run(std::vector<std::string> argv);
}

namespace {

void report_on_request(std::string path) {
  std::thread([path = std::move(path)] {
    const std::string ask = path + ".ask";
    for (;;) {
      // Blocks until the test opens the pipe to write, then reads until it closes it.
      int fd = ::open(ask.c_str(), O_RDONLY);
      if (fd < 0) return;
      char buf[64];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ::close(fd);
      auto client = murmurline::telemetry::telemetry_client();
      if (!client) continue;
      client->wait_for_flushes();
      const std::string part = path + ".part";
      {
        std::ofstream out(part, std::ios::trunc);
        out << client->requests_started() << ' ' << client->queued() << '\n';
      }
      std::error_code ec;
      std::filesystem::rename(part, path, ec);
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* report = std::getenv("MURMUR_TEST_TELEMETRY_REPORT"); report && *report)
    report_on_request(report);
  if (const char* url = std::getenv("MURMUR_TEST_TELEMETRY_URL"); url && *url) {
    auto config = murmurline::telemetry::default_telemetry_config("0.0.0", "Linux", "test");
    config.base_url = url;
    // A build carries no analytics key by default; the stand-in takes any.
    if (!murmurline::telemetry::telemetry_endpoint_configured(config.base_url, config.app_key))
      config.app_key = "A-TEST-1";
    murmurline::telemetry::init_telemetry_client(std::move(config));
  }
  murmurline::run(std::vector<std::string>(argv, argv + argc));
}
