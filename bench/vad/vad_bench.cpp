// Voice-activity cost per chunk, and the open-mic latency from the end of speech to
// `open-mic-chunk-ready` on a file-backed ALSA microphone with the built-in model.
// Runs in a private HOME whose .asoundrc defines the device; nothing of the user's is read.
// ORT_DYLIB_PATH must point at ONNX Runtime.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "audio/recorder.hpp"
#include "audio/samples.hpp"
#include "bench_support.hpp"
#include "core/events.hpp"
#include "vad/open_mic.hpp"
#include "vad/vad_model.hpp"

namespace {
namespace fs = std::filesystem;
namespace rec = murmurline::audio::recorder;
using Clock = std::chrono::steady_clock;
fs::path g_dir;

std::vector<float> jfk() {
  auto buf = murmurline::audio::samples::read_wav_mono_16k(
      murmurline::transcription::WavFile{fs::path(MURMUR_FIXTURES_DIR) / "jfk.wav"});
  return buf ? buf->to_vector() : std::vector<float>{};
}

// One levelled 256-sample chunk through the model, as the monitor runs it.
void BM_VadChunk256(benchmark::State& state) {
  static const auto audio = jfk();
  auto session = murmurline::vad::create_vad_session();
  if (!session || audio.size() < 256 * 100) return state.SkipWithError("no session or audio");
  std::size_t pos = 0;
  for (auto _ : state) {
    auto chunk = murmurline::vad::open_mic::level_for_model(std::span(audio).subspan(pos, 256));
    benchmark::DoNotOptimize(murmurline::vad::vad_infer_chunk(*session, chunk));
    pos = (pos + 256 + 256 <= audio.size()) ? pos + 256 : 0;
  }
}
BENCHMARK(BM_VadChunk256)->Unit(benchmark::kMicrosecond);

class TimedEmitter : public murmurline::core::events::Emitter {
 public:
  void emit(const std::string& name, const nlohmann::json&) override {
    if (name == murmurline::vad::open_mic::kChunkReady)
      ready.store(Clock::now().time_since_epoch().count());
  }
  std::atomic<Clock::rep> ready{0};
};

// Time from the monitor's first silent chunk after speech to `open-mic-chunk-ready`, less the
// silence time-out (1000 ms): the cost the design adds beyond the time-out itself.
void BM_EndOfSpeechToChunkReady(benchmark::State& state) {
  constexpr std::uint64_t kTimeout = 1000;
  auto emitter = std::make_shared<TimedEmitter>();
  murmurline::core::events::set_emitter(emitter);
  for (auto _ : state) {
    rec::RecorderState recorder;
    emitter->ready.store(0);
    if (!murmurline::vad::open_mic::start_audio_recording_with_vad(recorder, 0.5f, kTimeout))
      return state.SkipWithError("start failed");
    Clock::time_point last_silence{};
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (emitter->ready.load() == 0 && Clock::now() < deadline) {
      {
        std::lock_guard lock(recorder.inner()->mutex);
        if (recorder.inner()->recorder.silence_started)
          last_silence = *recorder.inner()->recorder.silence_started;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto ready = Clock::time_point(Clock::duration(emitter->ready.load()));
    (void)murmurline::audio::recorder::reset_recording_state(recorder);
    if (ready.time_since_epoch().count() == 0) return state.SkipWithError("no utterance");
    const double extra_ms =
        std::chrono::duration<double, std::milli>(ready - last_silence).count() - kTimeout;
    state.SetIterationTime(extra_ms / 1000.0);
  }
  murmurline::core::events::set_emitter(nullptr);
}
BENCHMARK(BM_EndOfSpeechToChunkReady)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // Each session opens the device afresh: 3 s of speech, then silence.
  auto speech = jfk();
  speech.resize(16000 * 3);
  speech.resize(speech.size() + 16000 * 4, 0.0f);
  return murmurline::bench::run_with_file_microphone(argc, argv, speech, g_dir);
}
