// Tokenizer::from_file on one tokenizer.json, `reps` times in one process: prints the median
// milliseconds, then the first call's. load_vs_peer.sh runs it beside the peer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tokenizer/tokenizer.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s tokenizer.json reps\n", argv[0]);
    return 2;
  }
  const int reps = std::max(1, std::atoi(argv[2]));
  std::vector<double> ms;
  for (int i = 0; i < reps; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto tok = murmurline::tokenizer::Tokenizer::from_file(argv[1]);
    const auto t1 = std::chrono::steady_clock::now();
    if (!tok) {
      std::fprintf(stderr, "%s\n", tok.error().c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  const double first = ms.front();
  std::sort(ms.begin(), ms.end());
  std::printf("%.1f %.1f\n", ms[ms.size() / 2], first);
  return 0;
}
