// Windows and their web views: creation, window signals, automation, the window handle.
#include <cmath>
#include <cstdio>

#include "automation_trace.hpp"
#include "internal.hpp"

namespace murmur::shell {

namespace {

std::string closed_error(const std::string& label) { return "window " + label + " is closed"; }

// -------- window signals

struct WindowRef {
  std::weak_ptr<WindowImpl> window;
};

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto w = static_cast<WindowRef*>(data)->window.lock();
  if (!w) return FALSE;
  WindowEvent ev{WindowEventKind::CloseRequested, w->label};
  w->fire(ev);
  return *ev.prevented_ ? TRUE : FALSE;  // FALSE lets GTK destroy the window
}

void on_destroy(GtkWidget*, gpointer data) {
  auto w = static_cast<WindowRef*>(data)->window.lock();
  if (!w) return;
  auto app = w->app.lock();
  // The page goes with its window: end its web process now rather than leave it to notice
  // the closed connection later. A web process that outlives its window (or the program,
  // which ends with _exit) keeps the program's standard output and error open and can sit
  // in start-up for a long time on a loaded machine.
  // Not under automation: WebDriver takes an ended web process for a crashed page and drops
  // its whole session, and the driver ends the program's processes itself.
  // A process that another open window's page still runs on is left to that window.
  const bool last_on_process = !w->process_share || w->process_share.use_count() == 1;
  w->process_share.reset();
  if (w->view && app && !app->config.automation && last_on_process)
    webkit_web_view_terminate_web_process(w->view);
  drop_drag_state(*w);
  w->window = nullptr;
  w->view = nullptr;
  w->ucm = nullptr;
  if (app) {
    std::lock_guard lock(app->windows_mu);
    auto it = app->windows.find(w->label);
    if (it != app->windows.end() && it->second == w) app->windows.erase(it);
  }
  // The loop goes on without windows (the tray may still be there); the application
  // decides when to exit.
  w->fire(WindowEvent{WindowEventKind::Destroyed, w->label});
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* ev, gpointer data) {
  auto w = static_cast<WindowRef*>(data)->window.lock();
  if (!w) return FALSE;
  int scale = gtk_widget_get_scale_factor(widget);
  WindowEvent resized{WindowEventKind::Resized, w->label};
  resized.size = {static_cast<std::uint32_t>(ev->width * scale),
                  static_cast<std::uint32_t>(ev->height * scale)};
  w->fire(resized);
  if (auto app = w->app.lock()) {
    std::string label = w->label;
    app->deliver_event(&label, "shell://window-resized",
                       Json{{"width", resized.size.width}, {"height", resized.size.height}}, false);
  }
  return FALSE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus* ev, gpointer data) {
  auto w = static_cast<WindowRef*>(data)->window.lock();
  if (w)
    w->fire(WindowEvent{ev->in ? WindowEventKind::Focused : WindowEventKind::Unfocused, w->label});
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto w = static_cast<WindowRef*>(data)->window.lock();
  // A new document: the old page's listeners are gone.
  if (w && event == WEBKIT_LOAD_COMMITTED) w->listened.clear();
}

void on_view_close(WebKitWebView*, gpointer data) {
  auto w = static_cast<WindowRef*>(data)->window.lock();
  if (w && w->window) gtk_widget_destroy(w->window);
}

void free_window_ref(gpointer data, GClosure*) { delete static_cast<WindowRef*>(data); }

template <class Fn>
void connect(gpointer obj, const char* signal, Fn fn, const std::shared_ptr<WindowImpl>& w) {
  g_signal_connect_data(obj, signal, G_CALLBACK(fn), new WindowRef{w}, free_window_ref,
                        GConnectFlags(0));
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  std::shared_ptr<WindowImpl> w = app->find_window("main");
  if (!w) {
    std::lock_guard lock(app->windows_mu);
    if (!app->windows.empty()) w = app->windows.begin()->second;
  }
  return w ? w->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* app = static_cast<AppImpl*>(data);
  log(LogLevel::Info, kLogTarget, "automation session started");
  WebKitApplicationInfo* info = webkit_application_info_new();
  std::string name = app->config.product_name;
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  webkit_application_info_set_name(info, name.c_str());
  unsigned v[3] = {0, 0, 0};
  std::sscanf(app->config.version.c_str(), "%u.%u.%u", &v[0], &v[1], &v[2]);
  webkit_application_info_set_version(info, v[0], v[1], v[2]);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), app);
}

// Under automation every page records its bridge calls and timers for WebDriver to read back
// (scripts/automation_trace.js). It runs before the page's own scripts.
void add_automation_trace(WebKitUserContentManager* ucm, const std::string& label) {
  // The script is a function expression (scripts/automation_trace.js); the call is added here.
  const std::string script = std::string(kAutomationTraceScript) + "(" +
                             protocol::to_text(Json(label)) + ", " +
                             std::to_string(static_cast<double>(g_get_real_time()) / 1000.0) + ");";
  WebKitUserScript* us =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
}

void set_feature(WebKitSettings* settings, const char* identifier, bool on) {
  WebKitFeatureList* all = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
    WebKitFeature* f = webkit_feature_list_get(all, i);
    if (g_strcmp0(webkit_feature_get_identifier(f), identifier) == 0)
      webkit_settings_set_feature_enabled(settings, f, on ? TRUE : FALSE);
  }
  webkit_feature_list_unref(all);
}

// A small animation should cost the pixels it changes. Without compositing WebKit paints and
// sends only the changed rectangles; with it, the compositor by default redraws every layer
// of the window for each frame unless it is told to use the damage it already tracks.
void tune_drawing(WebKitSettings* settings, bool compositing) {
  if (!compositing) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    return;
  }
  set_feature(settings, "UseDamagingInformationForCompositing", true);
}

void ensure_context(AppImpl& app) {
  static bool done = false;
  if (done) return;
  done = true;
  register_asset_scheme(app);
  if (app.config.automation) {
    webkit_web_context_set_automation_allowed(app.context, TRUE);
    g_signal_connect(app.context, "automation-started", G_CALLBACK(on_automation_started), &app);
  }
  if (app.config.default_window_icon && !app.config.default_window_icon->rgba.empty()) {
    auto& img = *app.config.default_window_icon;
    GBytes* b = g_bytes_new(img.rgba.data(), img.rgba.size());
    GdkPixbuf* pb =
        gdk_pixbuf_new_from_bytes(b, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(img.width),
                                  static_cast<int>(img.height), static_cast<int>(img.width * 4));
    gtk_window_set_default_icon(pb);
    g_object_unref(pb);
    g_bytes_unref(b);
  }
}

}  // namespace

// ---------------------------------------------------------------- window impl

void WindowImpl::fire(const WindowEvent& ev) {
  std::vector<WindowEventHandler> hs;
  {
    std::lock_guard lock(handlers_mu);
    hs = handlers;
  }
  for (auto& h : hs) {
    try {
      h(ev);
    } catch (const std::exception& e) {
      log(LogLevel::Error, kLogTarget, std::string("window event handler failed: ") + e.what());
    }
  }
}

std::expected<GtkWindow*, std::string> WindowImpl::gtk() const {
  if (!window) return std::unexpected(closed_error(label));
  return GTK_WINDOW(window);
}

std::expected<Window, std::string> AppImpl::create_window_main(const WindowConfig& cfg) {
  if (cfg.label.empty()) return std::unexpected(std::string("a window needs a label"));
  if (find_window(cfg.label))
    return std::unexpected("a window labelled " + cfg.label + " already exists");
  ensure_context(*this);
  auto w = std::make_shared<WindowImpl>();
  w->label = cfg.label;
  w->config = cfg;
  w->app = weak_from_this();

  w->ucm = webkit_user_content_manager_new();
  install_script_bridge(w);
  if (config.automation) add_automation_trace(w->ucm, cfg.label);
  for (const auto& script : config.page_scripts) {
    WebKitUserScript* us =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->ucm, us);
    webkit_user_script_unref(us);
  }

  std::shared_ptr<WindowImpl> related =
      cfg.shares_process_of.empty() ? nullptr : find_window(cfg.shares_process_of);
  if (related && related->view) {
    if (!related->process_share) related->process_share = std::make_shared<int>(0);
    w->process_share = related->process_share;
  } else {
    related = nullptr;
  }
  // A related view takes its web context from the view it shares a process with (the same
  // context); WebKit refuses both at once with a critical warning.
  w->view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, related ? "related-view" : "web-context",
                   related ? static_cast<gpointer>(related->view) : static_cast<gpointer>(context),
                   "user-content-manager", w->ucm, "is-controlled-by-automation",
                   config.automation ? TRUE : FALSE, nullptr));
  g_object_unref(w->ucm);  // the view keeps it
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, cfg.devtools ? TRUE : FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  // One page per window and no way back to an earlier one: nothing to keep for going back.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  tune_drawing(settings, uses_compositing(config));
  GdkRGBA bg{cfg.background.r / 255.0, cfg.background.g / 255.0, cfg.background.b / 255.0,
             cfg.background.a / 255.0};
  webkit_web_view_set_background_color(w->view, &bg);

  if (cfg.theme != Theme::System) {
    // Before the window is realized, so its title bar starts in the chosen variant.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 cfg.theme == Theme::Dark ? TRUE : FALSE, nullptr);
  }
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(w->window);
  gtk_window_set_title(gw, cfg.title.c_str());
  gtk_window_set_default_size(gw, static_cast<int>(std::lround(cfg.width)),
                              static_cast<int>(std::lround(cfg.height)));
  gtk_window_set_resizable(gw, cfg.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(gw, cfg.decorations ? TRUE : FALSE);
  gtk_window_set_accept_focus(gw, cfg.focus ? TRUE : FALSE);
  if (cfg.min_size) {
    GdkGeometry geo{};
    geo.min_width = static_cast<int>(cfg.min_size->width);
    geo.min_height = static_cast<int>(cfg.min_size->height);
    gtk_window_set_geometry_hints(gw, nullptr, &geo, GDK_HINT_MIN_SIZE);
  }
  if (cfg.center)
    gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  else if (cfg.position)
    gtk_window_move(gw, cfg.position->x, cfg.position->y);
  {
    // The window's own colour before the page paints.
    GtkCssProvider* css = gtk_css_provider_new();
    char buf[96];
    std::snprintf(buf, sizeof buf, "window { background-color: rgba(%d,%d,%d,%.3f); }",
                  cfg.background.r, cfg.background.g, cfg.background.b, cfg.background.a / 255.0);
    gtk_css_provider_load_from_data(css, buf, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(w->window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

  connect(w->window, "delete-event", on_delete_event, w);
  connect(w->window, "destroy", on_destroy, w);
  connect(w->window, "configure-event", on_configure, w);
  connect(w->window, "focus-in-event", on_focus, w);
  connect(w->window, "focus-out-event", on_focus, w);
  connect(w->view, "load-changed", on_load_changed, w);
  connect(w->view, "close", on_view_close, w);
  if (cfg.drag_drop) install_drag_drop(w);

  {
    std::lock_guard lock(windows_mu);
    windows[w->label] = w;
  }
  gtk_widget_show(GTK_WIDGET(w->view));
  if (cfg.visible)
    gtk_widget_show(w->window);
  else
    gtk_widget_realize(w->window);
  webkit_web_view_load_uri(w->view, page_url(cfg.url).c_str());
  return Window(w);
}

// ---------------------------------------------------------------- window handle

namespace {
template <class R, class Fn>
std::expected<R, std::string> with_window(const std::shared_ptr<WindowImpl>& impl, Fn fn) {
  auto r = run_on_main([&]() -> std::expected<R, std::string> {
    auto gw = impl->gtk();
    if (!gw) return std::unexpected(gw.error());
    return fn(*gw);
  });
  if (!r) return std::unexpected(r.error());
  return *r;
}
using Void = std::expected<void, std::string>;

GdkMonitor* monitor_of(GtkWindow* w) {
  GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(w));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  GdkMonitor* m = gdk ? gdk_display_get_monitor_at_window(d, gdk) : nullptr;
  if (!m) m = gdk_display_get_primary_monitor(d);
  if (!m) m = gdk_display_get_monitor(d, 0);
  return m;
}
}  // namespace

const std::string& Window::label() const { return impl_->label; }

std::expected<Position, std::string> Window::outer_position() const {
  return with_window<Position>(impl_, [](GtkWindow* w) -> std::expected<Position, std::string> {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    int x = 0, y = 0;
    if (gdk && gtk_widget_get_visible(GTK_WIDGET(w))) {
      GdkRectangle r;
      gdk_window_get_frame_extents(gdk, &r);
      x = r.x, y = r.y;
    } else {
      gtk_window_get_position(w, &x, &y);
    }
    return Position{x * scale, y * scale};
  });
}

std::expected<Size, std::string> Window::outer_size() const {
  return with_window<Size>(impl_, [](GtkWindow* w) -> std::expected<Size, std::string> {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    int width = 0, height = 0;
    if (gdk && gtk_widget_get_visible(GTK_WIDGET(w))) {
      GdkRectangle r;
      gdk_window_get_frame_extents(gdk, &r);
      width = r.width, height = r.height;
    } else {
      gtk_window_get_size(w, &width, &height);
    }
    return Size{static_cast<std::uint32_t>(width * scale),
                static_cast<std::uint32_t>(height * scale)};
  });
}

std::expected<Size, std::string> Window::inner_size() const {
  return with_window<Size>(impl_, [](GtkWindow* w) -> std::expected<Size, std::string> {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    return Size{static_cast<std::uint32_t>(width * scale),
                static_cast<std::uint32_t>(height * scale)};
  });
}

std::expected<double, std::string> Window::scale_factor() const {
  return with_window<double>(impl_, [](GtkWindow* w) -> std::expected<double, std::string> {
    return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(w)));
  });
}

Void Window::set_position(Position p) const {
  return with_window<void>(impl_, [p](GtkWindow* w) -> Void {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    gtk_window_move(w, p.x / scale, p.y / scale);
    return {};
  });
}

Void Window::set_size(Size s) const {
  return with_window<void>(impl_, [s](GtkWindow* w) -> Void {
    gtk_window_resize(w, static_cast<int>(s.width), static_cast<int>(s.height));
    return {};
  });
}

Void Window::set_min_size(Size s) const {
  return with_window<void>(impl_, [s](GtkWindow* w) -> Void {
    GdkGeometry geo{};
    geo.min_width = static_cast<int>(s.width);
    geo.min_height = static_cast<int>(s.height);
    gtk_window_set_geometry_hints(w, nullptr, &geo, GDK_HINT_MIN_SIZE);
    int cw = 0, ch = 0;
    gtk_window_get_size(w, &cw, &ch);
    if (cw < geo.min_width || ch < geo.min_height)
      gtk_window_resize(w, std::max(cw, geo.min_width), std::max(ch, geo.min_height));
    return {};
  });
}

Void Window::center() const {
  return with_window<void>(impl_, [](GtkWindow* w) -> Void {
    GdkMonitor* m = monitor_of(w);
    if (!m) return std::unexpected(std::string("no monitor"));
    GdkRectangle area;
    gdk_monitor_get_workarea(m, &area);
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    gtk_window_move(w, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
    return {};
  });
}

Void Window::show() const {
  return with_window<void>(impl_, [](GtkWindow* w) -> Void {
    gtk_widget_show(GTK_WIDGET(w));
    return {};
  });
}

Void Window::hide() const {
  return with_window<void>(impl_, [](GtkWindow* w) -> Void {
    gtk_widget_hide(GTK_WIDGET(w));
    return {};
  });
}

Void Window::unminimize() const {
  return with_window<void>(impl_, [](GtkWindow* w) -> Void {
    gtk_window_deiconify(w);
    return {};
  });
}

Void Window::minimize() const {
  return with_window<void>(impl_, [](GtkWindow* w) -> Void {
    gtk_window_iconify(w);
    return {};
  });
}

Void Window::set_focus() const {
  return with_window<void>(impl_, [](GtkWindow* w) -> Void {
    gtk_window_present_with_time(w, GDK_CURRENT_TIME);
    return {};
  });
}

Void Window::set_title(std::string title) const {
  return with_window<void>(impl_, [&title](GtkWindow* w) -> Void {
    gtk_window_set_title(w, title.c_str());
    return {};
  });
}

std::expected<bool, std::string> Window::is_visible() const {
  return with_window<bool>(impl_, [](GtkWindow* w) -> std::expected<bool, std::string> {
    return gtk_widget_get_visible(GTK_WIDGET(w)) == TRUE;
  });
}

std::expected<bool, std::string> Window::is_minimized() const {
  return with_window<bool>(impl_, [](GtkWindow* w) -> std::expected<bool, std::string> {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

std::expected<bool, std::string> Window::is_focused() const {
  return with_window<bool>(impl_, [](GtkWindow* w) -> std::expected<bool, std::string> {
    return gtk_window_has_toplevel_focus(w) == TRUE;
  });
}

std::expected<std::string, std::string> Window::title() const {
  return with_window<std::string>(impl_,
                                  [](GtkWindow* w) -> std::expected<std::string, std::string> {
                                    const char* t = gtk_window_get_title(w);
                                    return std::string(t ? t : "");
                                  });
}

std::expected<std::string, std::string> Window::url() const {
  auto impl = impl_;
  return with_window<std::string>(
      impl_, [impl](GtkWindow*) -> std::expected<std::string, std::string> {
        const char* u = impl->view ? webkit_web_view_get_uri(impl->view) : nullptr;
        return std::string(u ? u : "");
      });
}

Void Window::close() const {
  auto impl = impl_;
  return with_window<void>(impl_, [impl](GtkWindow* w) -> Void {
    WindowEvent ev{WindowEventKind::CloseRequested, impl->label};
    impl->fire(ev);
    if (!*ev.prevented_ && impl->window) gtk_widget_destroy(GTK_WIDGET(w));
    return {};
  });
}

Void Window::destroy() const {
  return with_window<void>(impl_, [](GtkWindow* w) -> Void {
    gtk_widget_destroy(GTK_WIDGET(w));
    return {};
  });
}

Void Window::eval(std::string script) const {
  auto impl = impl_;
  return with_window<void>(impl_, [impl, &script](GtkWindow*) -> Void {
    webkit_web_view_evaluate_javascript(impl->view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
  });
}

Void Window::load_url(std::string url) const {
  auto impl = impl_;
  return with_window<void>(impl_, [impl, &url](GtkWindow*) -> Void {
    auto app = impl->app.lock();
    webkit_web_view_load_uri(impl->view, app ? app->page_url(url).c_str() : url.c_str());
    return {};
  });
}

Void Window::reload() const {
  auto impl = impl_;
  return with_window<void>(impl_, [impl](GtkWindow*) -> Void {
    webkit_web_view_reload(impl->view);
    return {};
  });
}

Void Window::emit(std::string_view event, const Json& payload) const {
  auto app = impl_->app.lock();
  if (!app) return std::unexpected(closed_error(impl_->label));
  return App(app).emit_to(impl_->label, event, payload);
}

void Window::on_window_event(WindowEventHandler handler) const {
  std::lock_guard lock(impl_->handlers_mu);
  impl_->handlers.push_back(std::move(handler));
}

GtkWindow* Window::gtk_window() const {
  return impl_->window ? GTK_WINDOW(impl_->window) : nullptr;
}
WebKitWebView* Window::webview() const { return impl_->view; }

}  // namespace murmur::shell
