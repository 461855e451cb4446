// Encode and decode throughput on the Qwen3 tokenizer.json (the largest file we read).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>

#include "tokenizer/tokenizer.hpp"

namespace {

using murmurline::tokenizer::Tokenizer;

// Loads the tokenizer on the first call and hands out the same object afterwards. Callers fetch it
// before their timing loop, so the load is not counted. A failed load aborts the process, as there
// is nothing left to measure.
const Tokenizer& qwen() {
  static const Tokenizer tok = [] {
    auto t = Tokenizer::from_file(std::string(MURMUR_FIXTURES_DIR) + "/qwen3/tokenizer.json");
    if (!t) {
      std::fprintf(stderr, "%s\n", t.error().c_str());
      std::abort();
    }
    return *t;
  }();
  return tok;
}

// About 1 MB of mixed prose, numbers, code and CJK, varied so the word cache does not see
// only repeats.
const std::string& corpus() {
  static const std::string text = [] {
    const char* words[] = {"the",       "transcription",
                           "model",     "Murmurline",
                           "dictation", "hello",
                           "world",     "it's",
                           "we'll",     "naïve",
                           "café",      "Grüße",
                           "你好",      "世界",
                           "テキスト",  "データ",
                           "for",       "(int",
                           "i",         "=",
                           "0;",        "++i)",
                           "{",         "}",
                           "\n",        "\t",
                           "  ",        "😀"};
    // The fixed seed and plain modulo draws give the same text on every run, which keeps results
    // comparable.
    std::mt19937 rng(7);
    std::string s;
    // The size is checked before each round, so the text ends slightly above 1,048,576 bytes.
    while (s.size() < (1u << 20)) {
      s += words[rng() % std::size(words)];
      s += ' ';
      if (rng() % 11 == 0) s += std::to_string(rng() % 100000) + ", ";
      // About one round in 97 adds a word with a random 32-bit number, which is unlikely to have
      // occurred before.
      if (rng() % 97 == 0) s += "word" + std::to_string(rng()) + ' ';
    }
    return s;
  }();
  return text;
}

void BM_EncodeQwen3(benchmark::State& state) {
  const auto& tok = qwen();
  const auto& text = corpus();
  for (auto _ : state) benchmark::DoNotOptimize(tok.encode(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EncodeQwen3)->Unit(benchmark::kMillisecond);

void BM_DecodeQwen3(benchmark::State& state) {
  const auto& tok = qwen();
  const auto ids = tok.encode(corpus());
  for (auto _ : state) benchmark::DoNotOptimize(tok.decode(ids));
  // Counts the bytes of the original text, not the ids, so decode and encode rates share one unit.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * corpus().size()));
}
BENCHMARK(BM_DecodeQwen3)->Unit(benchmark::kMillisecond);

// Reads the file afresh each time instead of using qwen(); destroying the loaded tokenizer is
// timed too.
void BM_LoadQwen3(benchmark::State& state) {
  for (auto _ : state) {
    auto t = Tokenizer::from_file(std::string(MURMUR_FIXTURES_DIR) + "/qwen3/tokenizer.json");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_LoadQwen3)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
