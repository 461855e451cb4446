// Dispatch overhead of transcribe_source around an engine that answers at once, and the
// Chinese script conversion of 10 kB of text.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "audio/wav.hpp"
#include "transcription/settings_access.hpp"
#include "transcription_dispatch/dispatch.hpp"
#include "transcription_dispatch/engines.hpp"
#include "transcription_dispatch/text_filters.hpp"

namespace tr = murmurline::transcription;

namespace {
std::vector<float> five_seconds() {
  // 5 s at 16,000 samples per second is 80,000 samples. The remainder runs from 0 to 199, so
  // values stay between -0.15 and 0.1485; for i = 1 it is 119, giving 0.0285.
  std::vector<float> v(5 * 16000);
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = 0.3f * static_cast<float>((i * 7919) % 200) / 200.0f - 0.15f;
  return v;
}

// Replaces process-wide state: settings come from memory, and the factory returns the same
// fixed-answer engine whatever model is asked for. It has to run before transcribe_source, so both
// dispatch benchmarks call it first.
void setup_standin() {
  tr::install_transcription();
  murmurline::settings::AppSettings s;
  s.model = "whisper-bench";
  tr::set_settings_access(tr::memory_settings_access(s));
  tr::set_engine_factory([](const std::string&, const murmurline::settings::AppSettings&) {
    return tr::make_function_engine(
        {.transcribe = [](std::vector<float> s,
                          const tr::TranscribeOptions&) -> tr::TranscribeResult {
          // Marks the samples as used, so the compiler cannot drop the work of delivering them.
          benchmark::DoNotOptimize(s.data());
          return std::string("the quick brown fox jumps over the lazy dog");
        }});
  });
}

void BM_DispatchSamples5s(benchmark::State& state) {
  setup_standin();
  const tr::AudioInput input = tr::Samples{five_seconds(), 16000};
  for (auto _ : state) benchmark::DoNotOptimize(tr::transcribe_source(input, true));
}
BENCHMARK(BM_DispatchSamples5s)->Unit(benchmark::kMicrosecond);

void BM_DispatchWavFile5s(benchmark::State& state) {
  setup_standin();
  const auto path = std::filesystem::temp_directory_path() / "murmurline-bench-5s.wav";
  auto bytes = murmurline::audio::wav::encode_wav_f32(five_seconds()).value();
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the first iteration.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  const tr::AudioInput input = tr::WavFile{path};
  for (auto _ : state) benchmark::DoNotOptimize(tr::transcribe_source(input, false));
  // The input names the file by path, so it may be deleted only after the last iteration.
  std::filesystem::remove(path);
}
BENCHMARK(BM_DispatchWavFile5s)->Unit(benchmark::kMicrosecond);

void BM_ChineseConversion10kB(benchmark::State& state) {
  // The sentence is 24 characters of 3 bytes each, 72 bytes in all; the loop stops after 143
  // copies, at 10,296 bytes.
  std::string text;
  while (text.size() < 10 * 1024) text += "这是一个简单的测试句子，我们用它来测量转换速度。";
  (void)tr::opencc_convert("中", "s2t");  // opening the dictionaries is not measured
  for (auto _ : state) benchmark::DoNotOptimize(tr::convert_chinese_script(text, "traditional"));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ChineseConversion10kB)->Unit(benchmark::kMicrosecond);
}  // namespace

BENCHMARK_MAIN();
