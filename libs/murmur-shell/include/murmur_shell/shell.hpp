#pragma once
// murmur-shell: a small desktop web-view application shell over GTK 3 and WebKitGTK 4.1.
//
// How an application uses it
// ---------------------------
//   murmur::shell::Builder builder;
//   builder.manage(std::make_shared<MyState>());              // managed state, one per type
//   builder.plugin(murmur::shell::plugins::SingleInstance{on_second_instance});
//   builder.plugin(murmur::shell::plugins::GlobalShortcut{on_shortcut});
//   ...                                                         // services start in this order
//   builder.setup([](App& app) -> std::expected<void, std::string> { ...; return {}; });
//   builder.invoke_handler([](Invocation& inv) -> bool { ... });  // the app's own commands
//   auto app = builder.build(std::move(config));                // GTK init, services start
//   if (!app) murmur::shell::fatal("error while building the application: " + app.error());
//   return app->run([](App& app, const RunEvent& ev) { ... });  // main loop; never on a worker
//
// Threads
// -------
// build() and run() belong to the main thread. Every method of App, Window, Tray and
// MenuItem may be called from any thread: off the main thread it is posted there and (for
// the ones that return something) waits for the answer. Responder::resolve/reject may be
// called once from any thread. Handlers registered here (invoke handler, window events,
// tray and menu events, shortcut events, native listeners, second-instance callback) run on
// the main thread.
//
// Pages
// -----
// Windows show pages served from the custom scheme "<asset_scheme>://localhost/" (embedded
// assets, see assets.hpp) or data: URLs. A page calls commands through
// window.webkit.messageHandlers.murmur (protocol.hpp); the page-side module is
// frontend/src/shell/. The application's own commands go to the invoke handler; commands
// named "plugin:<service>|<command>" go to the shell's services, after the grants
// (grants.hpp) allowed them for the calling window.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "murmur_shell/assets.hpp"
#include "murmur_shell/grants.hpp"
#include "murmur_shell/main_thread.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace murmur::shell {

using Json = nlohmann::json;

inline constexpr std::string_view kShellVersion = "1.0.0";

// ---------------------------------------------------------------- logging and fatal errors

enum class LogLevel { Trace = 1, Debug = 2, Info = 3, Warn = 4, Error = 5 };
using LogSink = std::function<void(LogLevel, std::string_view target, std::string_view message)>;
// Where the shell's own log lines (and the pages' "plugin:log|log" records) go.
void set_log_sink(LogSink sink);
void log(LogLevel level, std::string_view target, std::string_view message);

// The panic path: the hook (if any) sees the message, then the message goes to standard
// error and the process aborts. set_panic_hook returns the previous hook so a new hook can
// chain to it. Uncaught exceptions take the same path.
using PanicHook = std::function<void(std::string_view message)>;
PanicHook set_panic_hook(PanicHook hook);
[[noreturn]] void fatal(std::string_view message);
// Sends uncaught exceptions down the panic path; building the application does this too.
void install_terminate_handler();

// ---------------------------------------------------------------- geometry and images

struct Position {
  std::int32_t x = 0, y = 0;
};
struct Size {
  std::uint32_t width = 0, height = 0;
};
// 8-bit RGBA, rows top to bottom.
struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};
struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// ---------------------------------------------------------------- commands

class App;

// One-shot reply to one page request. Move-only; the first resolve/reject wins and later
// ones are ignored. A responder dropped without a reply rejects the call with
// "Command <name> was dropped without a reply", so every request gets exactly one reply.
class Responder {
 public:
  struct State;
  Responder() = default;
  explicit Responder(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(const Json& value);
  // Keeps the members in the order they were inserted (nlohmann::json sorts them).
  void resolve_ordered(const nlohmann::ordered_json& value);
  // Replies with JSON text as it is, so its member order reaches the page as written. Text
  // that is not one valid JSON value rejects the call instead.
  void resolve_raw(std::string json_text);
  // The application's commands fail with a text; a service may fail with any JSON value.
  void reject(std::string_view message) { reject_json(Json(std::string(message))); }
  void reject_json(const Json& error);
  // Resolves or rejects from a value-or-error.
  void reply(const std::expected<Json, std::string>& result) {
    if (result)
      resolve(*result);
    else
      reject(result.error());
  }
  bool done() const;
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  std::shared_ptr<State> state_;
};

struct Invocation;
// The application's command dispatcher. Return true when `command` is one of yours (then the
// request is answered through inv.responder, now or later: move it out to answer later);
// false makes the shell reply "Command <name> not found".
using InvokeHandler = std::function<bool(Invocation& inv)>;

// ---------------------------------------------------------------- windows

// The GTK theme variant: the desktop's choice, or its dark or light variant. GTK keeps one
// choice per process, so it holds for every window and dialog (title bars included).
enum class Theme { System, Light, Dark };

struct WindowConfig {
  std::string label;
  // "index.html" (a page of the embedded assets), a full URL, or a data: URL.
  std::string url = "index.html";
  std::string title;
  double width = 800, height = 600;  // logical pixels
  std::optional<Size> min_size;      // logical pixels
  std::optional<Position> position;  // logical pixels
  bool center = false;
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
  bool focus = true;
  bool devtools = true;
  Rgba background{255, 255, 255, 255};
  Theme theme = Theme::System;
  // Files dragged from other programs onto the window are taken by the shell and reported
  // to the window's pages as "shell://drag-drop" with {"type": "over", "position"},
  // {"type": "drop", "paths", "position"} (local files, in the order dropped) or
  // {"type": "leave"}; the page never navigates to a dropped file. Drags that start inside
  // the page stay the page's own. Off: the web view handles drops itself.
  bool drag_drop = true;
  // Label of an open window whose web process this window's page shares (WebKit's related
  // views) instead of starting one of its own: for a short-lived window opened while another
  // window's page is starting, so that two engine processes do not launch side by side.
  std::string shares_process_of;
};

enum class WindowEventKind { CloseRequested, Destroyed, Resized, Moved, Focused, Unfocused };

struct WindowEvent {
  WindowEventKind kind;
  std::string label;
  Position position;  // Moved
  Size size;          // Resized (physical pixels)
  // CloseRequested only: keep the window open.
  void prevent_close() const { *prevented_ = true; }
  std::shared_ptr<bool> prevented_ = std::make_shared<bool>(false);
};
using WindowEventHandler = std::function<void(const WindowEvent&)>;

class WindowImpl;

// A window by label. A copyable handle: operations on a window that has been closed fail
// with "window <label> is closed". Positions and sizes are physical pixels unless said.
class Window {
 public:
  explicit Window(std::shared_ptr<WindowImpl> impl) : impl_(std::move(impl)) {}
  const std::string& label() const;

  std::expected<Position, std::string> outer_position() const;
  std::expected<Size, std::string> outer_size() const;
  std::expected<Size, std::string> inner_size() const;
  std::expected<double, std::string> scale_factor() const;
  std::expected<void, std::string> set_position(Position physical) const;
  std::expected<void, std::string> set_size(Size logical) const;
  std::expected<void, std::string> set_min_size(Size logical) const;
  std::expected<void, std::string> center() const;
  std::expected<void, std::string> show() const;
  std::expected<void, std::string> hide() const;
  std::expected<void, std::string> unminimize() const;
  std::expected<void, std::string> minimize() const;
  std::expected<void, std::string> set_focus() const;
  std::expected<void, std::string> set_title(std::string title) const;
  std::expected<bool, std::string> is_visible() const;
  std::expected<bool, std::string> is_minimized() const;
  std::expected<bool, std::string> is_focused() const;
  std::expected<std::string, std::string> title() const;
  std::expected<std::string, std::string> url() const;
  // Asks the window to close: window handlers see CloseRequested first and may prevent it.
  std::expected<void, std::string> close() const;
  // Closes without asking.
  std::expected<void, std::string> destroy() const;
  // Runs a script in the page (does not wait for the script's result).
  std::expected<void, std::string> eval(std::string script) const;
  std::expected<void, std::string> load_url(std::string url) const;
  std::expected<void, std::string> reload() const;
  // Events to the pages of this window only.
  std::expected<void, std::string> emit(std::string_view event, const Json& payload) const;
  void on_window_event(WindowEventHandler handler) const;

  // Main thread only; null once the window is closed.
  GtkWindow* gtk_window() const;
  WebKitWebView* webview() const;

 private:
  std::shared_ptr<WindowImpl> impl_;
};

// ---------------------------------------------------------------- tray and menus

struct MenuItemSpec {
  std::string id;
  std::string text;
  bool enabled = true;
};

class MenuItemImpl;
class MenuItem {
 public:
  explicit MenuItem(std::shared_ptr<MenuItemImpl> impl) : impl_(std::move(impl)) {}
  const std::string& id() const;
  std::expected<void, std::string> set_text(std::string text) const;
  std::expected<std::string, std::string> text() const;
  std::expected<void, std::string> set_enabled(bool enabled) const;
  // Chooses the item as the user would (the tray's menu handler runs).
  std::expected<void, std::string> activate() const;

 private:
  std::shared_ptr<MenuItemImpl> impl_;
};

enum class TrayEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };
struct TrayIconEvent {
  TrayEventKind kind = TrayEventKind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

struct TrayConfig {
  Image icon;
  std::string tooltip;
  std::vector<MenuItemSpec> menu;
  bool menu_on_left_click = true;
  std::function<void(App&, const std::string& item_id)> on_menu;
  std::function<void(App&, const TrayIconEvent&)> on_icon;
};

enum class TrayBackend { AppIndicator, StatusIcon };

class TrayImpl;
class Tray {
 public:
  explicit Tray(std::shared_ptr<TrayImpl> impl) : impl_(std::move(impl)) {}
  std::expected<void, std::string> set_icon(Image icon) const;
  // AppIndicator has no tooltip; there the text becomes the indicator's title.
  std::expected<void, std::string> set_tooltip(std::string text) const;
  std::expected<void, std::string> set_visible(bool visible) const;
  std::optional<MenuItem> item(std::string_view id) const;
  TrayBackend backend() const;

 private:
  std::shared_ptr<TrayImpl> impl_;
};

// ---------------------------------------------------------------- shortcuts

// A parsed accelerator such as "CommandOrControl+Shift+Space" or "F5".
struct Shortcut {
  enum Mod : unsigned { Shift = 1, Control = 2, Alt = 4, Super = 8 };
  unsigned mods = 0;
  std::string key;  // canonical key name: "Space", "F5", "A", "Digit1", ...
  std::string to_string() const;
  bool operator==(const Shortcut&) const = default;
  static std::expected<Shortcut, std::string> parse(std::string_view text);
};
enum class ShortcutState { Pressed, Released };

// ---------------------------------------------------------------- services

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots
};
struct FileDialogOptions {
  std::string title;
  std::optional<std::filesystem::path> default_path;  // folder, or folder/name for save
  std::vector<DialogFilter> filters;
  bool directory = false;  // open: pick folders
  bool multiple = false;
};

struct Notification {
  std::string title;
  std::string body;
  std::string icon;
};

namespace plugins {
struct SingleInstance {
  // argv and working directory of the later launch.
  std::function<void(App&, std::vector<std::string> argv, std::string cwd)> on_second_instance;
};
struct DeepLink {};
struct ClipboardManager {};
struct GlobalShortcut {
  // Sees every event of every registered shortcut (pages' ones too).
  std::function<void(App&, const Shortcut&, ShortcutState)> handler;
};
struct NotificationService {
  // Longest wait for the session bus and the notification server's answer.
  std::chrono::milliseconds timeout{5000};
};
struct Dialog {};
struct Process {};
// Updates come from Config::updater (endpoints, public key); see updater.hpp.
struct Updater {};
// The pages' native fetch; see http.hpp.
struct Http {
  std::chrono::milliseconds connect_timeout{30'000};
  // A request that moves no byte for this long fails.
  std::chrono::milliseconds idle_timeout{60'000};
  // Tests only: trust this PEM bundle in place of the system's certificate store.
  std::optional<std::filesystem::path> test_ca_file;
};
using Plugin = std::variant<SingleInstance, DeepLink, ClipboardManager, GlobalShortcut,
                            NotificationService, Dialog, Process, Updater, Http>;
std::string_view name_of(const Plugin& p);
}  // namespace plugins

// ---------------------------------------------------------------- configuration

struct UpdaterConfig {
  // "{{target}}", "{{arch}}", "{{current_version}}" (also percent-encoded) are filled in.
  std::vector<std::string> endpoints;
  std::string pubkey;  // base64 of a minisign public-key file
  // Where an update package is installed. Default: the AppImage file the program runs from
  // ($APPIMAGE); any other installation is managed elsewhere and is not replaced.
  std::optional<std::filesystem::path> install_path;
  // Tests only: trust this PEM bundle in place of the system's certificate store. Downloads
  // are https only whatever this says.
  std::optional<std::filesystem::path> test_ca_file;
  // Check and download time-outs (a page's check may ask for its own).
  std::chrono::milliseconds timeout{30'000};
};

// How the web views draw. WebKit composites pages with OpenGL; without a GPU that is Mesa's
// software renderer, which recomposites and presents the whole window on every frame of any
// animation (an 8-pixel pulsing dot costs most of a core) and keeps LLVM and its textures in
// both processes. Auto draws without compositing when there is no GPU render node, except
// under automation: WebKitWebDriver's screenshots wait for a composited frame.
enum class Compositing { Auto, On, Off };

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string asset_scheme = "app";
  std::shared_ptr<const Assets> assets;
  Csp csp;
  std::vector<std::string> frozen_csp_directives{"style-src"};
  std::vector<WindowConfig> windows;
  Grants grants;
  std::optional<Image> default_window_icon;
  std::vector<std::string> deep_link_schemes;
  UpdaterConfig updater;
  // Lets WebKitWebDriver drive the windows. Only for test runs (see automation_requested).
  // Pages then also get window.__murmurAutomation: {label, windowCreatedAt, calls[]} with
  // each bridge call's name and wall-clock times, for tests and benchmarks.
  bool automation = false;
  // Scripts run in every window's top frame at document start, before the page's own.
  std::vector<std::string> page_scripts;
  // Loads pages from here instead of the embedded assets (development builds).
  std::optional<std::string> dev_url;
  // The process's arguments, for deep links given at launch.
  std::vector<std::string> argv;
  Compositing compositing = Compositing::Auto;
  // Memory use of the web processes, in MiB, at which WebKit starts releasing its caches
  // (gently from a third of it, hard from a half); 0 leaves WebKit's default (the RAM size, at
  // most 3 GiB). Nothing is ever killed for it. A limit also gives the web and network processes
  // the C library allocator's fixed thresholds (GLIBC_TUNABLES, unless the user set it), so that
  // they hand back the memory they free.
  unsigned web_memory_limit_mib = 0;
};

// Whether views of `config` composite (see Compositing).
bool uses_compositing(const Config& config);
// A DRM render node (/dev/dri/renderD*) that a GL driver can use.
bool has_gpu_render_node();

// Application-level events of the loop.
struct RunEvent {
  enum Kind { Ready, ExitRequested, Exit } kind;
  int code = 0;
};

// ---------------------------------------------------------------- application

class AppImpl;

// The running application: cheap to copy, usable from any thread.
class App {
 public:
  explicit App(std::shared_ptr<AppImpl> impl) : impl_(std::move(impl)) {}

  // Runs the main loop until exit(); returns the exit code. Main thread only; once.
  int run(std::function<void(App&, const RunEvent&)> on_run_event = {});

  const Config& config() const;

  // Managed state by type: the first value of a type stays; manage() returns false for a
  // second one (which is dropped).
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return manage_erased(std::type_index(typeid(T)),
                         std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
  }

  std::optional<Window> window(std::string_view label) const;
  std::vector<Window> windows() const;
  std::expected<Window, std::string> create_window(WindowConfig config);

  // Events: application-wide (every page that listens, and native listeners) or to one
  // window's pages. Do not wait for delivery. Fails for an invalid event name.
  std::expected<void, std::string> emit(std::string_view event, const Json& payload) const;
  std::expected<void, std::string> emit_to(std::string_view window, std::string_view event,
                                           const Json& payload) const;
  // Native listeners of application-wide events (also the pages' emit()). Run on the main
  // thread with the payload.
  std::uint64_t listen(std::string event, std::function<void(const Json& payload)> handler) const;
  void unlisten(std::uint64_t id) const;

  // Ends the loop: ExitRequested, then Exit, then run() returns `code`.
  void exit(int code) const;
  // Starts a fresh copy of this program and exits.
  void restart() const;

  std::expected<Tray, std::string> create_tray(TrayConfig config) const;

  // Clipboard (text).
  std::expected<void, std::string> write_clipboard(std::string text) const;
  std::expected<std::optional<std::string>, std::string> read_clipboard() const;

  // Global shortcuts. Fails with the shortcut's text when another program holds it.
  std::expected<void, std::string> register_shortcut(const Shortcut& s) const;
  std::expected<void, std::string> unregister_shortcut(const Shortcut& s) const;
  bool is_shortcut_registered(const Shortcut& s) const;
  // Waits at most `limit` for the main thread (an exiting process must not hang on a busy
  // loop); past it the shortcuts are released when the loop gets to them, if ever.
  std::expected<void, std::string> unregister_all_shortcuts(
      std::chrono::milliseconds limit = std::chrono::milliseconds(500)) const;

  // Desktop notification over D-Bus (org.freedesktop.Notifications, the product name as the
  // application name); the server's id. Blocks up to the NotificationService time-out (5 s
  // by default): a missing or stuck server is an error, never a hang. After a time-out the bus
  // is asked whether a server is there at all (its answer within D-Bus's default 25 s), so a
  // held-up bus's late "no such name" is still told as no server.
  std::expected<std::uint32_t, std::string> notify(const Notification& n) const;

  // Blocking file dialogs (GTK file chooser); nullopt / empty when cancelled. Folder picking
  // is open_file_dialog with `directory`. From the main thread they run a nested loop; from
  // other threads they wait while the main loop goes on. The parent is the first configured
  // window when it is visible.
  std::expected<std::optional<std::filesystem::path>, std::string> save_file_dialog(
      FileDialogOptions options) const;
  std::expected<std::vector<std::filesystem::path>, std::string> open_file_dialog(
      FileDialogOptions options) const;

  // Folders named after the identifier.
  std::filesystem::path app_data_dir() const;
  std::filesystem::path app_log_dir() const;

  // Drops the web views' caches, storage and cookies.
  std::expected<void, std::string> clear_browsing_data() const;

  AppImpl& impl() const { return *impl_; }

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;
  std::shared_ptr<AppImpl> impl_;
};

struct Invocation {
  App app;
  std::string command;
  Json args;            // always an object
  std::string window;   // label of the calling window
  std::string webview;  // label of the calling web view (same as the window's)
  Responder responder;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;

  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
    return *this;
  }
  Builder& plugin(plugins::Plugin plugin);
  // Runs on the main thread when the loop is ready, after the configured windows exist.
  // An error is fatal.
  Builder& setup(std::function<std::expected<void, std::string>(App&)> hook);
  Builder& invoke_handler(InvokeHandler handler);

  // Initialises GTK on this thread (which becomes the main thread), creates the services
  // in registration order and returns the application. Windows are created by run().
  std::expected<App, std::string> build(Config config);

 private:
  void manage_erased(std::type_index type, std::shared_ptr<void> value);
  struct Pending;
  std::unique_ptr<Pending> p_;
};

// Whether this launch may be driven by WebDriver: WebKitWebDriver starts the program with
// "--automation" (its default argument), and the environment must also hold
// `env_switch`=1, so a normal launch, or a link or script that adds the argument alone,
// never opens the program to remote control. Says on standard error which way it went.
bool automation_requested(const std::vector<std::string>& argv, std::string_view env_switch);

// A later launch hands its arguments to the running instance of `identifier` and returns
// true; false when no instance answers. Start-up code calls it before it gives up at its
// own instance lock.
bool forward_to_running_instance(std::string_view identifier, const std::vector<std::string>& argv,
                                 const std::string& cwd);

}  // namespace murmur::shell
