// The real program with its usage-statistics client pointed at a local stand-in of the
// analytics service (MURMUR_TEST_TELEMETRY_URL, an http://127.0.0.1 address). The client
// is set once per process, so the program's own start-up keeps this one; everything else
// is the program as shipped.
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
    murmurline::telemetry::init_telemetry_client(std::move(config));
  }
  murmurline::run(std::vector<std::string>(argv, argv + argc));
}
