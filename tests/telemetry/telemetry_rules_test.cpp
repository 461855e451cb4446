// The texts and decisions of the telemetry client and its gate, without a network.
#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

#include "support/testing.hpp"
#include "telemetry/client.hpp"
#include "telemetry/events.hpp"

namespace murmurline::telemetry {
namespace {
using namespace std::chrono;
using nlohmann::json;

TEST(TelemetryWire, BodyKeysInWireOrderPropsSortedOrLeftOut) {
  TelemetryEvent e{
      "2026-01-01T00:00:00+00:00", "123", "app_updated", "en-US", "Linux", "Debian 12", "0.9.2",
      "murmurline-native/0.9.2",   false, std::nullopt};
  // Inserted as "to" then "from", yet expected as "from" then "to": json objects keep their keys
  // sorted, while the outer keys must keep the wire order.
  json props = json::object();
  props["to"] = "1.3.0";
  props["from"] = "1.2.0";
  e.props = props;
  EXPECT_EQ(
      event_body(e),
      R"({"timestamp":"2026-01-01T00:00:00+00:00","sessionId":"123","eventName":"app_updated",)"
      R"("systemProps":{"isDebug":false,"locale":"en-US","osName":"Linux","osVersion":"Debian 12",)"
      R"("appVersion":"0.9.2","sdkVersion":"murmurline-native/0.9.2"},"props":{"from":"1.2.0","to":"1.3.0"}})");
  e.props.reset();
  // The search is case-sensitive, so the "systemProps" key that remains does not match.
  EXPECT_EQ(event_body(e).find("props"), std::string::npos);
}

TEST(TelemetryWire, TimestampsAndSessionIds) {
  const system_clock::time_point base{seconds(1767225600)};  // 2026-01-01T00:00:00Z
  struct Case {
    nanoseconds offset;
    const char* text;
  };
  // The fraction takes zero, three, six or nine digits, the shortest group that loses nothing:
  // 100ms gives ".100", not ".1", and a whole second gives no fraction.
  for (const Case& c :
       {Case{0ns, "2026-01-01T00:00:00+00:00"}, Case{123ms, "2026-01-01T00:00:00.123+00:00"},
        Case{123456us, "2026-01-01T00:00:00.123456+00:00"},
        Case{123456789ns, "2026-01-01T00:00:00.123456789+00:00"},
        Case{100ms, "2026-01-01T00:00:00.100+00:00"}}) {
    // The cast is needed where the system clock ticks more coarsely than nanoseconds, as that
    // conversion is not implicit.
    EXPECT_EQ(rfc3339_utc(base + duration_cast<system_clock::duration>(c.offset)), c.text);
  }
  // The ten digits of the seconds are followed by the second number padded to eight: 7 becomes
  // 00000007, which makes 18 digits.
  EXPECT_EQ(session_id_from(1767225600, 7), "176722560000000007");
  EXPECT_EQ(session_id_from(1767225600, 12345).size(), 18u);
  EXPECT_EQ(telemetry_new_session_id().size(), 18u);
}

TEST(TelemetryClientRules, SessionsEndAfterAnHourOfSilenceAndIdleFlushAfterTenMinutes) {
  TelemetryClient client(TelemetryConfig{});
  auto t0 = steady_clock::now();
  client.enqueue("a", std::nullopt, t0);
  client.enqueue("b", std::nullopt, t0 + 3600s);
  // One nanosecond more than an hour after "b", so this event opens a new session.
  client.enqueue("c", std::nullopt, t0 + 7200s + 1ns);
  auto q = client.take_queue();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0].session_id, q[1].session_id);  // exactly an hour apart still counts
  EXPECT_NE(q[1].session_id, q[2].session_id);
  EXPECT_EQ(client.queued(), 0u);

  // The three events queued above do not count as activity; only mark_activity starts the idle
  // clock.
  EXPECT_TRUE(client.idle_flush_due(t0));  // no activity since start
  client.mark_activity(t0);
  EXPECT_FALSE(client.idle_flush_due(t0 + 599s));
  EXPECT_TRUE(client.idle_flush_due(t0 + 600s));
  EXPECT_FALSE(client.idle_flush_due(t0 - 1s));  // activity stamped in the future
}

TEST(TelemetryRules, LocaleTags) {
  EXPECT_EQ(locale_tag("en_US.UTF-8"), "en-US");
  EXPECT_EQ(locale_tag("de_DE@euro"), "de-DE");
  // The first entry of the LANGUAGE list wins over LC_ALL.
  testing::EnvGuard language("LANGUAGE", "fr_CA:en"), all("LC_ALL", "de_DE.UTF-8");
  EXPECT_EQ(locale_tag_from_env(), "fr-CA");
  // With LANGUAGE unset, the "C" in LC_ALL names no language and is passed over, so LANG decides.
  // These guards nest inside the earlier ones and are undone first.
  testing::EnvGuard l2("LANGUAGE", std::nullopt), a2("LC_ALL", "C"), m("LC_MESSAGES", std::nullopt),
      lang("LANG", "pt_BR.UTF-8");
  EXPECT_EQ(locale_tag_from_env(), "pt-BR");
  testing::EnvGuard lang2("LANG", std::nullopt);
  EXPECT_EQ(locale_tag_from_env(), "en-US");
}

TEST(TelemetryRules, OptOutValues) {
  // Surrounding blanks are ignored, including the no-break space, which is the bytes C2 A0 in
  // UTF-8.
  for (const char* v : {"1", "yes", "TRUE", "on", " 1 ", "\xC2\xA0yes"})
    EXPECT_TRUE(value_opts_out(v)) << v;
  // Blank text, "0" and "false" in either case do not opt out, and neither do bytes that are not
  // valid UTF-8.
  for (const char* v : {"", "   ", "0", "False", " FALSE ", " 0 ", "\xff\xfe"})
    EXPECT_FALSE(value_opts_out(v)) << v;
  // One variable that opts out is enough: the "0" in DO_NOT_TRACK does not overrule the other.
  testing::EnvGuard dnt("DO_NOT_TRACK", "0"), own("MURMURLINE_NO_TELEMETRY", "1");
  EXPECT_TRUE(telemetry_opted_out());
  testing::EnvGuard own2("MURMURLINE_NO_TELEMETRY", "false");
  EXPECT_FALSE(telemetry_opted_out());
}

TEST(TelemetryRules, DailyActiveStamp) {
  const std::uint64_t now = 2'000'000'000;
  struct Case {
    std::optional<std::string> stamp;
    std::optional<std::uint64_t> now;
    bool due;
  };
  // A stamp that is missing, blank or unreadable counts as due, including a negative one and one
  // too large for 64 bits. A day is 86400 seconds inclusive: an age of 86399 is not due, 86400 is.
  // A stamp in the future is not due, nor is any event when the current time is unknown.
  for (const Case& c :
       {Case{std::nullopt, now, true}, Case{"", now, true}, Case{"  ", now, true},
        Case{"abc", now, true}, Case{"-5", now, true}, Case{"99999999999999999999", now, true},
        Case{std::to_string(now - 86399), now, false}, Case{std::to_string(now - 86400), now, true},
        Case{"+" + std::to_string(now - 86400), now, true},
        Case{std::to_string(now + 10), now, false},
        Case{std::to_string(now - 86400) + "\n", now, true},
        Case{std::to_string(now - 86400), std::nullopt, false}}) {
    EXPECT_EQ(daily_active_due(c.stamp, c.now), c.due) << c.stamp.value_or("(none)");
  }
}

TEST(TelemetryRules, PanicLocationsAndThreadNames) {
  // Backslashes become slashes, and the path is cut to start at its last "src" folder. Without
  // such a folder only the file name stays, so the rest of a build path is not reported.
  EXPECT_EQ(panic_location("C:\\build\\app\\src\\audio\\capture", 42), "src/audio/capture:42");
  EXPECT_EQ(panic_location("/a/src/b/src/c.cpp", 7), "src/c.cpp:7");
  EXPECT_EQ(panic_location("/usr/include/c++/12/bits/x.h", 1), "x.h:1");
  EXPECT_EQ(panic_location("plain.cpp", 3), "plain.cpp:3");
  EXPECT_EQ(panic_thread_name(), "main");
  std::string unnamed, named;
  // A new Linux thread inherits its creator's name, so a thread that never set its own must still
  // come out as "unnamed". The join makes the string safe to read afterwards.
  std::thread([&] { unnamed = panic_thread_name(); }).join();
  std::thread([&] {
    // Linux allows 15 characters in a thread name; this one has 13, so it comes back whole.
    pthread_setname_np(pthread_self(), "murmur-worker");
    named = panic_thread_name();
  }).join();
  EXPECT_EQ(unnamed, "unnamed");
  EXPECT_EQ(named, "murmur-worker");
}

TEST(TelemetryRules, VramBuckets) {
  struct Case {
    std::optional<std::uint64_t> mib;
    const char* bucket;
  };
  // Each limit belongs to the bucket above it: 4095 MiB is "<4GB" and 4096 is "4-8GB". Exactly
  // 16384 therefore already reads ">16GB".
  for (const Case& c :
       {Case{std::nullopt, "unknown"}, Case{4095, "<4GB"}, Case{4096, "4-8GB"}, Case{8191, "4-8GB"},
        Case{8192, "8-16GB"}, Case{16383, "8-16GB"}, Case{16384, ">16GB"}})
    EXPECT_EQ(vram_bucket(c.mib), c.bucket);
}

}  // namespace
}  // namespace murmurline::telemetry
