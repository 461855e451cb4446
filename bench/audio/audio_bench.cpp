// WAV reading and resampling, and recorder latencies on a file-backed ALSA device.
// Runs in a private HOME whose .asoundrc defines the device; nothing of the user's is read.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "audio/recorder.hpp"
#include "audio/samples.hpp"
#include "audio/wav_writer.hpp"
#include "bench_support.hpp"
#include "murmur_audio/capture.hpp"
#include "transcription/transcribe.hpp"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// Shared by the WAV fixture and `main`, which hands it to the runner; the benchmarks read it only
// once they run, not while they are being registered.
fs::path g_dir;

// Writes the low byte first, as WAV data needs, whatever the host's byte order: 0x1234 with
// `bytes` = 2 goes out as 34 12.
void put(std::ofstream& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
}

fs::path make_wav_48k_stereo(double seconds) {
  auto p = g_dir / "long.wav";
  const std::uint32_t frames = static_cast<std::uint32_t>(48000 * seconds);
  // Two channels of 2 bytes make 4 bytes a frame: 60 s is 2,880,000 frames and 11,520,000 bytes.
  // The 32-bit product wraps beyond about 22,369 s.
  const std::uint32_t data = frames * 4;
  std::ofstream out(p, std::ios::binary);
  const auto header = murmurline::audio::wav::pcm16_header(2, 48000, data);
  out.write(reinterpret_cast<const char*>(header.data()), header.size());
  for (std::uint32_t i = 0; i < frames; ++i) {
    auto s = static_cast<std::int16_t>(12000 * std::sin(0.05 * i));
    put(out, static_cast<std::uint16_t>(s), 2);
    put(out, static_cast<std::uint16_t>(-s), 2);
  }
  return p;
}

void BM_ReadWav60s48kStereo(benchmark::State& state) {
  // Built on the first call and kept, because the library may call this function several times
  // while it settles the iteration count; writing the file stays outside the timed loop.
  static const fs::path wav = make_wav_48k_stereo(60.0);
  murmurline::transcription::AudioInput input = murmurline::transcription::WavFile{wav};
  for (auto _ : state) {
    auto buf = murmurline::audio::samples::read_wav_mono_16k(input);
    // 60 s at 16 kHz is 960,000 samples, so a wrong resampling length fails the run too.
    if (!buf || buf->size() != 960000) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_ReadWav60s48kStereo)->Unit(benchmark::kMillisecond);

void BM_CaptureStartToFirstChunk(benchmark::State& state) {
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto session = murmur_audio::capture::start_capture({std::string("benchmic"), 1024});
    if (!session) {
      state.SkipWithError(session.error().display().c_str());
      return;
    }
    auto first = session->chunks.recv();
    auto t1 = Clock::now();
    if (!first || !*first) state.SkipWithError("no chunk");
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    // Comes after the time is set, so closing the device is not counted, and each pass opens it
    // anew.
    murmur_audio::capture::stop_capture(session->handle);
  }
}
BENCHMARK(BM_CaptureStartToFirstChunk)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

void BM_RecorderStopToSamples(benchmark::State& state) {
  using namespace murmurline::audio::recorder;
  Clock::time_point got;
  // Stands in for the engine: it notes when the samples arrive and returns at once, so no
  // transcription enters the figure.
  murmurline::transcription::set_transcribe_impl([&](const auto&, bool) {
    got = Clock::now();
    return std::expected<std::string, std::string>("ok");
  });
  RecorderState rec;
  for (auto _ : state) {
    if (!start_audio_recording(rec)) {
      state.SkipWithError("start failed");
      return;
    }
    for (;;) {  // about half a second of audio first
      {
        // The inner scope drops the lock before the sleep, leaving the mutex free between polls.
        std::lock_guard lock(rec.inner()->mutex);
        if (rec.inner()->recorder.samples.size() >= 8000) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto t0 = Clock::now();
    auto text = stop_audio_recording_and_transcribe(rec);
    if (!text) state.SkipWithError(text.error().c_str());
    // Ends at the stub's entry, not at the return of the stop call, whose remaining work is left
    // out.
    state.SetIterationTime(std::chrono::duration<double>(got - t0).count());
  }
  murmurline::transcription::set_transcribe_impl(nullptr);
}
BENCHMARK(BM_RecorderStopToSamples)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
  // A raw float stream for the device, long enough for every iteration.
  std::vector<float> mic(16000 * 60);
  for (std::size_t i = 0; i < mic.size(); ++i)
    mic[i] = static_cast<float>(0.3 * std::sin(0.07 * static_cast<double>(i)));
  return murmurline::bench::run_with_file_microphone(argc, argv, mic, g_dir);
}
