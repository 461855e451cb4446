// The engine's own share of one dictation in the stop-to-paste benchmark (stop_to_paste.sh):
// the Parakeet TDT stand-in that the end-to-end test installs, run on the same recording the
// app receives there (the first seconds of jfk.wav plus the silence before the stopping press),
// loaded the way the app loads it. Run with ORT_DYLIB_PATH and MURMUR_FIXTURES_DIR set.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "audio/samples.hpp"
#include "audio/wav.hpp"
#include "transcription/parakeet/tdt.hpp"

namespace {
namespace pk = murmurline::transcription::parakeet;

std::vector<float> recording(double audio_seconds, double silence_seconds) {
  const char* fixtures = std::getenv("MURMUR_FIXTURES_DIR");
  auto wav = murmurline::audio::wav::read_wav_file(
      std::string(fixtures ? fixtures : ".") + "/jfk.wav", true);
  if (!wav || wav->spec.sample_rate != 16000) {
    std::fputs("engine_share_bench: jfk.wav (16 kHz) not found under MURMUR_FIXTURES_DIR\n",
               stderr);
    std::abort();
  }
  auto n = static_cast<std::size_t>(audio_seconds * 16000);
  std::vector<float> x(wav->samples.begin(), wav->samples.begin() + static_cast<std::ptrdiff_t>(n));
  x.resize(n + static_cast<std::size_t>(silence_seconds * 16000), 0.0f);
  return x;
}

// Model load happens at preload in the app, so it stays outside the timed loop; the peak
// normalisation is the dispatcher's (ours) and is left out as well.
void BM_StandInEngineOneDictation(benchmark::State& state) {
  auto model =
      pk::ParakeetTdtModel::from_pretrained(std::string(MURMUR_TEST_MODELS) + "/tdt_words");
  if (!model) {
    state.SkipWithError(pk::fmt_parakeet_error(model.error()).c_str());
    return;
  }
  const auto x = murmurline::audio::samples::normalize_peak(recording(2.5, 0.5));
  std::string text;
  for (auto _ : state) {
    auto r = pk::parakeet_tdt_transcribe(*model, x, 16000);
    if (!r) {
      state.SkipWithError(pk::fmt_parakeet_error(r.error()).c_str());
      return;
    }
    text = r->text;
  }
  state.SetLabel(text);
}
BENCHMARK(BM_StandInEngineOneDictation)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
BENCHMARK_MAIN();
