// One process, one call: read_wav_mono_16k of the WAV file given, the way the file command
// and the IPC path meet it (nothing warmed up). Prints the call's time in milliseconds and the
// number of 16 kHz samples; wav_read_vs_sox.py runs it beside sox.
#include <chrono>
#include <cstdio>

#include "audio/samples.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s file.wav\n", argv[0]);
    return 2;
  }
  const murmurline::transcription::AudioInput input = murmurline::transcription::WavFile{argv[1]};
  const auto t0 = std::chrono::steady_clock::now();
  auto r = murmurline::audio::samples::read_wav_mono_16k(input);
  const auto t1 = std::chrono::steady_clock::now();
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().display().c_str());
    return 1;
  }
  std::printf("%.3f %zu\n", std::chrono::duration<double, std::milli>(t1 - t0).count(), r->size());
  return 0;
}
