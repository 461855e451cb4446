// Cached settings read (every transcription and recording start does one) and a full save
// (serialise + atomic write with fsync), plus the pieces of a save.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "settings/json_form.hpp"
#include "settings/settings.hpp"

namespace st = murmurline::settings;

namespace {

// A private config folder, so the user's settings are never touched.
struct ConfigDir {
  std::filesystem::path dir;
  ConfigDir() {
    char tmpl[] = "/tmp/murmurline-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  }
  ~ConfigDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

ConfigDir& config() {
  static ConfigDir c;
  return c;
}

st::AppSettings typical() {
  auto s = st::default_settings();
  s.hotkey_aliases = {{"ctrl", "Strg"}, {"shift", "Umschalt"}};
  s.output_to = {"paste_at_cursor", "copy_to_clipboard"};
  s.hosted_api_key = "sk-0123456789abcdef0123456789abcdef";
  return s;
}

void BM_CachedRead(benchmark::State& state) {
  config();
  (void)st::persist_settings(typical());
  for (auto _ : state) benchmark::DoNotOptimize(st::load_settings_cached());
}
BENCHMARK(BM_CachedRead)->ThreadRange(1, 4);

void BM_FullSave(benchmark::State& state) {
  config();
  auto s = typical();
  for (auto _ : state) {
    auto r = st::persist_settings(s);
    if (!r) state.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_FullSave)->Unit(benchmark::kMicrosecond);

void BM_SerialiseYaml(benchmark::State& state) {
  auto s = typical();
  for (auto _ : state) benchmark::DoNotOptimize(st::settings_yaml_text(s));
}
BENCHMARK(BM_SerialiseYaml);

void BM_ParseYaml(benchmark::State& state) {
  auto text = st::settings_yaml_text(typical());
  for (auto _ : state) benchmark::DoNotOptimize(st::parse_settings_yaml(text));
}
BENCHMARK(BM_ParseYaml)->Unit(benchmark::kMicrosecond);

// Files from the fault runs: flow collections nested 200 000 deep (400 KB), given to a known
// key (fails at once) and to an unrecognised one (skipped whole). Goal: well under the
// second that start-up may spend on them; the counter is the share of that second.
void deep_parse(benchmark::State& state, const std::string& text) {
  std::chrono::duration<double> spent{};
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(st::parse_settings_yaml(text));
    spent += std::chrono::steady_clock::now() - start;
  }
  state.counters["share_of_1s_goal"] = spent.count() / static_cast<double>(state.iterations());
}
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
void BM_ParseDeepKnownKey(benchmark::State& state) {
  deep_parse(state, "theme: " + nested(200000) + "\n");
}
BENCHMARK(BM_ParseDeepKnownKey)->Unit(benchmark::kMillisecond);
void BM_ParseDeepUnknownKey(benchmark::State& state) {
  deep_parse(state, "extra: " + nested(200000) + "\ntheme: light\n");
}
BENCHMARK(BM_ParseDeepUnknownKey)->Unit(benchmark::kMillisecond);

void BM_SerialiseJson(benchmark::State& state) {
  auto s = typical();
  for (auto _ : state) benchmark::DoNotOptimize(st::serialize_app_settings(s));
}
BENCHMARK(BM_SerialiseJson);

}  // namespace

BENCHMARK_MAIN();
