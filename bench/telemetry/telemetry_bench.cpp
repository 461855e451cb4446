// Costs on the hot paths: tracking an event (gate with a warm settings cache, queueing), the
// request body, and the session cipher once the key is in memory.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "auth/storage.hpp"
#include "settings/settings.hpp"
#include "telemetry/client.hpp"
#include "telemetry/events.hpp"

namespace {
using namespace murmurline;

// Times enqueue alone on a client of its own, so neither the gate nor the shared client used below
// takes part.
void BM_EnqueueEvent(benchmark::State& state) {
  telemetry::TelemetryClient client(telemetry::TelemetryConfig{});
  nlohmann::json props{
      {"model", "parakeet-tdt-0.6b-v3"}, {"processing_ms", 812}, {"paste_at_cursor", true}};
  std::size_t n = 0;
  for (auto _ : state) {
    client.enqueue("transcription_completed", props);
    // Empties the queue after every 4096th event; otherwise it could grow with the iteration
    // count. The drain stays in the figure, spread over 4096 calls.
    if (++n % 4096 == 0) client.take_queue();
  }
}
BENCHMARK(BM_EnqueueEvent);

void BM_TrackEventThroughTheGate(benchmark::State& state) {
  // A private HOME so the settings cache warms from a default file.
  auto dir = std::filesystem::temp_directory_path() / "murmur-bench-telemetry";
  std::filesystem::create_directories(dir);
  // Both variables must be set before the first settings read below, or the cache would warm from
  // the user's own folder.
  setenv("HOME", dir.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir / ".config").c_str(), 1);
  // An opt-out inherited from the shell could make the gate turn events away, and the loop would
  // then time the refusal instead of the queueing.
  unsetenv("DO_NOT_TRACK");
  unsetenv("MURMURLINE_NO_TELEMETRY");
  (void)settings::load_settings_cached();
  telemetry::TelemetryConfig c;
  c.base_url = "http://127.0.0.1:9";  // never flushed here
  // A day-long interval keeps the client's periodic work out of the measured loop.
  c.loop_interval = std::chrono::hours(24);
  telemetry::init_telemetry_client(c);
  nlohmann::json props{{"model", "parakeet-tdt-0.6b-v3"}};
  std::size_t n = 0;
  for (auto _ : state) {
    telemetry::track_event("model_changed", props);
    if (++n % 4096 == 0) telemetry::telemetry_client()->take_queue();
  }
}
BENCHMARK(BM_TrackEventThroughTheGate);

// The event is built once, ahead of the loop, so only turning it into a request body is timed.
void BM_EventBody(benchmark::State& state) {
  telemetry::TelemetryEvent e{"2026-01-01T00:00:00.123+00:00",
                              "176722560000000007",
                              "settings_saved",
                              "en-US",
                              "Linux",
                              "Debian GNU/Linux 12",
                              "0.9.2",
                              "murmurline-native/0.9.2",
                              false,
                              nlohmann::json{{"language", "auto"},
                                             {"output_to", {"paste_at_cursor"}},
                                             {"remove_filler_words", true},
                                             {"transform_enabled", false}}};
  for (auto _ : state) benchmark::DoNotOptimize(telemetry::event_body(e));
}
BENCHMARK(BM_EventBody);

void BM_SessionEncryptDecrypt(benchmark::State& state) {
  auth::Key key{};
  auth::AuthSession s{std::string(900, 'j'),
                      "2030-01-01T00:00:00Z",
                      "user-1",
                      "sess-1",
                      "Nick",
                      "n@example.com",
                      std::nullopt,
                      "google",
                      std::vector<std::string>{"google"}};
  // Each iteration encrypts and then decrypts, so the figure is the cost of the pair. The
  // session's first field is 900 characters long, so the cipher works on about a kilobyte.
  for (auto _ : state) {
    auto e = auth::encrypt_session(s, key);
    benchmark::DoNotOptimize(auth::decrypt_session(*e, key));
  }
}
BENCHMARK(BM_SessionEncryptDecrypt);

}  // namespace

BENCHMARK_MAIN();
