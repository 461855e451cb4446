// Grammar correction overhead beyond ONNX Runtime, and the paste keystroke path.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "commands/output.hpp"
#include "models/catalogue.hpp"
#include "onnx/session.hpp"
#include "tokenizer/tokenizer.hpp"
#include "transform/t5_grammar.hpp"

namespace fs = std::filesystem;
namespace t5 = murmurline::transform::t5_grammar;
using murmurline::onnx::Session;
using murmurline::onnx::Tensor;

namespace {

// 100 characters of the stand-in's vocabulary.
const std::string kText =
    "she go to the store yesterday and buy some apples i has a cat and a dog at home we was "
    "happy!!";

// Builds a private home with the model files laid out as a Hugging Face cache, then points the
// environment at it. The library may call a benchmark function several times while choosing an
// iteration count, so the flag keeps later calls from deleting files already in use.
void setup_home() {
  static bool done = false;
  if (done) return;
  done = true;
  fs::path home = fs::temp_directory_path() / "murmurline-bench-transform";
  // Clears what an earlier run left behind; copy_file below throws if its target already exists.
  fs::remove_all(home);
  const auto* entry = murmurline::models::lookup_model_descriptor("t5-mini-grammar");
  fs::path snap = home / ".cache/huggingface/hub" /
                  murmurline::models::hf_repo_dir_name(entry->repo_id) / "snapshots/main";
  fs::create_directories(snap);
  for (const char* f :
       {"encoder_model_quantized.onnx", "init_decoder_model_quantized.onnx", "tokenizer.json"})
    fs::copy_file(fs::path(BENCH_T5_DIR) / f, snap / f);
  setenv("HOME", home.c_str(), 1);
  setenv("MURMURLINE_HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  // A runtime library chosen by the caller wins; the built-in path is only the fallback.
  if (!std::getenv("ORT_DYLIB_PATH")) setenv("ORT_DYLIB_PATH", BENCH_ORT, 1);
}

void BM_Correct100Chars(benchmark::State& state) {
  setup_home();
  // Loading happens here, after the environment is set and before the loop, so the loop times
  // corrections only.
  if (auto ok = t5::preload_transform_blocking(); !ok)
    return state.SkipWithError(ok.error().c_str());
  for (auto _ : state) {
    auto r = t5::t5_grammar_correct(kText.substr(0, 100));
    if (!r) return state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Correct100Chars)->Unit(benchmark::kMillisecond);

// The same encoder run and decoder runs with tensors built once: what ONNX Runtime costs.
void BM_SessionRunsOnly(benchmark::State& state) {
  setup_home();
  auto tok = murmurline::tokenizer::Tokenizer::from_file(fs::path(BENCH_T5_DIR) / "tokenizer.json");
  auto enc = Session::from_file(fs::path(BENCH_T5_DIR) / "encoder_model_quantized.onnx");
  auto dec = Session::from_file(fs::path(BENCH_T5_DIR) / "init_decoder_model_quantized.onnx");
  if (!tok || !enc || !dec) return state.SkipWithError("load failed");
  auto ids32 = tok->encode(kText.substr(0, 100), true);
  // The ids are widened to the 64-bit integers the tensors take. The mask is all ones because a
  // single sentence needs no padding.
  std::vector<std::int64_t> ids(ids32.begin(), ids32.end()), mask(ids.size(), 1);
  const auto n = static_cast<std::int64_t>(ids.size());
  auto in = Tensor::i64(ids, {1, n});
  auto m = Tensor::i64(mask, {1, n});
  // One untimed encoder run supplies the hidden states that every decoder run below reuses.
  auto hidden = enc->run({{"input_ids", &*in}, {"attention_mask", &*m}}, {});
  auto h = hidden->at(0).to_f32();
  auto hs = Tensor::f32(*h, hidden->at(0).shape());
  std::vector<Tensor> prefixes;
  std::vector<std::int64_t> seq{0};
  // Builds one decoder input per token, each one longer than the last. With ids a, b, c the
  // prefixes are [0], [0, a] and [0, a, b]; the last id is never fed in, because the push comes
  // before the append.
  for (std::int64_t i = 0; i < n; ++i) {
    prefixes.push_back(*Tensor::i64(seq, {1, static_cast<std::int64_t>(seq.size())}));
    seq.push_back(ids[static_cast<std::size_t>(i)]);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(enc->run({{"input_ids", &*in}, {"attention_mask", &*m}}, {}));
    // Each run gets its whole prefix again, with no cached state passed in. For n tokens that is n
    // runs over n(n+1)/2 positions, for example 465 when n is 30.
    for (auto& p : prefixes)
      benchmark::DoNotOptimize(dec->run(
          {{"input_ids", &p}, {"encoder_attention_mask", &*m}, {"encoder_hidden_states", &*hs}},
          {}));
  }
}
BENCHMARK(BM_SessionRunsOnly)->Unit(benchmark::kMillisecond);

// X11 road from the call to the last key event sent (needs DISPLAY; the 100 ms wait excluded).
void BM_PasteKeystroke(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) return state.SkipWithError("no DISPLAY");
  for (auto _ : state) {
    // This sends a real paste keystroke on the current display, so whatever has the focus may
    // receive it.
    auto r = murmurline::commands::output::paste_keystroke_blocking();
    if (!r) return state.SkipWithError(r.error().c_str());
  }
}
// The fixed count limits a run to 20 keystrokes, where the library would otherwise choose the
// number itself.
BENCHMARK(BM_PasteKeystroke)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
