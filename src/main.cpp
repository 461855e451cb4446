// Process entry: the command line's own commands first (they touch nothing of the desktop
// side), else point PulseAudio clients at the WSLg audio bridge when it exists and start the
// application.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli.hpp"

namespace murmurline {
[[noreturn]] void run(std::vector<std::string> argv);
}

int main(int argc, char** argv) {
  if (auto status = murmurline::cli::run_command_line(
          argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{}))
    return *status;
  constexpr const char* kWslgPulse = "/mnt/wslg/PulseServer";
  struct stat st {};
  if (::stat(kWslgPulse, &st) == 0) {
    ::setenv("PULSE_SERVER", kWslgPulse, 1);
    std::printf("WSLg detected - PulseAudio configured for %s\n", kWslgPulse);
    std::fflush(stdout);
  }
  murmurline::run(std::vector<std::string>(argv, argv + argc));
}
