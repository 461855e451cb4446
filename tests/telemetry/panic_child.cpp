// A program that panics on purpose, for the panic location tests. It sends its telemetry to
// the address given and panics in the way given; each way marks its panic site's line with
// a "panic site:" comment that the test looks up.
//   panic_child <telemetry base URL> throw|library|thread|fatal
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "murmur_shell/shell.hpp"
#include "telemetry/client.hpp"
#include "telemetry/panic_site.hpp"

namespace {

[[gnu::noinline]] void throw_here(const std::string& what) {
  throw std::runtime_error(what);  // panic site: throw
}

[[gnu::noinline]] int element(const std::vector<int>& v, std::size_t i) {
  return v.at(i);  // panic site: library
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  murmurline::telemetry::TelemetryConfig config;
  config.base_url = argv[1];
  config.app_key = "A-US-1234567890";
  if (!murmurline::telemetry::init_telemetry_client(config)) return 3;
  murmurline::telemetry::install_panic_reporter();
  murmur::shell::install_terminate_handler();

  const std::string mode = argv[2];
  if (mode == "throw") throw_here("deliberate");
  if (mode == "library") return element({1, 2, 3}, mode.size());  // one past the end
  if (mode == "thread") {
    std::thread t([] {
      throw std::logic_error("deliberate, on a thread");  // panic site: thread
    });
    t.join();
  }
  if (mode == "fatal") murmur::shell::fatal("deliberate fatal error");  // panic site: fatal
  return 4;
}
