// Dispatcher overhead: name lookup, argument decoding and the reply, for a synchronous
// command whose handler does nothing, and the miss of an unknown name. Target: under 5 µs.
#include <benchmark/benchmark.h>

#include "app/registry.hpp"

namespace {
void BM_DispatchSyncWithOneArgument(benchmark::State& state) {
  const nlohmann::json args = {{"enabled", true}};
  murmurline::app::Call call{"set_dictation_key_remap", &args, false, nullptr, "main"};
  for (auto _ : state) {
    bool ok = false;
    murmurline::app::dispatch(call, [&](murmurline::app::OrderedReply r) { ok = r.has_value(); });
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_DispatchSyncWithOneArgument);

void BM_DispatchArgumentError(benchmark::State& state) {
  const nlohmann::json args = nlohmann::json::object();
  murmurline::app::Call call{"set_dictation_key_remap", &args, false, nullptr, "main"};
  for (auto _ : state) {
    std::size_t n = 0;
    murmurline::app::dispatch(call, [&](murmurline::app::OrderedReply r) { n = r.error().size(); });
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_DispatchArgumentError);

void BM_LookupUnknownName(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(murmurline::app::find_command("not_a_command_at_all"));
}
BENCHMARK(BM_LookupUnknownName);

void BM_LookupLastName(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(murmurline::app::find_command("fetch_release_archive"));
}
BENCHMARK(BM_LookupLastName);
}  // namespace

BENCHMARK_MAIN();
