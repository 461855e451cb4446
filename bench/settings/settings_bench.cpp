// Cached settings read (every transcription and recording start does one) and a full save
// (serialise + atomic write with fsync), plus the pieces of a save.
#include <benchmark/benchmark.h>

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

void BM_SerialiseJson(benchmark::State& state) {
  auto s = typical();
  for (auto _ : state) benchmark::DoNotOptimize(st::serialize_app_settings(s));
}
BENCHMARK(BM_SerialiseJson);

}  // namespace

BENCHMARK_MAIN();
