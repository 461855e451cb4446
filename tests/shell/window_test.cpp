// Real windows under Xvfb: a test page served from the asset scheme talks to the native side
// through the real bridge. The shell runs on its own GUI thread; the tests use the handles'
// any-thread API, as the application's workers do.
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <thread>

#include "app_config/app_config.hpp"
#include "murmur_shell/shell.hpp"

murmur::shell::EmbeddedTable shell_test_page_table();

namespace {
using namespace murmur::shell;
using namespace std::chrono_literals;

// What the pages send back: "report" and "ready" calls, and page-emitted events.
class Inbox {
 public:
  void push(Json msg) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(msg));
    cv_.notify_all();
  }
  // The first message matching `pred`, removed from the inbox.
  std::optional<Json> wait(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    std::optional<Json> found;
    cv_.wait_for(lock, timeout, [&] {
      for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (pred(*it)) {
          found = *it;
          items_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<Json> wait_kind(const std::string& kind, const std::string& label, std::chrono::milliseconds t = 20s) {
    return wait([&](const Json& m) { return m["kind"] == kind && m["label"] == label; }, t);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Json> items_;
};

Inbox& inbox() {
  static Inbox i;
  return i;
}

bool handle(Invocation& inv) {
  const std::string& c = inv.command;
  if (c == "echo") {
    inv.responder.resolve(inv.args);
  } else if (c == "fail") {
    inv.responder.reject("boom");
  } else if (c == "later") {
    // Answered from another thread, after the handler returned.
    std::thread([r = std::move(inv.responder)]() mutable {
      std::this_thread::sleep_for(20ms);
      r.resolve(Json{{"late", true}});
    }).detach();
  } else if (c == "dropped") {
    // Handled, but never answered.
  } else if (c == "ready") {
    inbox().push(Json{{"kind", "ready"}, {"label", inv.window}});
    inv.responder.resolve(nullptr);
  } else if (c == "report") {
    inbox().push(Json{{"kind", "report"}, {"label", inv.window}, {"result", inv.args["result"]}});
    inv.responder.resolve(nullptr);
  } else {
    return false;
  }
  return true;
}

class ShellEnvironment : public ::testing::Environment {
 public:
  static std::optional<App>& app() {
    static std::optional<App> a;
    return a;
  }
  void SetUp() override {
    std::promise<std::expected<App, std::string>> ready;
    auto fut = ready.get_future();
    gui_ = std::thread([&ready] {
      Config cfg;
      cfg.product_name = "Murmurline";
      cfg.version = "0.9.2";
      cfg.identifier = "com.brightfold.murmurline.shelltest";
      cfg.assets = std::make_shared<Assets>(shell_test_page_table());
      cfg.csp = murmurline::app_config::content_security_policy();
      cfg.grants = murmurline::app_config::capability_grants();
      Builder b;
      b.invoke_handler(handle);
      auto built = b.build(std::move(cfg));
      if (!built) {
        ready.set_value(std::unexpected(built.error()));
        return;
      }
      App app = *built;
      app.listen("page-said", [](const Json& p) { inbox().push(Json{{"kind", "page-said"}, {"label", p["from"]}}); });
      // No window yet: keep the loop alive until TearDown asks it to end.
      app.run([&ready, app](App&, const RunEvent& ev) mutable {
        if (ev.kind == RunEvent::Ready) ready.set_value(app);
      });
    });
    auto r = fut.get();
    ASSERT_TRUE(r) << r.error();
    app() = *r;
  }
  void TearDown() override {
    if (app()) app()->exit(0);
    if (gui_.joinable()) gui_.join();
  }

 private:
  std::thread gui_;
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ShellEnvironment);

App& the_app() { return *ShellEnvironment::app(); }

Window open(const std::string& label, const std::string& scenario, bool visible = true) {
  WindowConfig w;
  w.label = label;
  w.url = "index.html?scenario=" + scenario + "&label=" + label;
  w.title = "shell test " + label;
  w.width = 480;
  w.height = 360;
  w.visible = visible;
  auto win = the_app().create_window(w);
  EXPECT_TRUE(win) << (win ? "" : win.error());
  return *win;
}

void screenshot(const std::string& name) {
  const char* bin = std::getenv("MURMUR_BINARY_DIR");
  if (!bin || std::system("command -v import >/dev/null 2>&1") != 0) return;
  std::filesystem::path dir = std::filesystem::path(bin) / "artifacts";
  std::filesystem::create_directories(dir);
  std::string cmd = "import -window root '" + (dir / name).string() + "' 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(ShellWindow, EveryCallGetsExactlyOneReplyOnItsOwnPage) {
  Window w = open("main", "bridge");
  auto msg = inbox().wait_kind("report", "main");
  ASSERT_TRUE(msg);
  const Json& r = (*msg)["result"];
  EXPECT_EQ(r["echo"], Json({{"ok", true}, {"value", {{"a", 1}, {"s", "caf\xc3\xa9"}}}}));
  EXPECT_EQ(r["fail"], Json({{"ok", false}, {"error", "boom"}}));
  EXPECT_EQ(r["unknown"], Json({{"ok", false}, {"error", "Command no_such_command not found"}}));
  EXPECT_EQ(r["later"], Json({{"ok", true}, {"value", {{"late", true}}}}));
  EXPECT_EQ(r["dropped"], Json({{"ok", false}, {"error", "Command dropped was dropped without a reply"}}));
  EXPECT_EQ(r["denied"],
            Json({{"ok", false}, {"error", "Command plugin:clipboard-manager|read_text not allowed by ACL"}}));
  EXPECT_EQ(r["version"], Json({{"ok", true}, {"value", "0.9.2"}}));
  EXPECT_EQ(r["malformed"]["value"]["ok"], false);
  EXPECT_NE(r["malformed"]["value"]["error"].get<std::string>().find("malformed bridge message"), std::string::npos);
  EXPECT_EQ(r["parallel"], true);
  EXPECT_EQ(r["inlineRan"], true) << "the policy lists the inline script's hash";
  EXPECT_EQ(r["injectedRan"], false) << "a script without a listed hash must not run";
  EXPECT_EQ(r["fallback"], true);
  ASSERT_TRUE(r["csp"].is_string());
  EXPECT_NE(r["csp"].get<std::string>().find("script-src 'self' 'unsafe-inline' 'sha256-"), std::string::npos);
  screenshot("shell-window.png");
  ASSERT_TRUE(w.destroy());
}

TEST(ShellWindow, EventsGoToEveryListeningWindowOrOnlyTheNamedOne) {
  // The two labels the grants know.
  Window a = open("main", "events");
  Window b = open("oauth-window", "events");
  ASSERT_TRUE(inbox().wait_kind("ready", "main"));
  ASSERT_TRUE(inbox().wait_kind("ready", "oauth-window"));
  EXPECT_TRUE(inbox().wait_kind("page-said", "main"));
  EXPECT_TRUE(inbox().wait_kind("page-said", "oauth-window"));
  ASSERT_TRUE(the_app().emit("to-all", 1));
  ASSERT_TRUE(the_app().emit("stopped", 0));  // both pages unlistened
  ASSERT_TRUE(the_app().emit_to("oauth-window", "to-one", Json{{"n", 2}}));
  ASSERT_TRUE(b.emit("to-one", 3));
  ASSERT_TRUE(the_app().emit("done", nullptr));
  auto ra = inbox().wait_kind("report", "main");
  auto rb = inbox().wait_kind("report", "oauth-window");
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ((*ra)["result"], Json::parse(R"([["to-all", 1]])"));
  EXPECT_EQ((*rb)["result"], Json::parse(R"([["to-all", 1], ["to-one", {"n": 2}], ["to-one", 3]])"));
  EXPECT_FALSE(the_app().emit("bad name!", 1));
  ASSERT_TRUE(a.destroy());
  ASSERT_TRUE(b.destroy());
}

TEST(ShellWindow, GrantsDependOnTheWindowAndTheOrigin) {
  Window main = open("main", "acl");
  Window splash = open("splash", "acl");
  auto rm = inbox().wait_kind("report", "main");
  auto rs = inbox().wait_kind("report", "splash");
  ASSERT_TRUE(rm && rs);
  EXPECT_EQ((*rm)["result"]["version"], Json({{"ok", true}, {"value", "0.9.2"}}));
  EXPECT_EQ((*rm)["result"]["exit"],
            Json({{"ok", false}, {"error", "Command plugin:process|exit not allowed by ACL"}}));
  EXPECT_EQ((*rm)["result"]["registerAll"],
            Json({{"ok", false}, {"error", "Command plugin:global-shortcut|register_all not allowed by ACL"}}));
  EXPECT_EQ((*rs)["result"]["version"],
            Json({{"ok", false}, {"error", "Command plugin:app|version not allowed by ACL"}}));
  EXPECT_EQ((*rs)["result"]["own"]["ok"], true);

  // A page from elsewhere in `main` gets neither shell services nor the app's commands.
  std::string script =
      "<script>const m=window.webkit.messageHandlers.murmur;"
      "Promise.all([m.postMessage(JSON.stringify({id:1,cmd:'plugin:app|version'})),"
      "m.postMessage(JSON.stringify({id:2,cmd:'echo',args:{}}))])"
      ".then(r=>{document.title=JSON.stringify(r.map(t=>JSON.parse(t)))})"
      ".catch(e=>{document.title='[\"'+String(e)+' '+typeof window.webkit+'\"]'});</script>";
  ASSERT_TRUE(run_on_main([&] {
    webkit_web_view_load_html(main.webview(), ("<title></title>" + script).c_str(), "https://remote.example/");
  }));
  std::string title;
  for (int i = 0; i < 200 && title.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    title = *run_on_main([&] {
      const char* t = webkit_web_view_get_title(main.webview());
      return std::string(t && *t == '[' ? t : "");
    });
  }
  ASSERT_FALSE(title.empty()) << *run_on_main([&] {
    const char* t = webkit_web_view_get_title(main.webview());
    const char* u = webkit_web_view_get_uri(main.webview());
    return std::string(t ? t : "(no title)") + " at " + (u ? u : "");
  });
  Json replies = Json::parse(title);
  EXPECT_EQ(replies[0]["error"], "Command plugin:app|version not allowed by ACL");
  EXPECT_EQ(replies[1]["error"], "Command echo not allowed by ACL");
  ASSERT_TRUE(main.destroy());
  ASSERT_TRUE(splash.destroy());
}

TEST(ShellWindow, WindowsByLabelHiddenShownAndCloseRequests) {
  Window w = open("main", "idle", /*visible=*/false);
  ASSERT_TRUE(inbox().wait_kind("ready", "main"));
  EXPECT_EQ(w.is_visible(), false);
  ASSERT_TRUE(the_app().window("main"));
  EXPECT_FALSE(the_app().window("nope"));
  EXPECT_FALSE(the_app().create_window(WindowConfig{.label = "main"}));
  ASSERT_TRUE(w.set_min_size(Size{475, 400}));
  ASSERT_TRUE(w.show());
  EXPECT_EQ(w.is_visible(), true);
  auto size = w.inner_size();
  for (int i = 0; i < 100 && size && size->height < 400; ++i) {  // the X server answers later
    std::this_thread::sleep_for(20ms);
    size = w.inner_size();
  }
  ASSERT_TRUE(size);
  EXPECT_GE(size->width, 475u);
  EXPECT_GE(size->height, 400u);

  std::atomic<int> close_requests{0};
  bool keep = true;
  w.on_window_event([&](const WindowEvent& ev) {
    if (ev.kind != WindowEventKind::CloseRequested) return;
    ++close_requests;
    if (keep) ev.prevent_close();
  });
  ASSERT_TRUE(w.close());
  EXPECT_EQ(close_requests, 1);
  EXPECT_TRUE(the_app().window("main"));
  keep = false;
  ASSERT_TRUE(w.close());
  EXPECT_EQ(close_requests, 2);
  EXPECT_FALSE(the_app().window("main"));
  EXPECT_EQ(w.show().error(), "window main is closed");
}

TEST(ShellWindow, RunsAWindowFromADataUrl) {
  WindowConfig cfg;
  cfg.label = "splash-data";
  cfg.url = "data:text/html;base64,PHA+c3BsYXNoPC9wPg==";
  cfg.width = 475;
  cfg.height = 400;
  cfg.center = true;
  cfg.resizable = false;
  auto w = the_app().create_window(cfg);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->url(), std::string(cfg.url));
  auto pos = w->outer_position();
  ASSERT_TRUE(pos);
  ASSERT_TRUE(w->destroy());
}

}  // namespace

// WebKit's threads may still wait for the GUI thread's loop when the process exits, so the
// runner ends the process without running exit handlers once the results are written.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(rc);
}
