// Tokenizer::from_file on one tokenizer.json, `reps` times in one process: prints the median
// milliseconds, then the first call's, then the first call's processor time (all threads, so a
// busy machine's waits for a processor are left out). load_vs_peer.sh runs it beside the peer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "tokenizer/tokenizer.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s tokenizer.json reps\n", argv[0]);
    return 2;
  }
  const int reps = std::max(1, std::atoi(argv[2]));
  const auto cpu_ms = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
  };
  std::vector<double> ms;
  double first_cpu = 0;
  for (int i = 0; i < reps; ++i) {
    const double c0 = cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    auto tok = murmurline::tokenizer::Tokenizer::from_file(argv[1]);
    const auto t1 = std::chrono::steady_clock::now();
    if (!tok) {
      std::fprintf(stderr, "%s\n", tok.error().c_str());
      return 1;
    }
    if (i == 0) first_cpu = cpu_ms() - c0;
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  const double first = ms.front();
  std::sort(ms.begin(), ms.end());
  std::printf("%.1f %.1f %.1f\n", ms[ms.size() / 2], first, first_cpu);
  return 0;
}
