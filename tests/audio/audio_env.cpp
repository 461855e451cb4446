#include "audio_env.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace murmurline::testing::audio {
namespace fs = std::filesystem;
namespace {
// Members are destroyed in reverse order, so the PATH guard goes before the folder that PATH
// names.
struct State {
  TempHome home;
  TempDir bin;
  std::unique_ptr<EnvGuard> path;
};
State& state() {
  static State s;  // removed (folders, environment) at exit
  return s;
}
}  // namespace

void install_audio_home() {
  static bool done = false;
  if (done) return;
  done = true;
  auto& s = state();
  // The pointer from getenv is copied into the new string before the guard changes PATH, which
  // could invalidate it.
  const char* old_path = std::getenv("PATH");
  s.path = std::make_unique<EnvGuard>(
      "PATH", s.bin.path().string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));
  // The `file` plugin must be the top of the stack: below a `plug` it returns periods out
  // of order. It takes its format from what the layers under it allow.
  write_text(s.home.home() / ".asoundrc", R"(
pcm.testmic {
  type file
  slave.pcm "null"
  file "/dev/null"
  infile { @func getenv vars [ MURMUR_TEST_MIC ] default "/dev/null" }
  format "raw"
  hint { show on description "Murmurline test microphone" }
}
pcm.!default {
  type file
  slave.pcm "null"
  file "/dev/null"
  infile { @func getenv vars [ MURMUR_TEST_MIC ] default "/dev/null" }
  format "raw"
}
pcm.testmic48 {
  type file
  slave.pcm { type plug slave { pcm "null" rate 48000 } }
  file "/dev/null"
  infile { @func getenv vars [ MURMUR_TEST_MIC48 ] default "/dev/null" }
  format "raw"
  hint { show on description "Murmurline 48 kHz test microphone" }
}
pcm.testlin {
  type file
  slave.pcm { type linear slave { pcm "null" format S16_LE } }
  file "/dev/null"
  infile { @func getenv vars [ MURMUR_TEST_LIN ] default "/dev/null" }
  format "raw"
  hint { show on description "Murmurline integer-only test microphone" }
}
)");
}

const fs::path& audio_home() { return state().home.home(); }
const fs::path& bin_dir() { return state().bin.path(); }

void write_script(const std::string& name, const std::string& body) {
  auto p = bin_dir() / name;
  // The mode is set after writing, since a PATH lookup does not run a file without execute
  // permission.
  write_text(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
}
void remove_script(const std::string& name) {
  // With an error code a missing script is no failure, so fixtures can remove tools without
  // checking for them.
  std::error_code ec;
  fs::remove(bin_dir() / name, ec);
}

std::vector<std::int16_t> to_s16(const std::vector<float>& samples) {
  std::vector<std::int16_t> out;
  for (float x : samples) {
    // 0.5 becomes 16384 and -1.0 becomes -32768, while 1.0 gives 32768 and is clamped to 32767.
    // Clamping precedes the cast because converting an out-of-range double is undefined.
    double v = std::round(static_cast<double>(x) * 32768.0);
    v = std::fmin(32767.0, std::fmax(-32768.0, v));
    out.push_back(static_cast<std::int16_t>(v));
  }
  return out;
}

void write_raw_s16(const fs::path& p, const std::vector<float>& samples) {
  auto s16 = to_s16(samples);
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(s16.data()),
            static_cast<std::streamsize>(s16.size() * 2));
}

void write_raw_f32(const fs::path& p, const std::vector<float>& samples) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * 4));
}

std::vector<float> tone(std::size_t n, double rate) {
  std::vector<float> out(n);
  // The phase comes from the index, not a running sum, so rounding errors do not build up.
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / rate));
  return out;
}

}  // namespace murmurline::testing::audio
