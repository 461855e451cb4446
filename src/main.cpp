// Process entry: point PulseAudio clients at the WSLg audio bridge when it exists, then
// start the application.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace murmurline {
[[noreturn]] void run(std::vector<std::string> argv);
}

int main(int argc, char** argv) {
  constexpr const char* kWslgPulse = "/mnt/wslg/PulseServer";
  struct stat st {};
  if (::stat(kWslgPulse, &st) == 0) {
    ::setenv("PULSE_SERVER", kWslgPulse, 1);
    std::printf("WSLg detected - PulseAudio configured for %s\n", kWslgPulse);
    std::fflush(stdout);
  }
  murmurline::run(std::vector<std::string>(argv, argv + argc));
}
