// Events through the gate and the process's client to a local stand-in of the analytics
// event API. Every test runs in its own process (CTest), so the once-set client is fresh.
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "settings/commands.hpp"
#include "settings/settings.hpp"
#include "support/capture_server.hpp"
#include "telemetry/client.hpp"
#include "telemetry/events.hpp"

namespace murmurline::telemetry {
namespace {
using namespace std::chrono_literals;
using nlohmann::json;

std::vector<std::string> names(const json& log) {
  std::vector<std::string> out;
  for (const auto& r : log) out.push_back(json::parse(r["body"].get<std::string>())["eventName"]);
  return out;
}

class TelemetryDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    settings::reset_settings_cache_for_tests();
    TelemetryConfig c = config();
    ASSERT_TRUE(init_telemetry_client(c));
    install_telemetry_hooks();
  }
  TelemetryConfig config() const {
    TelemetryConfig c;
    c.base_url = server_.base();
    c.app_key = "A-US-1234567890";
    c.app_version = "1.3.0";
    c.os_version = "Debian 12";
    c.loop_interval = 3600s;  // the periodic flush stays out of these tests
    return c;
  }
  std::filesystem::path marker(const char* name) const {
    return home_.config() / "murmurline" / name;
  }
  // What the service received after a blocking flush.
  json sent() {
    flush_telemetry_blocking();
    return server_.log();
  }

  testing::TempHome home_;
  testing::EnvGuard dnt_{"DO_NOT_TRACK", std::nullopt},
      own_{"MURMURLINE_NO_TELEMETRY", std::nullopt};
  testing::CaptureServer server_;
};

TEST_F(TelemetryDelivery, OnePostPerEventWithTheServicesHeaders) {
  track_event("first", json{{"b", 1}, {"a", true}});
  track_event("second");
  auto log = sent();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(names(log), (std::vector<std::string>{"first", "second"}));
  for (const auto& r : log) {
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["path"], "/api/v0/event");
    EXPECT_EQ(r["headers"]["app-key"], "A-US-1234567890");
    EXPECT_EQ(r["headers"]["content-type"], "application/json");
    EXPECT_EQ(r["headers"]["user-agent"], "murmurline/1.3.0");
  }
  json body = json::parse(log[0]["body"].get<std::string>());
  EXPECT_EQ(body["props"].dump(), R"({"a":true,"b":1})");
  EXPECT_EQ(body["systemProps"]["sdkVersion"], "murmurline-native/1.3.0");
  EXPECT_EQ(body["systemProps"]["osVersion"], "Debian 12");
  EXPECT_FALSE(json::parse(log[1]["body"].get<std::string>()).contains("props"));
  EXPECT_TRUE(sent().size() == 2u) << "an empty queue sends nothing";
}

TEST_F(TelemetryDelivery, AFailedOrRefusedPostDoesNotStopTheRestAndIsNotRetried) {
  server_.rules({{"/api/v0/event", {{"status", 500}}}});
  track_event("a");
  track_event("b");
  EXPECT_EQ(names(sent()), (std::vector<std::string>{"a", "b"}));
  server_.reset();
  // A connection that closes without an answer fails the first event only.
  auto client = std::make_shared<TelemetryClient>(config());
  client->enqueue("dropped", std::nullopt);
  auto first = client->take_queue();
  server_.rules({{"/api/v0/event", {{"drop", true}}}});
  post_telemetry_event(config(), first, std::nullopt);
  server_.rules(json::object());
  track_event("after");
  EXPECT_EQ(names(sent()), (std::vector<std::string>{"dropped", "after"}));
}

TEST_F(TelemetryDelivery, TheExitFlushGivesUpAtItsBound) {
  server_.rules({{"/api/v0/event", {{"delay", 3.0}}}});
  TelemetryConfig c = config();
  c.blocking_flush_limit = 300ms;
  TelemetryClient client(c);
  for (const char* n : {"a", "b", "c"}) client.enqueue(n, std::nullopt);
  client.flush_blocking();  // returns: the first request is cut off, the others never start
  EXPECT_EQ(client.queued(), 0u);
  // The flush has ended on this thread, so the client's count is all it will ever send.
  EXPECT_LE(client.requests_started(), 1u);
}

TEST_F(TelemetryDelivery, FirstRunThenLaterStarts) {
  ASSERT_TRUE(telemetry_report_first_run());
  EXPECT_EQ(names(sent()), (std::vector<std::string>{"first_launch", "daily_active"}));
  EXPECT_EQ(testing::read_text(marker(".first_launch_done")), "1");
  EXPECT_EQ(testing::read_text(marker(".last_version")), "0.9.2");
  EXPECT_FALSE(testing::read_text(marker(".daily_active_ts")).empty());
  json daily = json::parse(server_.log()[1]["body"].get<std::string>());
  EXPECT_EQ(daily["props"].dump(),
            R"({"arch":"x86_64","auth_state":"pre_login","recording_mode":"push_to_talk"})");

  // A later start at another version, the same day.
  server_.reset();
  testing::write_text(marker(".last_version"), "1.2.0\n");
  report_first_launch();
  report_app_updated("1.3.0");
  report_daily_active();
  auto log = sent();
  ASSERT_EQ(names(log), (std::vector<std::string>{"app_updated"}));
  EXPECT_EQ(json::parse(log[0]["body"].get<std::string>())["props"].dump(),
            R"({"from":"1.2.0","to":"1.3.0"})");
  EXPECT_EQ(testing::read_text(marker(".last_version")), "1.3.0");
  report_app_updated("1.3.0");
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(TelemetryDelivery, SwitchedOffEventsAreDroppedButMarkersKeptUpToDate) {
  auto patched = settings::update_settings_patch(json{{"telemetry_enabled", false}});
  ASSERT_TRUE(patched) << patched.error();
  // Turning it off is the one event that still goes, at once.
  EXPECT_EQ(names(server_.wait_for(1)), (std::vector<std::string>{"telemetry_disabled"}));
  server_.reset();
  ASSERT_TRUE(telemetry_report_first_run());
  track_login_intent();
  gpu_telemetry_props();
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(std::filesystem::exists(marker(".first_launch_done")));
  EXPECT_TRUE(std::filesystem::exists(marker(".daily_active_ts")));

  // login_intent was not used up while off; gpu_backend was (one attempt per process).
  ASSERT_TRUE(settings::update_settings_patch(json{{"telemetry_enabled", true}}));
  server_.wait_for(0);
  track_login_intent();
  track_login_intent();
  gpu_telemetry_props();
  EXPECT_EQ(names(sent()), (std::vector<std::string>{"login_intent"}));
}

TEST_F(TelemetryDelivery, EnvironmentOptOutSendsNothingAndLeavesTheFirstLaunchMarker) {
  testing::EnvGuard dnt("DO_NOT_TRACK", "1");
  ASSERT_TRUE(settings::update_settings_patch(
      json{{"telemetry_enabled", false}, {"model", "distil-large-v3"}}));
  ASSERT_TRUE(telemetry_report_first_run());
  report_panic(panic_location("/x/src/y.cpp", 1));
  // Once every flush that could send has ended, whatever was sent has been answered, so it is
  // in the log.
  telemetry_client()->wait_for_flushes();
  EXPECT_EQ(telemetry_client()->requests_started(), 0u);
  EXPECT_TRUE(server_.log().empty());
  EXPECT_FALSE(std::filesystem::exists(marker(".first_launch_done")));
  EXPECT_TRUE(std::filesystem::exists(marker(".last_version")));
}

TEST_F(TelemetryDelivery, SettingsChangesAndPanicsFlushAtOnce) {
  ASSERT_TRUE(
      settings::update_settings_patch(json{{"model", "distil-large-v3"}, {"language", "de"}}));
  auto log = server_.wait_for(2);
  ASSERT_EQ(names(log), (std::vector<std::string>{"model_changed", "settings_saved"}));
  EXPECT_EQ(json::parse(log[0]["body"].get<std::string>())["props"].dump(),
            R"({"model":"distil-large-v3"})");
  EXPECT_EQ(json::parse(log[1]["body"].get<std::string>())["props"]["language"], "de");

  server_.reset();
  track_event("before_panic");
  report_panic(panic_location("/build/src/audio/capture.cpp", 42));
  log = server_.log();  // the panic flush is synchronous
  ASSERT_EQ(names(log), (std::vector<std::string>{"before_panic", "app_panic"}));
  EXPECT_EQ(json::parse(log[1]["body"].get<std::string>())["props"].dump(),
            R"({"location":"src/audio/capture.cpp:42","thread":"main"})");
}

TEST(TelemetryPeriodicFlush, SendsOnlyWhileTheUserIsIdle) {
  testing::TempHome home;
  testing::EnvGuard own("MURMURLINE_NO_TELEMETRY", std::nullopt), dnt("DO_NOT_TRACK", std::nullopt);
  testing::CaptureServer server;
  TelemetryConfig c;
  c.base_url = server.base();
  c.app_key = "A-US-1234567890";
  c.loop_interval = 50ms;
  c.idle_flush = 3600s;
  ASSERT_TRUE(init_telemetry_client(c));
  EXPECT_FALSE(init_telemetry_client(c)) << "a second client replaced the first";
  track_event("no_activity_yet");
  EXPECT_EQ(names(server.wait_for(1)), (std::vector<std::string>{"no_activity_yet"}));
  mark_telemetry_activity();  // the user records: events wait for an hour of quiet now
  track_event("while_active");
  // Two turns: the second began wholly after the activity.
  const auto client = telemetry_client();
  const auto turns = client->periodic_checks() + 2;
  while (client->periodic_checks() < turns) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server.log().size(), 1u);
  EXPECT_EQ(telemetry_client()->queued(), 1u);
}

TEST(TelemetryEndpoint, ConfiguredOnlyWithAnAddressAndARealKey) {
  struct Case {
    const char* base_url;
    const char* key;
    bool configured;
  } cases[] = {
      {"https://telemetry.example", "A-US-1234567890", true},
      {"https://telemetry.example", "A-EU-0000000001", true},
      {"https://telemetry.example", "A-US-0000000000",
       false},  // the placeholder of older build folders
      {"https://telemetry.example", "", false},
      {"", "A-US-1234567890", false},
      {"", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(telemetry_endpoint_configured(c.base_url, c.key), c.configured)
        << c.base_url << " " << c.key;
}

TEST(TelemetryUnconfigured, APlaceholderKeySendsNothingAndSaysSoOnce) {
  testing::TempHome home;
  testing::EnvGuard own("MURMURLINE_NO_TELEMETRY", std::nullopt), dnt("DO_NOT_TRACK", std::nullopt);
  settings::reset_settings_cache_for_tests();
  testing::CaptureServer server;
  std::vector<std::string> lines;
  core::log::set_observer(
      [&](core::log::Level, std::string_view, std::string_view m) { lines.emplace_back(m); });
  TelemetryConfig c;
  c.base_url = server.base();
  c.app_key = "A-US-0000000000";
  c.loop_interval = 20ms;
  ASSERT_TRUE(init_telemetry_client(c));
  install_telemetry_hooks();
  track_event("would_leave");
  report_panic(panic_location("/build/src/main.cpp", 1));
  flush_telemetry_queue();
  flush_telemetry_blocking();
  // Nothing is left to wait for: such a client starts no periodic loop, and each flush drops
  // its events before it would hand them to a sending task.
  EXPECT_EQ(telemetry_client()->periodic_checks(), 0u);
  core::log::set_observer({});
  EXPECT_EQ(server.log().size(), 0u);
  EXPECT_EQ(telemetry_client()->queued(), 0u);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Telemetry is not configured in this build: no usage events are sent"),
            1);
}

TEST(TelemetryWithoutClient, EventsAreDroppedAndFlushesReturn) {
  testing::TempHome home;
  testing::EnvGuard own("MURMURLINE_NO_TELEMETRY", std::nullopt);
  std::vector<std::string> debug;
  core::log::set_observer(
      [&](core::log::Level, std::string_view, std::string_view m) { debug.emplace_back(m); });
  track_event("lost");
  flush_telemetry_blocking();
  flush_telemetry_queue();
  mark_telemetry_activity();
  core::log::set_observer({});
  ASSERT_FALSE(debug.empty());
  EXPECT_EQ(debug.back(), "Telemetry event 'lost' dropped: client not initialized");
}

}  // namespace
}  // namespace murmurline::telemetry
