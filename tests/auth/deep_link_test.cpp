// Sign-in callbacks against a recording stand-in of the shell's windows and events.
#include "auth/deep_link.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "core/log.hpp"

namespace murmurline::auth {
namespace {
using namespace std::chrono_literals;
using nlohmann::json;

// Holds the windows and events in memory: the constructor's labels count as open, destroying a
// window removes its label, and each delivered event is appended to `events`. The overrides are
// const, so the state they change is mutable. The lock is needed because a delayed close reaches
// this object from another thread while a test polls has_window.
class RecordingWindows : public AuthWindows {
 public:
  explicit RecordingWindows(std::set<std::string> open) : open_(std::move(open)) {}
  bool has_window(std::string_view l) const override {
    std::lock_guard lock(mu_);
    return open_.contains(std::string(l));
  }
  void destroy_window(std::string_view l) const override {
    std::lock_guard lock(mu_);
    open_.erase(std::string(l));
  }
  // The label is not looked up in `open_`, so an event sent to a window that is not open is
  // recorded as well.
  std::expected<void, std::string> emit_to_window(std::string_view l, std::string_view e,
                                                  const json& p) const override {
    // Returns before anything is recorded, so a failed delivery leaves `events` as it was.
    if (fail) return std::unexpected(std::string("delivery failed"));
    std::lock_guard lock(mu_);
    events.push_back({std::string(l), std::string(e), p});
    return {};
  }
  // "*" stands for a broadcast in the recorded events. Going through emit_to_window makes `fail`
  // apply here too.
  std::expected<void, std::string> emit(std::string_view e, const json& p) const override {
    return emit_to_window("*", e, p);
  }
  // The label is copied because the closure can run long after the view's text is gone. `this` is
  // kept as a plain pointer, so the object has to outlive the closure.
  std::function<void()> window_destroyer(std::string_view l) const override {
    return [this, l = std::string(l)] { destroy_window(l); };
  }
  struct Event {
    std::string to, name;
    json payload;
  };
  mutable std::vector<Event> events;
  bool fail = false;

 private:
  mutable std::mutex mu_;
  mutable std::set<std::string> open_;
};

// The sign-in state, close delay, window length, clock and log observer are set through free
// functions and outlive the fixture. SetUp renews the sign-in, the delay and the observer; a test
// that changes the window length or the clock puts it back itself.
class DeepLink : public ::testing::Test {
 protected:
  void SetUp() override {
    note_sign_in_started();
    set_fallback_close_delay(100ms);
    core::log::set_observer([this](core::log::Level, std::string_view, std::string_view m) {
      std::lock_guard lock(log_mu_);
      log_ += std::string(m) + "\n";
    });
  }
  // The observer captures `this`, so it has to be removed before the fixture is destroyed.
  void TearDown() override { core::log::set_observer({}); }
  // Returns a copy taken under the lock, so the text can be searched while another thread logs.
  std::string log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  std::mutex log_mu_;
  std::string log_;
};

TEST_F(DeepLink, RoutesAndRefusalsWithTheirTexts) {
  struct Case {
    const char* url;
    std::optional<std::string> error;  // nullopt: success
    std::optional<std::string> event;  // name:payload sent to main
  };
  // The `error` parameter, not the path, decides the outcome: auth/error without it is a success,
  // and auth/success with it is an error. The session ID is checked first, so an error link
  // without one sends no event. Of repeated `sid` parameters the last wins, which is why a
  // trailing bare `sid` gives an empty payload, and "+" and "%20" both decode to a space.
  for (const Case& c : {
           Case{"murmurline://auth/success?sid=abc123", std::nullopt,
                "auth-callback-success:abc123"},
           Case{"MurmurLine://auth/successful?sid=x", std::nullopt, "auth-callback-success:x"},
           Case{"murmurline://auth/error?sid=x", std::nullopt, "auth-callback-success:x"},
           Case{"murmurline://auth/success?sid=a+b%20c&&sid", std::nullopt,
                "auth-callback-success:"},
           Case{"murmurline://auth/success?sid=a&sid=b", std::nullopt, "auth-callback-success:b"},
           Case{"murmurline://auth/success?sid=a+b%20c", std::nullopt,
                "auth-callback-success:a b c"},
           Case{"murmurline://auth/error?sid=x&error=access_denied", "OAuth error: access_denied",
                "auth-callback-error:access_denied: Unknown error"},
           Case{"murmurline://auth/success?sid=x&error=e&error_description=Nope", "OAuth error: e",
                "auth-callback-error:e: Nope"},
           Case{"murmurline://auth/error?error=access_denied", "Missing session ID parameter",
                std::nullopt},
           Case{"murmurline://auth", "Unrecognized deep link path: murmurline://auth",
                std::nullopt},
           Case{"murmurline://other/success?sid=x",
                "Unrecognized deep link path: murmurline://other/success", std::nullopt},
           Case{"other://auth/success?sid=x", "Invalid scheme: other", std::nullopt},
           Case{"not a url", "Invalid URL: relative URL without a base", std::nullopt},
           Case{"murmurline://au th/success", "Invalid URL: invalid domain character",
                std::nullopt},
       }) {
    // A success uses up the sign-in, so each row notes a new one; otherwise a later success row
    // would be refused.
    note_sign_in_started();
    RecordingWindows w({"main"});
    auto r = trigger_auth_callback(w, c.url);
    if (c.error) {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error(), *c.error) << c.url;
    } else {
      ASSERT_TRUE(r) << c.url << ": " << r.error();
      EXPECT_EQ(*r, nullptr);
    }
    // A returned error does not mean that nothing was sent: an OAuth error is both returned and
    // reported to main, while the links refused for their form send nothing.
    if (c.event) {
      ASSERT_EQ(w.events.size(), 1u) << c.url;
      EXPECT_EQ(w.events[0].to, "main");
      EXPECT_EQ(w.events[0].name + ":" + w.events[0].payload.get<std::string>(), *c.event) << c.url;
    } else {
      EXPECT_TRUE(w.events.empty()) << c.url;
    }
  }
}

TEST_F(DeepLink, SignInWindowClosesAtOnceOnErrorAndShortlyAfterSuccess) {
  RecordingWindows err({"oauth-window"});
  EXPECT_FALSE(handle_deep_link(err, "murmurline://auth/error?sid=x&error=e"));
  // Checked without waiting: on an error the window is gone by the time the handler returns.
  EXPECT_FALSE(err.has_window("oauth-window"));
  ASSERT_EQ(err.events.size(), 1u);
  EXPECT_EQ(err.events[0].to, "*");  // no main window: every listener

  // The delayed close works on this object from another thread, so the loop at the end also keeps
  // `ok` alive until the window has been destroyed.
  RecordingWindows ok({"main", "oauth-window"});
  ASSERT_TRUE(handle_deep_link(ok, "murmurline://auth/success?sid=abc123"));
  EXPECT_TRUE(ok.has_window("oauth-window"));
  // It closes on a timer of its own: wait for that however late it fires.
  while (ok.has_window("oauth-window")) std::this_thread::sleep_for(20ms);
}

TEST_F(DeepLink, OnlyASignInThisApplicationStartedIsCompletedAndOnlyOnce) {
  RecordingWindows w({"main"});
  ASSERT_TRUE(handle_deep_link(w, "murmurline://auth/success?sid=mine"));
  auto replay = handle_deep_link(w, "murmurline://auth/success?sid=attacker");
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error(), "No sign-in in progress: callback ignored");
  note_sign_in_started();
  // The new length applies to the sign-in already noted. The last instant of a window still counts
  // as open, so even at 0 ms some time has to pass before the callback is late.
  set_sign_in_window(0ms);
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(handle_deep_link(w, "murmurline://auth/success?sid=late"));
  set_sign_in_window(15min);
  // Only the first link was delivered; the replayed and the late one were refused without an
  // event.
  EXPECT_EQ(w.events.size(), 1u);
}

TEST_F(DeepLink, EveryFlowThePagesStartOpensTheWindowAndItsPollsKeepItOpen) {
  RecordingWindows w({"main"});
  ASSERT_TRUE(
      handle_deep_link(w, "murmurline://auth/success?sid=first"));  // ends the set-up's sign-in
  // A poll with no flow open opens nothing.
  ASSERT_TRUE(expect_auth_callback(/*renew=*/true));
  EXPECT_FALSE(handle_deep_link(w, "murmurline://auth/success?sid=stray"));

  // The window is measured on a clock this test moves: on real time, a busy machine's late
  // wake-ups would close it between two polls.
  auto now = std::chrono::steady_clock::now();
  set_sign_in_clock([&now] { return now; });
  // Account linking starts; its polls push the window on past its first length.
  set_sign_in_window(1000ms);
  ASSERT_TRUE(expect_auth_callback(false));
  // The polls come at 400, 800, 1200 and 1600 ms, each within 1000 ms of the one before. Without
  // renewal the window would have ended at 1000 ms and the callback at 1600 ms would be refused.
  for (int i = 0; i < 4; ++i) {
    now += 400ms;
    ASSERT_TRUE(expect_auth_callback(true));
  }
  ASSERT_TRUE(handle_deep_link(w, "murmurline://auth/success?sid=linked"))
      << "1.6 s after the start, polled";
  // That success ended the flow: a poll still under way does not open it again.
  ASSERT_TRUE(expect_auth_callback(true));
  EXPECT_FALSE(handle_deep_link(w, "murmurline://auth/success?sid=replayed"));

  // A flow nobody polls for closes after its window.
  ASSERT_TRUE(expect_auth_callback(false));
  // Exactly 1000 ms after the start is still inside the window, and this renewal moves its end to
  // 2000 ms. The next step reaches 2001 ms, one past it, where a poll still succeeds but reopens
  // nothing.
  now += 1000ms;
  EXPECT_TRUE(renew_sign_in()) << "open to the end of its window";
  now += 1001ms;
  ASSERT_TRUE(expect_auth_callback(true));
  EXPECT_FALSE(handle_deep_link(w, "murmurline://auth/success?sid=late"));
  set_sign_in_window(15min);
  // Drops the clock that reads the local `now` by reference before that variable goes out of
  // scope.
  set_sign_in_clock({});
  ASSERT_EQ(w.events.size(), 2u);
  EXPECT_EQ(w.events[1].payload, "linked");
}

TEST_F(DeepLink, FailedDeliveryIsReported) {
  RecordingWindows w({"main"});
  w.fail = true;
  EXPECT_EQ(handle_deep_link(w, "murmurline://auth/success?sid=x").error(),
            "Failed to emit success event to main window: delivery failed");
  note_sign_in_started();
  EXPECT_EQ(handle_deep_link(w, "murmurline://auth/error?sid=x&error=e").error(),
            "Failed to emit error event to main window: delivery failed");
  RecordingWindows none({});
  // With no main window the event is broadcast, which changes the error text. These two callbacks
  // need no new sign-in: neither the error before them nor the failed success is followed by a
  // refusal.
  none.fail = true;
  EXPECT_EQ(handle_deep_link(none, "murmurline://auth/success?sid=x").error(),
            "Failed to emit success event globally: delivery failed");
  EXPECT_EQ(handle_deep_link(none, "murmurline://auth/error?sid=x&error=e").error(),
            "Failed to emit error event: delivery failed");
}

TEST_F(DeepLink, ListenerHandlesEveryUrlInOrderAndNeverLogsSecrets) {
  RecordingWindows w({"main"});
  // The first URL fails and the later ones are still handled. It also leaves the sign-in open, or
  // the success at the end would be refused. The second carries its ID in the fragment, which is
  // not read, so it counts as missing and sends no event.
  on_deep_link_urls(w, json::array({"murmurline://auth/error?sid=first-secret-id&error=x%0Aforged",
                                    "murmurline://auth/success#sid=frag-secret",
                                    "murmurline://auth/success?sid=s2"}));
  ASSERT_EQ(w.events.size(), 2u);
  EXPECT_EQ(w.events[0].name, "auth-callback-error");
  EXPECT_EQ(w.events[1].payload, "s2");
  std::string l = log();
  EXPECT_NE(l.find("Deep link received: murmurline://auth/error?[redacted]"), std::string::npos)
      << l;
  EXPECT_NE(l.find("Auth callback received with session ID: first-se***"), std::string::npos) << l;
  EXPECT_NE(l.find("Failed to handle deep link: Missing session ID parameter"), std::string::npos)
      << l;
  // The decoded "%0A" is a line feed; it is logged as the text \x0a, so a link cannot start a log
  // line of its own.
  EXPECT_NE(l.find("Auth callback error: x\\x0aforged - Unknown error"), std::string::npos) << l;
  for (const char* secret : {"first-secret-id", "frag-secret", "sid=s2"})
    EXPECT_EQ(l.find(secret), std::string::npos) << secret;
}

TEST(DeepLinkText, SessionIdsAreCutAtAWholeCharacter) {
  EXPECT_EQ(sid_for_log("abc"), "abc***");
  EXPECT_EQ(sid_for_log("abcdefghij"), "abcdefgh***");
  // Seven letters and a two-byte character: a cut after eight bytes would split it, so the cut
  // moves back to seven.
  EXPECT_EQ(sid_for_log("abcdefg\xC3\xA9z"), "abcdefg***");  // é spans bytes 8 and 9
  // User, password and port stay out of the host, "/a/../success" collapses to "/success", the
  // space in the query is encoded, and the fragment is not part of the query.
  auto url = parse_url("murmurline://user:pw@auth:99/a/../success?q=1 2#frag");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(*url->host, "auth");
  EXPECT_EQ(url->path, "/success");
  EXPECT_EQ(*url->query, "q=1%202");
}

}  // namespace
}  // namespace murmurline::auth
