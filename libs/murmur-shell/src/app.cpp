#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "internal.hpp"

namespace murmur::shell {

// ---------------------------------------------------------------- logging and panics

namespace {
std::mutex g_log_mu;
LogSink g_log_sink;
std::mutex g_panic_mu;
PanicHook g_panic_hook;

std::filesystem::path env_dir(const char* var, const char* fallback_under_home) {
  const char* v = std::getenv(var);
  if (v && *v && v[0] == '/') return v;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/tmp") / fallback_under_home;
}
}  // namespace

void set_log_sink(LogSink sink) {
  std::lock_guard lock(g_log_mu);
  g_log_sink = std::move(sink);
}

void log(LogLevel level, std::string_view target, std::string_view message) {
  LogSink sink;
  {
    std::lock_guard lock(g_log_mu);
    sink = g_log_sink;
  }
  if (sink) sink(level, target, message);
}

PanicHook set_panic_hook(PanicHook hook) {
  std::lock_guard lock(g_panic_mu);
  std::swap(g_panic_hook, hook);
  return hook;
}

void fatal(std::string_view message) {
  PanicHook hook;
  {
    std::lock_guard lock(g_panic_mu);
    hook = g_panic_hook;
  }
  if (hook) {
    try {
      hook(message);
    } catch (...) {
    }
  }
  std::string line(message);
  line += '\n';
  (void)!::write(2, line.data(), line.size());
  std::abort();
}

// ---------------------------------------------------------------- responder

Responder::State::~State() {
  if (!done && deliver) {
    try {
      deliver(false,
              protocol::to_text(Json("Command " + command + " was dropped without a reply")));
    } catch (...) {
    }
  }
}

Responder::~Responder() = default;

namespace {
// The first reply wins; later ones are ignored.
std::function<void(bool, std::string)> take_deliver(Responder::State* st) {
  if (!st) return {};
  std::lock_guard lock(st->mu);
  if (st->done) return {};
  st->done = true;
  return std::move(st->deliver);
}
}  // namespace

void Responder::resolve(const Json& value) {
  if (auto d = take_deliver(state_.get())) d(true, protocol::to_text(value));
}

void Responder::resolve_ordered(const nlohmann::ordered_json& value) {
  if (auto d = take_deliver(state_.get()))
    d(true, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void Responder::resolve_raw(std::string json_text) {
  auto d = take_deliver(state_.get());
  if (!d) return;
  // One bad reply must not break the page's reply parsing (or smuggle a second value in).
  if (!Json::accept(json_text)) {
    d(false, protocol::to_text(Json("Command " + state_->command + " gave a malformed reply")));
    return;
  }
  d(true, std::move(json_text));
}

void Responder::reject_json(const Json& error) {
  if (auto d = take_deliver(state_.get())) d(false, protocol::to_text(error));
}

bool Responder::done() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

Responder make_responder(std::string command, std::function<void(bool, std::string)> deliver) {
  auto st = std::make_shared<Responder::State>();
  st->command = std::move(command);
  st->deliver = std::move(deliver);
  return Responder(std::move(st));
}

// ---------------------------------------------------------------- plug-in names

namespace plugins {
std::string_view name_of(const Plugin& p) {
  static constexpr std::string_view kNames[] = {
      "single-instance", "deep-link",    "clipboard-manager",
      "global-shortcut", "notification", "dialog",
      "process",         "updater",      "http"};
  return kNames[p.index()];
}
}  // namespace plugins

bool AppImpl::has_plugin(std::string_view name) const {
  for (const auto& p : plugins)
    if (plugins::name_of(p) == name) return true;
  return false;
}

// ---------------------------------------------------------------- builder

struct Builder::Pending {
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> state;
  std::vector<plugins::Plugin> plugins;
  std::function<std::expected<void, std::string>(App&)> setup;
  InvokeHandler invoke;
};

Builder::Builder() : p_(std::make_unique<Pending>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

void Builder::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  for (auto& [t, v] : p_->state)
    if (t == type) return;  // the first value of a type stays
  p_->state.emplace_back(type, std::move(value));
}

Builder& Builder::plugin(plugins::Plugin plugin) {
  p_->plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(std::function<std::expected<void, std::string>(App&)> hook) {
  p_->setup = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  p_->invoke = std::move(handler);
  return *this;
}

namespace {
void on_terminate() {
  std::string msg = "uncaught exception";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      msg += ": ";
      msg += ex.what();
    } catch (...) {
    }
  }
  fatal(msg);
}
}  // namespace

void install_terminate_handler() { std::set_terminate(on_terminate); }

namespace {
bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// Without a GPU and without compositing this process draws with no GL at all: the web process
// paints into shared memory and GTK copies the bitmap in. Yet GTK's X11 set-up probes GLX for
// its visuals and WebKit's display set-up opens EGL, and each loads Mesa's software rasteriser
// with LLVM: about 50 MiB resident for nothing. While GTK and the web context initialise, GL is
// switched off for GTK and EGL finds no driver; then the environment is put back as it was, so
// the web process, which paints, and anything the program starts later see the user's own.
// A machine with a render node, a compositing start, or a user's own setting is left alone.
class GlFreeInit {
 public:
  explicit GlFreeInit(const Config& config) {
    const char* no_compositing = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
    bool composited =
        uses_compositing(config) && !(no_compositing && std::string_view(no_compositing) != "0");
    if (composited || has_gpu_render_node() || env_set("GDK_GL") ||
        env_set("__EGL_VENDOR_LIBRARY_DIRS") || env_set("__EGL_VENDOR_LIBRARY_FILENAMES"))
      return;
    active_ = true;
    setenv("GDK_GL", "disable", 1);
    setenv("__EGL_VENDOR_LIBRARY_DIRS", "/nonexistent/murmur-shell-no-egl", 1);
  }
  GlFreeInit(const GlFreeInit&) = delete;
  GlFreeInit& operator=(const GlFreeInit&) = delete;
  ~GlFreeInit() { restore(); }
  void restore() {
    if (!active_) return;
    active_ = false;
    unsetenv("GDK_GL");
    unsetenv("__EGL_VENDOR_LIBRARY_DIRS");
  }

 private:
  bool active_ = false;
};
}  // namespace

std::expected<App, std::string> Builder::build(Config config) {
  if (!config.assets) return std::unexpected(std::string("no page assets configured"));
  GlFreeInit no_gl(config);
  if (!gtk_init_check(nullptr, nullptr))
    return std::unexpected(std::string("failed to initialise GTK (is DISPLAY set?)"));
  // The windows' X class is the product name whatever the program file is called, so the
  // desktop entry's StartupWMClass finds them (a build tree, an installation, a test).
  if (!config.product_name.empty()) gdk_set_program_class(config.product_name.c_str());
  detail::bind_main_thread();
  install_terminate_handler();

  auto impl = std::make_shared<AppImpl>();
  impl->config = std::move(config);
  impl->invoke = std::move(p_->invoke);
  impl->setup = std::move(p_->setup);
  impl->plugins = p_->plugins;
  for (auto& [t, v] : p_->state) impl->state.emplace(t, std::move(v));

  install_core_services(*impl);
  // Services start in registration order.
  for (auto& plugin : p_->plugins) {
    std::expected<void, std::string> ok;
    std::visit(
        [&](auto& p) {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, plugins::SingleInstance>)
            ok = install_single_instance(*impl, p);
          else if constexpr (std::is_same_v<P, plugins::DeepLink>)
            install_deep_link_service(*impl);
          else if constexpr (std::is_same_v<P, plugins::ClipboardManager>)
            install_clipboard_service(*impl);
          else if constexpr (std::is_same_v<P, plugins::GlobalShortcut>)
            install_shortcut_service(*impl, p);
          else if constexpr (std::is_same_v<P, plugins::NotificationService>)
            install_notification_service(*impl);
          else if constexpr (std::is_same_v<P, plugins::Dialog>)
            install_dialog_service(*impl);
          else if constexpr (std::is_same_v<P, plugins::Process>)
            install_process_service(*impl);
          else if constexpr (std::is_same_v<P, plugins::Updater>)
            install_updater_service(*impl);
          else if constexpr (std::is_same_v<P, plugins::Http>)
            install_http_service(*impl, p);
        },
        plugin);
    if (!ok)
      return std::unexpected("plug-in " + std::string(plugins::name_of(plugin)) + ": " +
                             ok.error());
  }

  // Before the first web process starts, as the web processes take their font configuration
  // from the environment. Without it (a user's own FONTCONFIG_FILE, nothing writable) the
  // pages keep fontconfig's own answer for system-ui.
  (void)give_pages_the_desktop_ui_font(std::filesystem::path(g_get_user_runtime_dir()) /
                                       (impl->config.product_name.empty()
                                            ? std::string("murmur-shell")
                                            : impl->config.product_name));
  impl->context = new_web_context(impl->config);
  if (!keep_webkit_threads_at_normal_priority())
    log(LogLevel::Debug, kLogTarget, "this WebKit may run real-time threads in the program");
  no_gl.restore();
  return App(impl);
}

bool has_gpu_render_node() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().starts_with("renderD")) return true;
  return false;
}

bool uses_compositing(const Config& config) {
  switch (config.compositing) {
    case Compositing::On:
      return true;
    case Compositing::Off:
      return false;
    case Compositing::Auto:
      break;
  }
  return config.automation || has_gpu_render_node();
}

// One web context for every window: the asset scheme, and automation when asked for. Every
// window shows one page of our own that lives as long as the window, so WebKit keeps no
// caches for pages to come back to (the document-viewer model: no page cache, a small memory
// cache, no disk cache).
WebKitWebContext* new_web_context(const Config& config) {
  WebKitMemoryPressureSettings* pressure = nullptr;
  if (config.web_memory_limit_mib > 0) {
    pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, config.web_memory_limit_mib);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.33);
    webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.5);
    webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
    // The network process only loads our pages' few remote requests.
    webkit_website_data_manager_set_memory_pressure_settings(pressure);
    // With limits of their own the processes need no system-wide watcher as well: WebKit's
    // UI-side monitor wakes every few seconds for ever to read the system's memory figures,
    // the largest cost of a hidden, idle window. An explicit setting of the user's wins.
    setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
    // The C library's allocator raises its trim and mapping thresholds each time a process
    // frees a large block, and then keeps what it no longer uses: after the first style
    // resolution (font matching) a web process holds 3-4 MiB free at the top of its heap and as
    // much again in free chunks below it. With fixed thresholds blocks from 256 KiB on are
    // mapped apart and given back when freed, and the heap's top is trimmed past 1 MiB (not
    // lower: the pulse's repaints would then shrink and grow it several times a second):
    // about 6 MiB less for good. The web and network processes inherit the setting; an
    // explicit setting of the user's wins.
    setenv("GLIBC_TUNABLES",
           "glibc.malloc.trim_threshold=1048576:glibc.malloc.mmap_threshold=262144", 0);
    // The pages' scripts are a user interface that waits on the user and the native side:
    // JavaScriptCore's interpreter and baseline compiler serve them, and its optimising
    // tiers (DFG, FTL) would only add their compiler threads and code, about 4 MiB of the web
    // process for good, with nothing hot enough to pay it back. An explicit setting wins.
    setenv("JSC_useDFGJIT", "0", 0);
    setenv("JSC_useFTLJIT", "0", 0);
  }
  auto* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  if (pressure) webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

bool automation_requested(const std::vector<std::string>& argv, std::string_view env_switch) {
  bool asked = false;
  for (std::size_t i = 1; i < argv.size(); ++i)
    if (argv[i] == "--automation") asked = true;
  if (!asked) return false;
  const char* v = std::getenv(std::string(env_switch).c_str());
  // Standard error: this runs before the application has set up its log.
  if (v && std::string_view(v) == "1") {
    std::fputs("automation enabled: WebDriver may drive this program's windows\n", stderr);
    return true;
  }
  std::fprintf(stderr, "--automation ignored: set %s=1 as well to allow WebDriver control\n",
               std::string(env_switch).c_str());
  return false;
}

// ---------------------------------------------------------------- app

const Config& App::config() const { return impl_->config; }

bool App::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(impl_->state_mu);
  return impl_->state.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> App::state_erased(std::type_index type) const {
  std::lock_guard lock(impl_->state_mu);
  auto it = impl_->state.find(type);
  return it == impl_->state.end() ? nullptr : it->second;
}

std::shared_ptr<WindowImpl> AppImpl::find_window(std::string_view label) {
  std::lock_guard lock(windows_mu);
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second;
}

std::optional<Window> App::window(std::string_view label) const {
  auto w = impl_->find_window(label);
  if (!w) return std::nullopt;
  return Window(w);
}

std::vector<Window> App::windows() const {
  std::lock_guard lock(impl_->windows_mu);
  std::vector<Window> out;
  for (auto& [k, w] : impl_->windows) out.emplace_back(w);
  return out;
}

std::expected<Window, std::string> App::create_window(WindowConfig config) {
  auto r = run_on_main([&] { return impl_->create_window_main(config); });
  if (!r) return std::unexpected(r.error());
  return *r;
}

std::expected<void, std::string> App::emit(std::string_view event, const Json& payload) const {
  if (!protocol::valid_event_name(event))
    return std::unexpected("invalid event name: " + std::string(event));
  auto impl = impl_;
  std::string name(event);
  if (!post_to_main([impl, name, payload] { impl->deliver_event(nullptr, name, payload, true); }))
    return std::unexpected(std::string("main loop is not running"));
  return {};
}

std::expected<void, std::string> App::emit_to(std::string_view window, std::string_view event,
                                              const Json& payload) const {
  if (!protocol::valid_event_name(event))
    return std::unexpected("invalid event name: " + std::string(event));
  auto impl = impl_;
  std::string name(event), label(window);
  if (!post_to_main(
          [impl, name, label, payload] { impl->deliver_event(&label, name, payload, false); }))
    return std::unexpected(std::string("main loop is not running"));
  return {};
}

std::uint64_t App::listen(std::string event, std::function<void(const Json&)> handler) const {
  std::lock_guard lock(impl_->listeners_mu);
  auto id = impl_->next_listener++;
  bool deep_link = event == "deep-link://new-url";
  impl_->listeners.emplace(id, std::make_pair(std::move(event), std::move(handler)));
  if (deep_link && !impl_->pending_deep_links.empty()) {
    // Links that arrived before anyone listened (the launch URL) go to the first listener.
    Json urls = impl_->pending_deep_links;
    impl_->pending_deep_links.clear();
    auto impl = impl_;
    post_to_main([impl, urls] { impl->deliver_event(nullptr, "deep-link://new-url", urls, true); });
  }
  return id;
}

void App::unlisten(std::uint64_t id) const {
  std::lock_guard lock(impl_->listeners_mu);
  impl_->listeners.erase(id);
}

void AppImpl::deliver_event(const std::string* only_window, const std::string& event,
                            const Json& payload, bool to_native) {
  std::vector<std::shared_ptr<WindowImpl>> targets;
  {
    std::lock_guard lock(windows_mu);
    for (auto& [label, w] : windows)
      if (!only_window || label == *only_window) targets.push_back(w);
  }
  std::string script;
  for (auto& w : targets) {
    if (!w->view) continue;
    auto it = w->listened.find(event);
    if (it == w->listened.end() || it->second <= 0) continue;
    if (script.empty()) script = protocol::event_script(event, payload);
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  if (!to_native) return;
  std::vector<std::function<void(const Json&)>> handlers;
  {
    std::lock_guard lock(listeners_mu);
    for (auto& [id, l] : listeners)
      if (l.first == event) handlers.push_back(l.second);
  }
  for (auto& h : handlers) {
    try {
      h(payload);
    } catch (const std::exception& e) {
      log(LogLevel::Error, kLogTarget, std::string("event listener failed: ") + e.what());
    }
  }
}

void AppImpl::request_exit(int code) {
  if (exiting.exchange(true)) return;
  exit_code = code;
  App app = handle();
  if (on_run_event) on_run_event(app, RunEvent{RunEvent::ExitRequested, code});
  if (loop) g_main_loop_quit(loop);
}

void App::exit(int code) const {
  auto impl = impl_;
  run_or_post_to_main([impl, code] { impl->request_exit(code); });
}

void App::restart() const {
  auto impl = impl_;
  auto go = [impl] {
    // A fresh copy of this program with the same arguments, started before we exit.
    std::vector<std::string> args = impl->config.argv;
    if (args.empty()) args.push_back("/proc/self/exe");
    // Run from an AppImage, the program is the AppImage file (which an update may just have
    // replaced), not the binary inside its mount.
    if (const char* appimage = std::getenv("APPIMAGE"); appimage && appimage[0] == '/')
      args[0] = appimage;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    GError* err = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                       &err)) {
      log(LogLevel::Error, kLogTarget,
          std::string("restart failed: ") + (err ? err->message : "?"));
      if (err) g_error_free(err);
    }
    impl->request_exit(0);
  };
  run_or_post_to_main(go);
}

std::filesystem::path App::app_data_dir() const {
  return env_dir("XDG_DATA_HOME", ".local/share") / impl_->config.identifier;
}

std::filesystem::path App::app_log_dir() const { return app_data_dir() / "logs"; }

std::expected<void, std::string> App::clear_browsing_data() const {
  auto impl = impl_;
  auto r = run_on_main([impl] {
    auto* mgr = webkit_web_context_get_website_data_manager(impl->context);
    webkit_website_data_manager_clear(mgr, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, nullptr, nullptr);
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

int App::run(std::function<void(App&, const RunEvent&)> on_run_event) {
  if (!on_main_thread()) fatal("App::run must be called on the thread that built the app");
  impl_->on_run_event = std::move(on_run_event);
  impl_->loop = g_main_loop_new(nullptr, FALSE);
  impl_->running = true;

  for (const auto& wc : impl_->config.windows) {
    auto w = impl_->create_window_main(wc);
    if (!w) fatal("failed to create window " + wc.label + ": " + w.error());
  }
  App self = *this;
  if (impl_->setup) {
    auto ok = impl_->setup(self);
    if (!ok) fatal("error while running application: setup failed: " + ok.error());
  }
  if (impl_->on_run_event) impl_->on_run_event(self, RunEvent{RunEvent::Ready, 0});
  if (!impl_->exiting) g_main_loop_run(impl_->loop);
  impl_->running = false;
  // Windows still open go now, and their web processes with them (see on_destroy): the
  // program usually ends with _exit right after this.
  for (auto& w : windows())
    if (GtkWindow* gw = w.gtk_window()) gtk_widget_destroy(GTK_WIDGET(gw));
  if (impl_->on_run_event) impl_->on_run_event(self, RunEvent{RunEvent::Exit, impl_->exit_code});
  detail::close_main_queue();
  return impl_->exit_code;
}

}  // namespace murmur::shell
