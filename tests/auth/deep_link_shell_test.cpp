// Sign-in links through the real desktop shell under Xvfb: the launch link waits in the
// shell's deep-link service until the listener registers, later links arrive as the
// "deep-link://new-url" event, and the sign-in window is destroyed through the shell.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "auth/deep_link.hpp"
#include "core/log.hpp"
#include "murmur_shell/shell.hpp"
#include "support/shell_tests.hpp"

namespace {
using namespace murmur::shell;
using namespace std::chrono_literals;

murmurline::testing::Inbox<std::string>& inbox() {
  static murmurline::testing::Inbox<std::string> i;
  return i;
}

std::optional<App>& the_app() {
  static std::optional<App> a;
  return a;
}

// Waits until `f` holds, however slow the machine: the test's own time-out is the hang guard.
bool eventually(const std::function<bool()>& f) {
  while (!f()) std::this_thread::sleep_for(20ms);
  return true;
}

Window sign_in_window() {
  WindowConfig w;
  w.label = "oauth-window";
  w.url = "data:text/html,<p>sign-in</p>";
  w.visible = false;
  auto win = the_app()->create_window(w);
  EXPECT_TRUE(win) << (win ? "" : win.error());
  return *win;
}

TEST(DeepLinkShell, LaunchLinkThenEventLinksReachTheHandlerAndCloseTheSignInWindow) {
  std::promise<void> ready;
  std::thread([&ready] {
    Config cfg;
    cfg.product_name = "Murmurline";
    cfg.version = "0.9.2";
    cfg.identifier = "com.brightfold.murmurline.deeplinktest";
    cfg.assets = std::make_shared<Assets>(EmbeddedTable{});
    cfg.deep_link_schemes = {"murmurline"};
    cfg.argv = {"murmurline", "murmurline://auth/success?sid=from-launch"};
    Builder b;
    b.plugin(plugins::DeepLink{});
    auto built = b.build(std::move(cfg));
    if (!built) {
      ADD_FAILURE() << built.error();
      ready.set_value();
      return;
    }
    the_app() = *built;
    App app = *built;
    app.run([&ready](App&, const RunEvent& ev) {
      if (ev.kind == RunEvent::Ready) ready.set_value();
    });
  }).detach();
  ready.get_future().wait();
  ASSERT_TRUE(the_app());
  App& app = *the_app();
  for (const char* e : {"auth-callback-success", "auth-callback-error"})
    app.listen(e,
               [e](const Json& p) { inbox().push(std::string(e) + ":" + p.get<std::string>()); });

  murmurline::auth::set_fallback_close_delay(200ms);
  murmurline::auth::note_sign_in_started();
  sign_in_window();
  murmurline::auth::init_deep_links(app);  // the launch link waited for this listener
  EXPECT_EQ(inbox().next(), "auth-callback-success:from-launch");
  EXPECT_TRUE(eventually([&] { return !app.window("oauth-window"); }))
      << "closed about 200 ms after the success";

  // A replayed success is refused now; an error during a new sign-in closes the window at once.
  murmurline::core::log::set_observer(
      [](murmurline::core::log::Level, std::string_view, std::string_view m) {
        if (m.starts_with("Failed to handle deep link: ")) inbox().push(std::string(m));
      });
  ASSERT_TRUE(
      app.emit("deep-link://new-url", Json::array({"murmurline://auth/success?sid=replayed"})));
  EXPECT_EQ(inbox().next(), "Failed to handle deep link: No sign-in in progress: callback ignored");
  murmurline::auth::note_sign_in_started();
  murmurline::auth::set_fallback_close_delay(60s);
  sign_in_window();
  ASSERT_TRUE(app.emit("deep-link://new-url",
                       Json::array({"murmurline://auth/error?sid=x&error=access_denied"})));
  // The handler's failure is logged at once; the event reaches the listeners on the next turn.
  EXPECT_EQ(inbox().next(), "Failed to handle deep link: OAuth error: access_denied");
  EXPECT_EQ(inbox().next(), "auth-callback-error:access_denied: Unknown error");
  EXPECT_TRUE(eventually([&] { return !app.window("oauth-window"); }));
  murmurline::core::log::set_observer({});
}

}  // namespace

int main(int argc, char** argv) { murmurline::testing::run_shell_tests(argc, argv, the_app()); }
