// compute_tdt_features on the float32 samples of a file: prints the median milliseconds of
// `reps` calls (each on its own copy of the samples, the copy not timed), the number of
// frames, and the first call's milliseconds (its fresh pages included).
// frontend_vs_numpy.py runs it beside numpy.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "transcription/parakeet/features.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s samples.f32 reps\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
  std::vector<float> x(static_cast<std::size_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(x.data()),
          static_cast<std::streamsize>(x.size() * sizeof(float)));
  const int reps = std::atoi(argv[2]);
  std::vector<double> ms;
  std::size_t frames = 0;
  for (int i = 0; i < reps; ++i) {
    std::vector<float> copy = x;
    const auto t0 = std::chrono::steady_clock::now();
    auto f = murmurline::transcription::parakeet::compute_tdt_features(std::move(copy), {});
    const auto t1 = std::chrono::steady_clock::now();
    if (!f) return 1;
    frames = f->frames;
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  const double first = ms.front();
  std::sort(ms.begin(), ms.end());
  std::printf("%.4f %zu %.4f\n", ms[ms.size() / 2], frames, first);
  return 0;
}
