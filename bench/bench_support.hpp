#pragma once
// What several benchmarks share: a synthetic test signal and a microphone fed from a file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <span>
#include <vector>

namespace murmurline::bench {

// `n` samples of a chirp at 0.3 of full scale: speech-like work for the front ends.
inline std::vector<float> signal(std::size_t n) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = 0.3f * static_cast<float>(std::sin(i * 0.01 + 1e-6 * i * i));
  return x;
}

// Runs the benchmarks with HOME in a fresh temporary folder whose ALSA default device (and
// `benchmic`) plays `samples` (raw 32-bit float), then removes the folder. Outside WSL, so
// that the capture is ALSA's.
inline int run_with_file_microphone(int argc, char** argv, std::span<const float> samples,
                                    std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/murmur-bench-XXXXXX";
  dir = mkdtemp(tmpl);
  const fs::path mic = dir / "mic.f32";
  std::ofstream(mic, std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()),
             static_cast<std::streamsize>(samples.size_bytes()));
  std::ofstream(dir / ".asoundrc")
      << "pcm.benchmic { type file slave.pcm \"null\" file \"/dev/null\" infile \"" << mic.string()
      << "\" format \"raw\" hint { show on description \"bench\" } }\n"
         "pcm.!default { type file slave.pcm \"null\" file \"/dev/null\" infile \""
      << mic.string() << "\" format \"raw\" }\n";
  setenv("HOME", dir.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir / ".config").c_str(), 1);
  unsetenv("WSL_DISTRO_NAME");
  unsetenv("WSL_INTEROP");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

}  // namespace murmurline::bench
