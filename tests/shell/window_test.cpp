// Real windows under Xvfb: a test page served from the asset scheme talks to the native side
// through the real bridge. The shell runs on its own GUI thread; the tests use the handles'
// any-thread API, as the application's workers do.
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "app_config/app_config.hpp"
#include "murmur_shell/shell.hpp"
#include "support/shell_tests.hpp"
#include "test_shell.hpp"

// Xlib last: its macros clash with names in the headers above.
#include <fmt/format.h>
#include <gdk/gdkx.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef None
#undef Bool
#undef Status

namespace {
using namespace murmur::shell;
using namespace std::chrono_literals;
using Window = murmur::shell::Window;

// What the pages send back: "report" and "ready" calls, and page-emitted events.
class Inbox : public murmurline::testing::Inbox<Json> {
 public:
  std::optional<Json> wait_kind(const std::string& kind, const std::string& label) {
    return wait([&](const Json& m) { return m["kind"] == kind && m["label"] == label; });
  }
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

const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new murmur::shell::testing::TestShellEnvironment({
        .identifier = "com.brightfold.murmurline.shelltest",
        .build =
            [](Builder& b) {
              b.plugin(plugins::ClipboardManager{});
              b.plugin(plugins::GlobalShortcut{[](App&, const Shortcut& s, ShortcutState st) {
                inbox().push(Json{
                    {"kind", "shortcut"},
                    {"label",
                     s.to_string() + (st == ShortcutState::Pressed ? " Pressed" : " Released")}});
              }});
              b.invoke_handler(handle);
            },
        .before_run =
            [](App& app) {
              app.listen("page-said", [](const Json& p) {
                inbox().push(Json{{"kind", "page-said"}, {"label", p["from"]}});
              });
            },
    }));

App& the_app() { return *murmur::shell::testing::TestShellEnvironment::app(); }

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
  EXPECT_EQ(r["dropped"],
            Json({{"ok", false}, {"error", "Command dropped was dropped without a reply"}}));
  EXPECT_EQ(r["denied"],
            Json({{"ok", false},
                  {"error", "Command plugin:clipboard-manager|read_text not allowed by ACL"}}));
  EXPECT_EQ(r["version"], Json({{"ok", true}, {"value", "0.9.2"}}));
  EXPECT_EQ(r["malformed"]["value"]["ok"], false);
  EXPECT_NE(r["malformed"]["value"]["error"].get<std::string>().find("malformed bridge message"),
            std::string::npos);
  EXPECT_EQ(r["parallel"], true);
  EXPECT_EQ(r["inlineRan"], true) << "the policy lists the inline script's hash";
  EXPECT_EQ(r["injectedRan"], false) << "a script without a listed hash must not run";
  EXPECT_EQ(r["fallback"], true);
  ASSERT_TRUE(r["csp"].is_string());
  EXPECT_NE(r["csp"].get<std::string>().find("script-src 'self' 'unsafe-inline' 'sha256-"),
            std::string::npos);
  screenshot("shell-window.png");
  ASSERT_TRUE(w.destroy());
}

// A window on another's web process still has its own page, bridge and label: its calls are
// answered on its page and reported as its own, and the other window's page goes on working.
TEST(ShellWindow, AWindowSharingAnothersWebProcessKeepsItsOwnBridge) {
  Window first = open("first", "bridge");
  ASSERT_TRUE(inbox().wait_kind("report", "first"));
  WindowConfig cfg;
  cfg.label = "sharing";
  cfg.url = "index.html?scenario=bridge&label=sharing";
  cfg.title = "shell test sharing";
  cfg.width = 480;
  cfg.height = 360;
  cfg.shares_process_of = "first";
  // WebKit reports a view given both its own context and a related view as a critical
  // warning: the sharing window is made without one.
  static std::atomic<int> criticals{0};
  criticals = 0;
  guint handler = g_log_set_handler(
      nullptr, GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
      [](const gchar*, GLogLevelFlags, const gchar* text, gpointer) {
        ++criticals;
        fmt::print(stderr, "critical: {}\n", text);
      },
      nullptr);
  auto sharing = the_app().create_window(cfg);
  g_log_remove_handler(nullptr, handler);
  EXPECT_EQ(criticals.load(), 0);
  ASSERT_TRUE(sharing) << sharing.error();
  auto msg = inbox().wait_kind("report", "sharing");
  ASSERT_TRUE(msg) << "the sharing window's page never reported through its own bridge";
  EXPECT_EQ((*msg)["result"]["echo"],
            Json({{"ok", true}, {"value", {{"a", 1}, {"s", "caf\xc3\xa9"}}}}));
  EXPECT_EQ((*msg)["result"]["inlineRan"], true) << "the asset scheme's policy applies to it too";
  ASSERT_TRUE(sharing->destroy());
  ASSERT_TRUE(first.eval("window.location.reload()"));
  EXPECT_TRUE(inbox().wait_kind("report", "first")) << "the first window's page stopped working";
  ASSERT_TRUE(first.destroy());
}

// The pages' font stacks start with system-ui and name CJK families after it. Where none of
// the interface fonts fontconfig lists for system-ui is installed (as here), WebKit used to
// skip it and draw all Latin text in the first CJK family. Under Xvfb no settings daemon
// runs, so the desktop's interface font is GTK's default, "Sans": sans-serif.
TEST(ShellWindow, SystemUiIsTheDesktopsInterfaceFontAndHanTextStillFindsItsFamily) {
  if (std::system("fc-list 'Noto Sans CJK TC' | grep -q .") != 0)
    GTEST_SKIP() << "Noto Sans CJK TC is not installed";
  auto w = open("fonts", "fonts");
  auto r = inbox().wait_kind("report", "fonts")->at("result");
  ASSERT_NE(r["sans"], r["cjk"]) << "the two families draw the text alike: nothing to tell";
  EXPECT_EQ(r["pages"], r["sans"]) << r.dump();
  EXPECT_EQ(r["pages_han"], r["cjk_han"]) << r.dump();
  (void)w.destroy();
}

// A pattern for `family` as `program` asks for it, substituted by `config` as WebKit has it
// done before matching.
FcPattern* substituted(FcConfig* config, const char* family, const char* program) {
  FcPattern* p = FcPatternCreate();
  FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
  FcPatternAddString(p, FC_PRGNAME, reinterpret_cast<const FcChar8*>(program));
  FcConfigSubstitute(config, p, FcMatchPattern);
  FcDefaultSubstitute(p);
  return p;
}

// The families a pattern holds once the configuration the web processes are given has
// substituted it: WebKit matches every one of them for each size and weight it sets text in.
std::vector<std::string> substituted_families(FcConfig* config, const char* family,
                                              const char* program = "WebKitWebProcess") {
  FcPattern* p = substituted(config, family, program);
  std::vector<std::string> out;
  FcChar8* name = nullptr;
  for (int i = 0; FcPatternGetString(p, FC_FAMILY, i, &name) == FcResultMatch; ++i)
    out.emplace_back(reinterpret_cast<const char*>(name));
  FcPatternDestroy(p);
  return out;
}

// The installed family a web process finds for `family` under `config`.
std::string matched_family(FcConfig* config, const char* family) {
  FcPattern* p = substituted(config, family, "WebKitWebProcess");
  FcResult result;
  FcPattern* match = FcFontMatch(config, p, &result);
  FcPatternDestroy(p);
  FcChar8* name = nullptr;
  std::string out;
  if (match && FcPatternGetString(match, FC_FAMILY, 0, &name) == FcResultMatch)
    out = reinterpret_cast<const char*>(name);
  if (match) FcPatternDestroy(match);
  return out;
}

// In the web processes, system-ui, the name GTK's setting gives the interface font (form
// controls) and ui-monospace each name one installed family alone (the system's rules append some
// ninety weak fallback families to a pattern, each one matched again at every size and weight); the
// generic families, the pages' last resort, keep the system's substitutions whole.
TEST(ShellWindow, InterfaceFontNamesOneFamilyAndTheGenericFamiliesKeepTheSystemsLists) {
  (void)the_app();
  const char* file = std::getenv("FONTCONFIG_FILE");
  ASSERT_TRUE(file && *file) << "the shell gave the web processes no font configuration";
  FcConfig* config = FcConfigCreate();
  ASSERT_TRUE(FcConfigParseAndLoad(config, reinterpret_cast<const FcChar8*>(file), FcTrue));
  ASSERT_TRUE(FcConfigBuildFonts(config));
  // The family GTK's setting names ("Sans" under a bare X server).
  const std::string written = *run_on_main([] {
    gchar* font_name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-font-name", &font_name, nullptr);
    PangoFontDescription* desc = pango_font_description_from_string(font_name ? font_name : "");
    const char* family = pango_font_description_get_family(desc);
    std::string out = family ? family : "";
    pango_font_description_free(desc);
    g_free(font_name);
    return out;
  });
  const auto ui = substituted_families(config, "system-ui");
  ASSERT_EQ(ui.size(), 1U) << ui.size() << " families for system-ui";
  EXPECT_EQ(ui.front(), matched_family(config, written.empty() ? "sans-serif" : written.c_str()));
  if (!written.empty() && written.find(',') == std::string::npos && written != "sans-serif") {
    EXPECT_EQ(substituted_families(config, written.c_str()), ui) << written;
  }
  EXPECT_EQ(substituted_families(config, "ui-monospace"),
            std::vector<std::string>{matched_family(config, "monospace")});
  EXPECT_GT(substituted_families(config, "sans-serif").size(), 1U);
  EXPECT_GT(substituted_families(config, "monospace").size(), 1U);
  EXPECT_EQ(substituted_families(config, "Noto Sans CJK TC").front(), "Noto Sans CJK TC");
  // Our own process (whose GTK may reload the configuration) keeps the system's lists.
  EXPECT_GT(substituted_families(config, "system-ui", "murmurline").size(), 1U);
  FcConfigDestroy(config);
}

// A restart starts this program again in the environment it has, where the variable names the
// file the instance before wrote: the new instance writes its own rather than keep that one as
// a configuration of the user's (here a stale one, without the rules).
TEST(ShellWindow, ARestartedInstanceWritesItsOwnFontConfiguration) {
  (void)the_app();
  const char* file = std::getenv("FONTCONFIG_FILE");
  ASSERT_TRUE(file && *file) << "the shell gave the web processes no font configuration";
  const auto stale = std::filesystem::path(file).parent_path() /
                     ("fonts-stale" + std::to_string(::getpid()) + ".conf");
  std::ofstream(stale) << "<?xml version=\"1.0\"?>\n<fontconfig><include ignore_missing=\"yes\">"
                          "/etc/fonts/fonts.conf</include></fontconfig>\n";
  gchar** env = g_environ_setenv(g_get_environ(), "FONTCONFIG_FILE", stale.c_str(), TRUE);
  std::string filter =
      "--gtest_filter=ShellWindow."
      "InterfaceFontNamesOneFamilyAndTheGenericFamiliesKeepTheSystemsLists";
  std::vector<char*> argv{const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
  gchar* out = nullptr;
  int status = -1;
  GError* err = nullptr;
  const bool ran = g_spawn_sync(nullptr, argv.data(), env, G_SPAWN_STDERR_TO_DEV_NULL, nullptr,
                                nullptr, &out, nullptr, &status, &err);
  g_strfreev(env);
  std::filesystem::remove(stale);
  ASSERT_TRUE(ran) << err->message;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  g_free(out);
}

// WebKit's connection threads in the program spin on the heap's locks; made real-time (as root
// may, or through RealtimeKit) one of them held a core for a second while the ordinary thread
// holding the lock waited behind it. No thread of the program runs real-time.
TEST(ShellWindow, NoThreadOfTheProgramRunsRealTime) {
  Window w = open("main", "events");
  ASSERT_TRUE(inbox().wait_kind("ready", "main"));
  int receive_queues = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    const pid_t tid = std::stoi(task.path().filename().string());
    const int policy = ::sched_getscheduler(tid);
    if (policy < 0) continue;  // the thread has ended meanwhile
    if (name == "ReceiveQueue") ++receive_queues;
    const int base = policy & ~SCHED_RESET_ON_FORK;
    EXPECT_TRUE(base != SCHED_FIFO && base != SCHED_RR) << "thread " << tid << " " << name;
  }
  EXPECT_GT(receive_queues, 0) << "no connection thread to look at";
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
  EXPECT_EQ((*rb)["result"],
            Json::parse(R"([["to-all", 1], ["to-one", {"n": 2}], ["to-one", 3]])"));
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
            Json({{"ok", false},
                  {"error", "Command plugin:global-shortcut|register_all not allowed by ACL"}}));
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
    webkit_web_view_load_html(main.webview(), ("<title></title>" + script).c_str(),
                              "https://remote.example/");
  }));
  std::string title;
  while (title.empty()) {  // however slow the page is: the test's own time-out is the guard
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
  while (size && size->height < 400) {  // the X server answers later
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

// Without a GPU the shell keeps GL out of its own process only while GTK and WebKit start:
// the pages' web process and whatever the program starts later get the user's environment
// (with glvnd's vendors hidden, a web process aborts).
TEST(ShellWindow, GlIsSwitchedOffOnlyWhileTheShellStarts) {
  std::ifstream f("/proc/self/environ");  // as the process started
  std::string started((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  for (const char* name : {"GDK_GL", "__EGL_VENDOR_LIBRARY_DIRS"}) {
    if (('\0' + started).find('\0' + std::string(name) + "=") != std::string::npos)
      GTEST_SKIP() << name << " was set by the runner";
    EXPECT_EQ(std::getenv(name), nullptr) << name;
  }
  Window w = open("main", "idle");
  EXPECT_TRUE(inbox().wait_kind("ready", "main")) << "the page runs in its web process";
  ASSERT_TRUE(w.destroy());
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

// A window of this process that offers `uris` as text/uri-list when dragged, as a file
// manager does. `ended` counts its drags that GTK has finished: after that the drop target
// hears nothing more of them.
struct DragSource {
  GtkWidget* window;
  std::shared_ptr<std::atomic<int>> ended;
};
DragSource make_drag_source(std::vector<std::string> uris) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(win), 200, 200);
  gtk_window_move(GTK_WINDOW(win), 40, 80);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("files"));
  gtk_container_add(GTK_CONTAINER(win), box);
  GtkTargetEntry entry{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &entry, 1, GDK_ACTION_COPY);
  auto* list = new std::vector<std::string>(std::move(uris));
  g_signal_connect_data(
      box, "drag-data-get",
      G_CALLBACK(
          +[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer p) {
            auto* l = static_cast<std::vector<std::string>*>(p);
            std::vector<gchar*> v;
            for (auto& u : *l) v.push_back(u.data());
            v.push_back(nullptr);
            gtk_selection_data_set_uris(data, v.data());
          }),
      list, [](gpointer p, GClosure*) { delete static_cast<std::vector<std::string>*>(p); },
      GConnectFlags(0));
  auto ended = std::make_shared<std::atomic<int>>(0);
  g_signal_connect_data(
      box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer p) {
        ++*static_cast<std::shared_ptr<std::atomic<int>>*>(p)->get();
      }),
      new std::shared_ptr<std::atomic<int>>(ended),
      [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<std::atomic<int>>*>(p); },
      GConnectFlags(0));
  gtk_widget_show_all(win);
  return {win, ended};
}

// The centre of a window on the screen, once the X server has mapped it (however long that
// takes).
std::optional<std::pair<int, int>> centre_of(GtkWidget* win) {
  for (;;) {
    auto c = *run_on_main([win]() -> std::optional<std::pair<int, int>> {
      GdkWindow* g = gtk_widget_get_window(win);
      if (!g || !gdk_window_is_viewable(g)) return std::nullopt;
      int x = 0, y = 0;
      gdk_window_get_origin(g, &x, &y);
      return std::make_pair(x + gtk_widget_get_allocated_width(win) / 2,
                            y + gtk_widget_get_allocated_height(win) / 2);
    });
    if (c) return c;
    std::this_thread::sleep_for(20ms);
  }
}

std::string theme_variant_of(GtkWidget* win) {
  return *run_on_main([win] {
    GdkWindow* g = gtk_widget_get_window(win);
    if (!g) return std::string();
    Display* d = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(g));
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* value = nullptr;
    std::string out;
    if (XGetWindowProperty(d, GDK_WINDOW_XID(g), XInternAtom(d, "_GTK_THEME_VARIANT", False), 0, 64,
                           False, AnyPropertyType, &type, &format, &n, &after, &value) == Success &&
        value) {
      out.assign(reinterpret_cast<char*>(value), n);
      XFree(value);
    }
    return out;
  });
}

std::string wm_class_of(GtkWidget* win) {
  return *run_on_main([win] {
    GdkWindow* g = gtk_widget_get_window(win);
    XClassHint hint{};
    std::string out;
    if (g &&
        XGetClassHint(GDK_DISPLAY_XDISPLAY(gdk_window_get_display(g)), GDK_WINDOW_XID(g), &hint)) {
      out = hint.res_class ? hint.res_class : "";
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    return out;
  });
}

TEST(ShellWindow, FilesDroppedFromAnotherWindowArriveAsLocalPathsAndThePageStays) {
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool missing";
  const std::vector<std::string> paths = {"/tmp/murmur drop/mod\xc3\xa8le.onnx",
                                          "/tmp/murmur drop/mod\xc3\xa8le.onnx.data"};
  std::vector<std::string> uris;
  for (const auto& p : paths) {
    gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    uris.emplace_back(u);
    g_free(u);
  }
  uris.insert(uris.begin() + 1, "https://example.com/remote.onnx");  // not a local file: left out

  WindowConfig cfg;
  cfg.label = "main";
  cfg.url = "index.html?scenario=dragdrop&label=main";
  cfg.width = 400;
  cfg.height = 300;
  cfg.position = Position{600, 80};
  cfg.theme = Theme::Dark;
  auto w = the_app().create_window(cfg);
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE(inbox().wait_kind("ready", "main"));
  DragSource dragged = *run_on_main([&] { return make_drag_source(uris); });
  GtkWidget* source = dragged.window;
  // However slow GTK is on a busy machine: the test's own time-out is the guard.
  auto until_ended = [&](int n) {
    while (*dragged.ended < n) std::this_thread::sleep_for(10ms);
  };
  // Navigations the view is asked to decide on after the page is up: a drop that reached
  // WebKit would open the dropped file as the page.
  auto navigations = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(run_on_main([&] {
    g_signal_connect_data(
        w->webview(), "decide-policy",
        G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType type,
                       gpointer p) -> gboolean {
          if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            ++*static_cast<std::shared_ptr<std::atomic<int>>*>(p)->get();
          return FALSE;  // only watched: WebKit decides as it would
        }),
        new std::shared_ptr<std::atomic<int>>(navigations),
        [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<std::atomic<int>>*>(p); },
        GConnectFlags(0));
  }));
  auto from = centre_of(source);
  auto to = centre_of(GTK_WIDGET(w->gtk_window()));
  ASSERT_TRUE(from && to);
  EXPECT_EQ(theme_variant_of(GTK_WIDGET(w->gtk_window())), "dark")
      << "the title bar follows the dark variant";
  EXPECT_EQ(wm_class_of(GTK_WIDGET(w->gtk_window())), "Murmurline") << "what StartupWMClass names";

  auto drag = [&](std::pair<int, int> end) {
    std::string cmd = fmt::format(
        "xdotool mousemove {0} {1} sleep 0.2 mousedown 1 sleep 0.2 mousemove {2} {3} sleep 0.2 "
        "mousemove {4} {5} "
        "sleep 0.3 mousemove {6} {7} sleep 0.3 mousemove {8} {9} sleep 0.3 mouseup 1",
        from->first, from->second, from->first + 20, from->second + 20,
        (from->first + to->first) / 2, to->second, to->first, to->second, end.first, end.second);
    return std::system(cmd.c_str());
  };
  auto next = [&] {
    auto m = inbox().wait_kind("report", "main");
    return m ? (*m)["result"] : Json();
  };

  // Over the window and back out, released over the source: over, then leave.
  ASSERT_EQ(drag(*from), 0);
  Json over = next();
  EXPECT_EQ(over["type"], "over") << over.dump();
  EXPECT_TRUE(over["position"].is_object()) << over.dump();
  EXPECT_EQ(next()["type"], "leave");
  // GTK slides the refused drag back to its source first; it ends the drag before the slide,
  // which leaves no event of its own to wait for.
  std::this_thread::sleep_for(1s);

  // Dropped on the window: the local paths in the order given, and the page stays.
  ASSERT_EQ(drag({to->first + 10, to->second + 10}), 0);
  EXPECT_EQ(next()["type"], "over");
  Json drop = next();
  ASSERT_EQ(drop["type"], "drop") << drop.dump();
  EXPECT_EQ(drop["paths"], Json(paths));
  EXPECT_TRUE(drop["page"].get<std::string>().starts_with("app://localhost/index.html"))
      << drop.dump();
  // Once GTK has finished the drag the window hears nothing more of it. A marker sent after
  // that comes back after every drag event the page was given, and after the web process has
  // handled all that was sent to it before: a navigation the drop had started would have been
  // put to the view first.
  until_ended(2);
  ASSERT_TRUE(the_app().emit_to("main", "shell://drag-drop", Json{{"type", "marker"}}));
  EXPECT_EQ(next()["type"], "marker") << "a further drag event after the drop";
  EXPECT_EQ(*navigations, 0) << "the drop reached the web view";
  auto url = w->url();
  ASSERT_TRUE(url);
  EXPECT_TRUE(url->starts_with("app://localhost/index.html?scenario=dragdrop")) << *url;

  ASSERT_TRUE(run_on_main([source] { gtk_widget_destroy(source); }));
  ASSERT_TRUE(w->destroy());
}

std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

TEST(ShellDesktop, TrayMenuWithoutAStatusNotifierHostFallsBackToAStatusIcon) {
  std::promise<std::string> chosen;
  TrayConfig cfg;
  cfg.icon = Image{2, 2, std::vector<std::uint8_t>(16, 200)};
  cfg.tooltip = "Murmurline";
  cfg.menu = {{"show", "Show"}, {"toggle_recording", "Start Recording"}, {"quit", "Quit"}};
  cfg.on_menu = [&chosen](App&, const std::string& id) { chosen.set_value(id); };
  auto tray = the_app().create_tray(cfg);
  ASSERT_TRUE(tray) << tray.error();
  EXPECT_EQ(tray->backend(), TrayBackend::StatusIcon);
  auto item = tray->item("toggle_recording");
  ASSERT_TRUE(item);
  // From a worker thread, as the tray status indicator does.
  std::thread([&] { EXPECT_TRUE(item->set_text("Stop Recording")); }).join();
  EXPECT_EQ(item->text(), std::string("Stop Recording"));
  EXPECT_TRUE(tray->set_tooltip("Murmurline (Recording)"));
  EXPECT_TRUE(tray->set_icon(Image{2, 2, std::vector<std::uint8_t>(16, 9)}));
  EXPECT_FALSE(tray->set_icon(Image{2, 2, {}}));
  ASSERT_TRUE(item->activate());
  auto f = chosen.get_future();
  f.wait();
  EXPECT_EQ(f.get(), "toggle_recording");
  EXPECT_TRUE(tray->set_visible(false));
}

TEST(ShellDesktop, ClipboardTextIsReadableByOtherProgramsWhileWeRun) {
  if (std::system("command -v xclip >/dev/null 2>&1") != 0) GTEST_SKIP() << "xclip missing";
  ASSERT_TRUE(the_app().write_clipboard("hello from murmurline \xc3\xa9"));
  EXPECT_EQ(run_capture("xclip -o -selection clipboard"), "hello from murmurline \xc3\xa9");
  auto back = the_app().read_clipboard();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::optional<std::string>("hello from murmurline \xc3\xa9"));
}

TEST(ShellDesktop, ShortcutsParseTheAcceleratorSpellings) {
  struct Case {
    const char* text;
    const char* canonical;
  } cases[] = {
      {"CommandOrControl+Shift+Space", "shift+control+Space"},
      {"ctrl+shift+space", "shift+control+Space"},
      {"F5", "F5"},
      {"Alt+KeyA", "alt+A"},
      {"Super+1", "super+Digit1"},
      {"Control+ArrowUp", "control+ArrowUp"},
  };
  for (const auto& c : cases) {
    auto s = Shortcut::parse(c.text);
    ASSERT_TRUE(s) << c.text << ": " << s.error();
    EXPECT_EQ(s->to_string(), c.canonical);
  }
  for (const char* bad : {"", "Ctrl+", "Hyper+A", "Ctrl+NoSuchKey", "Ctrl++"})
    EXPECT_FALSE(Shortcut::parse(bad)) << bad;
}

TEST(ShellDesktop, GlobalShortcutsFireWithLockKeysAndReportATakenKey) {
  if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool missing";
  Shortcut s = *Shortcut::parse("Ctrl+Shift+Space");
  ASSERT_TRUE(the_app().register_shortcut(s));
  EXPECT_TRUE(the_app().is_shortcut_registered(s));
  ASSERT_EQ(std::system("xdotool key ctrl+shift+space"), 0);
  EXPECT_TRUE(inbox().wait_kind("shortcut", "shift+control+Space Pressed"));
  EXPECT_TRUE(inbox().wait_kind("shortcut", "shift+control+Space Released"));
  // NumLock on: the grab of the lock-key variant still fires.
  ASSERT_EQ(std::system("xdotool key Num_Lock key ctrl+shift+space key Num_Lock"), 0);
  EXPECT_TRUE(inbox().wait_kind("shortcut", "shift+control+Space Pressed"));

  Display* other = XOpenDisplay(nullptr);
  ASSERT_TRUE(other);
  XGrabKey(other, XKeysymToKeycode(other, XK_F7), ControlMask, DefaultRootWindow(other), False,
           GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  auto taken = the_app().register_shortcut(*Shortcut::parse("Ctrl+F7"));
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().find("held by another program"), std::string::npos) << taken.error();
  EXPECT_FALSE(the_app().is_shortcut_registered(*Shortcut::parse("Ctrl+F7")));
  XCloseDisplay(other);

  ASSERT_TRUE(the_app().unregister_shortcut(s));
  EXPECT_FALSE(the_app().is_shortcut_registered(s));
}

// An exiting process must not hang on a main loop that is busy or stuck: releasing the
// shortcuts waits only so long, and happens later when the loop gets to it.
TEST(ShellDesktop, UnregisteringEveryShortcutDoesNotWaitForABlockedMainLoop) {
  Shortcut s = *Shortcut::parse("Ctrl+Alt+F9");
  ASSERT_TRUE(the_app().register_shortcut(s));
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> blocked;
  ASSERT_TRUE(post_to_main([released, &blocked] {
    blocked.set_value();
    released.wait();
  }));
  blocked.get_future().wait();
  auto r = the_app().unregister_all_shortcuts(200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the main thread did not answer within 200 ms");
  EXPECT_EQ(released.wait_for(0s), std::future_status::timeout);  // still blocked when it gave up
  release.set_value();
  EXPECT_FALSE(the_app().is_shortcut_registered(s));  // done once the loop ran again
  ASSERT_TRUE(the_app().register_shortcut(s));
  EXPECT_TRUE(the_app().unregister_all_shortcuts());
  EXPECT_FALSE(the_app().is_shortcut_registered(s));
}

}  // namespace

int main(int argc, char** argv) {
  murmurline::testing::run_shell_tests(argc, argv,
                                       murmur::shell::testing::TestShellEnvironment::app());
}
