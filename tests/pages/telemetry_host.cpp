// The real program with its usage-statistics client pointed at a local stand-in of the
// analytics service (MURMUR_TEST_TELEMETRY_URL, an http://127.0.0.1 address) with a test key. The
// client is set once per process, so the program's own start-up keeps this one; everything else is
// the program as shipped.
#include <cstdlib>
#include <string>
#include <vector>

#include "telemetry/client.hpp"

namespace murmurline {
[[noreturn]] void run(std::vector<std::string> argv);
}

int main(int argc, char** argv) {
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
