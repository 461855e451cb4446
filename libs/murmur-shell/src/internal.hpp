#pragma once
// Shared between the shell's sources; not part of the public API.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>

#include "murmur_shell/protocol.hpp"
#include "murmur_shell/shell.hpp"

namespace murmur::shell {

inline constexpr std::string_view kLogTarget = "murmur_shell";

struct Responder::State {
  std::mutex mu;
  bool done = false;
  std::string command;
  // Delivers the reply (ok, JSON text of the value or error); called at most once, from
  // any thread.
  std::function<void(bool ok, std::string value_json)> deliver;
  ~State();
};

// A plug-in call after the grants allowed it.
struct PluginCall {
  App app;
  std::string service;
  std::string command;
  Json args;
  std::string window;  // calling window's label
  std::vector<const Scope*> scopes;
  Responder responder;
};
// Handles one command of a service; runs on the main thread. Returns false for a command
// the service does not know.
using ServiceHandler = std::function<bool(PluginCall& call)>;

class WindowImpl {
 public:
  std::string label;
  WindowConfig config;
  std::weak_ptr<AppImpl> app;
  // Main thread only:
  GtkWidget* window = nullptr;
  // Held by every open window on one shared web process (shares_process_of): the last one
  // to close ends the process.
  std::shared_ptr<int> process_share;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  std::map<std::string, int, std::less<>> listened;  // event -> listener count of the page
  struct DragState {
    bool over = false;                   // a file drag is over the window
    int x = 0, y = 0;                    // its last position (logical pixels)
    GdkDragContext* dropping = nullptr;  // a drop waiting for its data
    guint leave_source = 0;              // a leave waiting to see whether a drop follows
  } drag;

  std::mutex handlers_mu;
  std::vector<WindowEventHandler> handlers;

  void fire(const WindowEvent& ev);
  std::expected<GtkWindow*, std::string> gtk() const;
};

class TrayService;
class ShortcutService;
class HttpService;
class SingleInstanceService;

class AppImpl : public std::enable_shared_from_this<AppImpl> {
 public:
  Config config;
  InvokeHandler invoke;
  std::function<std::expected<void, std::string>(App&)> setup;
  std::vector<plugins::Plugin> plugins;

  std::mutex state_mu;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state;

  std::mutex windows_mu;
  std::map<std::string, std::shared_ptr<WindowImpl>, std::less<>> windows;

  std::mutex listeners_mu;
  std::uint64_t next_listener = 1;
  std::map<std::uint64_t, std::pair<std::string, std::function<void(const Json&)>>> listeners;

  std::map<std::string, ServiceHandler, std::less<>> services;

  WebKitWebContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::function<void(App&, const RunEvent&)> on_run_event;
  std::atomic<bool> running{false};
  std::atomic<bool> exiting{false};
  int exit_code = 0;

  // Services (created by build() for the plug-ins registered).
  std::shared_ptr<ShortcutService> shortcuts;
  std::shared_ptr<HttpService> http;
  std::shared_ptr<SingleInstanceService> single_instance;
  std::vector<std::string> pending_deep_links;  // seen before anything listened
  std::vector<std::shared_ptr<TrayImpl>> trays;

  App handle() { return App(shared_from_this()); }
  bool has_plugin(std::string_view name) const;

  std::expected<Window, std::string> create_window_main(const WindowConfig& cfg);
  std::shared_ptr<WindowImpl> find_window(std::string_view label);
  // Main thread: deliver an event to pages (all windows, or one) and native listeners.
  void deliver_event(const std::string* only_window, const std::string& event, const Json& payload,
                     bool to_native);
  std::string page_url(const std::string& url) const;
  PageContext context_of(const std::string& uri) const;
  void handle_message(WindowImpl& win, const std::string& text, Responder responder,
                      std::int64_t id);
  void dispatch_plugin(WindowImpl& win, protocol::PluginCommand pc, Json args, Responder responder,
                       PageContext ctx, const std::string& full);
  void request_exit(int code);
};

// Writes a fontconfig configuration into `dir` that loads the one in force and makes CSS's
// system-ui the desktop's interface font (system_ui_font.cpp), and points FONTCONFIG_FILE at
// it for the web processes to come; a user's own FONTCONFIG_FILE is kept.
std::expected<std::filesystem::path, std::string> give_pages_the_desktop_ui_font(
    const std::filesystem::path& dir);

// Asks WebKit to leave the threads it starts in this process at normal priority
// (realtime_threads.cpp); false when this WebKit offers no such switch. Called once WebKit's
// main loop exists (after the web context is made) and before the first web process starts.
bool keep_webkit_threads_at_normal_priority();

// Service installers (each adds its handlers to app.services).
// The web context every window shares, tuned for pages of our own (see app.cpp).
WebKitWebContext* new_web_context(const Config& config);

void install_core_services(AppImpl& app);
void install_clipboard_service(AppImpl& app);
void install_shortcut_service(AppImpl& app, plugins::GlobalShortcut plugin);
void install_notification_service(AppImpl& app);
void install_dialog_service(AppImpl& app);
void install_process_service(AppImpl& app);
void install_http_service(AppImpl& app, plugins::Http plugin);
void install_updater_service(AppImpl& app);
void install_deep_link_service(AppImpl& app);
std::expected<void, std::string> install_single_instance(AppImpl& app,
                                                         plugins::SingleInstance plugin);

// The asset scheme (asset_scheme.cpp): registers the scheme that serves the embedded pages on
// the shared web context, secure and CORS-enabled; main thread, once.
void register_asset_scheme(AppImpl& app);
// The script bridge (script_bridge.cpp): connects the page's message handler of a new window's
// content manager to AppImpl::handle_message; main thread.
void install_script_bridge(const std::shared_ptr<WindowImpl>& w);

// Files dropped on the window's web view (drag_drop.cpp); main thread.
void install_drag_drop(const std::shared_ptr<WindowImpl>& w);
void drop_drag_state(WindowImpl& w);

void deliver_deep_links(AppImpl& app, const std::vector<std::string>& argv);
Responder make_responder(std::string command, std::function<void(bool, std::string)> deliver);

}  // namespace murmur::shell
