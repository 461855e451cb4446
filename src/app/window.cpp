/*
 * Places, shows and closes the application's windows and answers tray, shortcut and second-launch
 * events. create_splash_window puts up the splash; show_main_window later places the main window
 * over it, raises it and closes the splash. start_splash_watchdog does the raising and closing
 * from its own thread if main is still hidden after the delay. Windows are looked up by label on
 * each use, so a missing window is a normal case and the labels must match those given at
 * creation.
 */
#include "app/window.hpp"

#include <glib.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <thread>

#include "app/shutdown.hpp"
#include "core/log.hpp"

namespace murmurline::app {
namespace {
constexpr const char* kWindowTarget = "murmurline_lib::setup::window";
constexpr const char* kTrayTarget = "murmurline_lib::setup::tray";
constexpr const char* kLibTarget = "murmurline_lib";

// Failures are ignored step by step, so a window that cannot be unminimized is still shown and
// focused.
void raise(const murmur::shell::Window& w, bool unminimize) {
  if (unminimize) (void)w.unminimize();
  (void)w.show();
  (void)w.set_focus();
}

// What the idle callback needs to undo the toggle: the original flag and the size from before it.
// The source's destroy callback drops the window reference and frees this object.
struct ResizeNudge {
  GtkWindow* window;
  gboolean resizable;
  int width, height;
};
}  // namespace

// Halves are taken with integer division and signed values, so the result may be negative. A 475 x
// 400 splash at (100, 100) has its centre at (337, 300); a 650 x 720 main then goes to (12, -60).
murmur::shell::Position centre_over(murmur::shell::Position sp, murmur::shell::Size ss,
                                    murmur::shell::Size ms) {
  const std::int32_t cx = sp.x + static_cast<std::int32_t>(ss.width) / 2;
  const std::int32_t cy = sp.y + static_cast<std::int32_t>(ss.height) / 2;
  return {cx - static_cast<std::int32_t>(ms.width) / 2,
          cy - static_cast<std::int32_t>(ms.height) / 2};
}

std::expected<nlohmann::ordered_json, std::string> show_main_window(const murmur::shell::App& app) {
  auto main = app.window("main");
  if (main) {
    bool placed = false;
    // Placing over the splash needs all three geometry queries to succeed. If there is no splash,
    // a query fails or the move is refused, placed stays false and main is centred by the shell
    // instead.
    if (auto splash = app.window("splash")) {
      auto sp = splash->outer_position();
      auto ss = splash->outer_size();
      auto ms = main->outer_size();
      if (sp && ss && ms) {
        // These two values only feed the log line; centre_over works out the same centre itself.
        const std::int32_t cx = sp->x + static_cast<std::int32_t>(ss->width) / 2;
        const std::int32_t cy = sp->y + static_cast<std::int32_t>(ss->height) / 2;
        auto target = centre_over(*sp, *ss, *ms);
        core::log::debug(kWindowTarget,
                         "[Window] Splash center: ({}, {}), placing main at ({}, {})", cx, cy,
                         target.x, target.y);
        placed = main->set_position(target).has_value();
      }
    }
    if (!placed) {
      core::log::debug(kWindowTarget, "[Window] Centering main window");
      (void)main->center();
    }
    if (auto pos = main->outer_position())
      core::log::debug(kWindowTarget, "[Window] Main position after set: ({}, {})", pos->x, pos->y);
    raise(*main, true);
    // WebKitGTK sometimes keeps a stale layout after the first show; toggling the resizable
    // flag and restoring it on the next idle pass makes GTK lay the window out again.
    if (GtkWindow* gtk = main->gtk_window()) {
      // The size is read before the flag changes, so that the idle pass can restore it along with
      // the flag.
      int w = 0, h = 0;
      gtk_window_get_size(gtk, &w, &h);
      gboolean r = gtk_window_get_resizable(gtk);
      gtk_window_set_resizable(gtk, !r);
      GMainContext* ctx = g_main_context_default();
      if (g_main_context_acquire(ctx)) {
        auto* nudge = new ResizeNudge{gtk, r, w, h};
        // The extra reference keeps the window object valid until the idle callback has run, even
        // if the window is destroyed before that.
        g_object_ref(gtk);
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer data) -> gboolean {
              auto* n = static_cast<ResizeNudge*>(data);
              gtk_window_set_resizable(n->window, n->resizable);
              gtk_window_resize(n->window, n->width, n->height);
              return G_SOURCE_REMOVE;
            },
            nudge,
            [](gpointer data) {
              auto* n = static_cast<ResizeNudge*>(data);
              g_object_unref(n->window);
              delete n;
            });
        g_main_context_release(ctx);
      }
    }
  }
  // Comes after main is raised, so the splash stays up until then, and runs even when main does
  // not exist.
  if (auto splash = app.window("splash")) (void)splash->close();
  return nlohmann::ordered_json(nullptr);
}

void on_second_instance(murmur::shell::App& app, std::vector<std::string>, std::string) {
  if (auto main = app.window("main")) {
    raise(*main, true);
  } else {
    core::log::warn(kLibTarget,
                    "single-instance: main window not yet created, skipping show/focus");
  }
}

void on_global_shortcut(murmur::shell::App& app, const murmur::shell::Shortcut& shortcut,
                        murmur::shell::ShortcutState state) {
  // A key press is followed by a release event; without the state check one F5 would reload the
  // page twice.
  if (state != murmur::shell::ShortcutState::Pressed || shortcut.key != "F5") return;
  core::log::info(kLibTarget, "F5 pressed - reloading webview");
  if (auto main = app.window("main")) (void)main->eval("window.location.reload()");
}

void on_window_close_requested(const murmur::shell::WindowEvent& event) {
  if (event.kind != murmur::shell::WindowEventKind::CloseRequested) return;
  core::log::info(kLibTarget, "Window close requested (Linux) - quitting app (no tray on WSL)");
  force_exit(0);
}

void on_tray_menu_event(murmur::shell::App& app, const std::string& id) {
  if (id == "toggle_recording") {
    core::log::info(kTrayTarget, "Toggle recording requested from tray menu");
    // Recording is not toggled here: the request only goes out as an event, and nothing is sent
    // while main does not exist.
    if (app.window("main")) (void)app.emit("tray-toggle-recording", nullptr);
  } else if (id == "quit") {
    core::log::info(kTrayTarget, "Quit requested from tray menu");
    force_exit(0);
  } else if (id == "show") {
    if (auto main = app.window("main")) raise(*main, false);
  }
}

void on_tray_icon_click(murmur::shell::App& app, const murmur::shell::TrayIconEvent& event) {
  if (event.kind != murmur::shell::TrayEventKind::DoubleClick ||
      event.button != murmur::shell::MouseButton::Left)
    return;
  if (auto main = app.window("main")) raise(*main, true);
}

const std::string& splash_page() {
  // Built on the first call and kept for the rest of the run, so the returned reference stays
  // valid. The included file supplies the string literal.
  static const std::string page =
#include "app/splash_page.inc"
      ;
  return page;
}

std::string splash_data_url() {
  // Base64 lets the HTML stand in a URL without escaping characters such as # and %. The buffer is
  // allocated by GLib, so it must go back through g_free once url holds a copy.
  gchar* b64 =
      g_base64_encode(reinterpret_cast<const guchar*>(splash_page().data()), splash_page().size());
  std::string url = std::string("data:text/html;base64,") + b64;
  g_free(b64);
  return url;
}

void create_splash_window(murmur::shell::App& app) {
  murmur::shell::WindowConfig cfg;
  cfg.label = "splash";
  cfg.title = app.config().product_name;
  cfg.url = splash_data_url();
  cfg.width = 475;
  cfg.height = 400;
  cfg.center = true;
  cfg.decorations = true;
  cfg.resizable = false;
  cfg.visible = true;
  // The same colour as main's background in main_window_config; change both together to keep the
  // handover even.
  cfg.background = {9, 9, 11, 255};
  // The splash opens while `main`'s page is starting: on `main`'s web process it costs no
  // second engine start competing with the one that boots the pages.
  cfg.shares_process_of = "main";
  if (auto w = app.create_window(std::move(cfg)); !w) {
    core::log::warn(kLibTarget, "Splash window unavailable: {}",
                    "failed to create splash window: " + w.error());
  } else {
    core::log::info(kLibTarget, "Splash window created");
  }
}

std::chrono::milliseconds splash_watchdog_delay() {
  if (const char* v = std::getenv("MURMURLINE_SPLASH_WATCHDOG_MS"); v && *v) {
    char* end = nullptr;
    long ms = std::strtol(v, &end, 10);
    // The whole value must be a non-negative number: "1500" gives 1500 ms and "0" no wait, while
    // "12x" and "-5" fall through to the 20 seconds below.
    if (end && *end == '\0' && ms >= 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::seconds(20);
}

void start_splash_watchdog(murmur::shell::App app, std::chrono::milliseconds delay) {
  // The thread is detached and outlives this call, so it holds its own app handle and delay
  // instead of references.
  std::thread([app = std::move(app), delay] {
    // sleep_until on the steady clock resumes after signals for the remaining time.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + delay);
    auto main = app.window("main");
    if (!main) return;
    auto visible = main->is_visible();
    // A failed visibility query counts as hidden, so main is then shown anyway.
    if (visible && *visible) return;
    core::log::warn(kLibTarget,
                    "Splash watchdog: main window still hidden after {}s - force-showing (frontend "
                    "likely failed to "
                    "boot)",
                    std::chrono::duration_cast<std::chrono::seconds>(delay).count());
    raise(*main, true);
    if (auto splash = app.window("splash")) (void)splash->close();
  }).detach();
}

}  // namespace murmurline::app
