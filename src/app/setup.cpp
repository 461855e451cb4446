/*
 * Brings the application up and joins it to the shell. setup_app runs its steps in a fixed order,
 * and a failed log sink or tray ends it with an error text. During that run the telemetry client
 * is built from OS names worked out by helpers that take file text, not paths, so they need no
 * file access. Once running, invoke_handler turns a shell invocation into a Call for the command
 * table and routes the reply back, and on_run_event flushes telemetry at exit.
 */
#include "app/setup.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/dialog_service.hpp"
#include "app/registry.hpp"
#include "app/shutdown.hpp"
#include "app/tray_indicator.hpp"
#include "app/window.hpp"
#include "app_config/app_config.hpp"
#include "auth/deep_link.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "ipc/ipc.hpp"
#include "settings/settings.hpp"
#include "telemetry/client.hpp"
#include "telemetry/events.hpp"
#include "telemetry/panic_site.hpp"

namespace murmurline::app {
namespace {
constexpr const char* kLib = "murmurline_lib";

// Adapter that holds the shell's tray and the toggle_recording item, so the status indicator can
// change icon, tooltip and that item's text through TraySurface alone.
class ShellTraySurface : public TraySurface {
 public:
  ShellTraySurface(murmur::shell::Tray tray, murmur::shell::MenuItem item)
      : tray_(std::move(tray)), item_(std::move(item)) {}
  std::expected<void, std::string> set_icon(murmur::shell::Image icon) override {
    return tray_.set_icon(std::move(icon));
  }
  std::expected<void, std::string> set_tooltip(std::string text) override {
    return tray_.set_tooltip(std::move(text));
  }
  std::expected<void, std::string> set_menu_text(std::string text) override {
    return item_.set_text(std::move(text));
  }

 private:
  murmur::shell::Tray tray_;
  murmur::shell::MenuItem item_;
};

// Errors only when the window icon is missing or the shell cannot create the tray. A status
// indicator that cannot be installed is logged and the function still succeeds, so the menu works
// without it.
std::expected<void, std::string> create_tray(murmur::shell::App& app) {
  if (!app.config().default_window_icon)
    return std::unexpected(std::string("no default window icon"));
  murmur::shell::TrayConfig tray;
  tray.icon = *app.config().default_window_icon;
  tray.tooltip = app.config().product_name;
  // Menu order: Show, Start Recording, Quit.
  tray.menu = {{"show", "Show", true},
               {"toggle_recording", "Start Recording", true},
               {"quit", "Quit", true}};
  tray.menu_on_left_click = true;
  tray.on_menu = on_tray_menu_event;
  tray.on_icon = on_tray_icon_click;
  auto handle = app.create_tray(std::move(tray));
  if (!handle) return std::unexpected(handle.error());
  if (handle->backend() == murmur::shell::TrayBackend::AppIndicator) {
    // Indicators only open their menu: a double click on the icon never arrives here.
    core::log::info("murmurline_lib::setup::tray",
                    "tray: this desktop's indicator does not report icon clicks; \"Show\" in its "
                    "menu opens the window");
  }
  // This id must stay equal to the one in the menu above; if they differ, the lookup finds nothing
  // and the indicator is reported as unavailable.
  auto item = handle->item("toggle_recording");
  std::expected<void, std::string> installed =
      item ? install_tray_indicator(app, std::make_unique<ShellTraySurface>(*handle, *item))
           : std::unexpected(std::string("menu item toggle_recording missing"));
  if (!installed)
    core::log::warn("murmurline_lib::setup::tray", "tray status indicator unavailable: {}",
                    installed.error());
  return {};
}

// Turns a read failure into nullopt, which lets the OS detection fall through to its next source.
std::optional<std::string> read_small_text(const char* path) {
  auto text = core::fs::read_file(path);
  if (!text) return std::nullopt;
  return *text;
}

// Telemetry client and its periodic task, the launch reports, then the panic reporter. The
// client is made whatever the user chose: the gate applies the choice to each event.
void start_telemetry(murmur::shell::App& app) {
  const std::string version =
      app.config().version.empty() ? std::string("0.0.0") : app.config().version;
  // Read once and used twice: for the WSL check in the name and as the fallback for the version.
  auto proc_version = read_small_text("/proc/version");
  telemetry::init_telemetry_client(telemetry::default_telemetry_config(
      version, detect_os_name(proc_version),
      detect_os_version(read_small_text("/etc/os-release"), proc_version)));
  telemetry::install_telemetry_hooks();

  auto marker = telemetry::telemetry_marker_path(".first_launch_done");
  // With the error_code overload a failed check does not throw; it counts as "does not exist".
  std::error_code ec;
  if (!marker || std::filesystem::exists(*marker, ec)) {
    telemetry::report_first_launch();
    telemetry::report_app_updated(version);
    telemetry::report_daily_active();
  }

  telemetry::install_panic_reporter();
}

}  // namespace

// Does its work at best effort: each failure returns normally, so start-up goes on. For
// ORT_DYLIB_PATH=/opt/ort/libonnxruntime.so the parent is /opt/ort and the candidate
// /opt/ort/libonnxruntime_providers_shared.so.
void preload_ort_providers() {
  const char* value = std::getenv("ORT_DYLIB_PATH");
  std::filesystem::path parent;
  if (value) parent = std::filesystem::path(value).parent_path();
  // A value without a directory part has an empty parent: the candidate is then the bare
  // file name, relative to the working directory.
  bool usable = value && *value && std::string_view(value) != "/" &&
                !(std::filesystem::path(value).relative_path().empty());
  // An unset value, an empty one and a bare root all end here with the same message.
  if (!usable) {
    std::fputs("[ORT preload] ORT_DYLIB_PATH not set; skipping provider DLL preload\n", stderr);
    return;
  }
  auto candidate = parent / "libonnxruntime_providers_shared.so";
  struct stat st {};
  // A build without the shared providers file is no error, so this return prints nothing.
  if (::stat(candidate.c_str(), &st) != 0) return;
  // Kept loaded for the life of the process on purpose.
  if (::dlopen(candidate.c_str(), RTLD_LAZY | RTLD_LOCAL)) {
    std::fprintf(stderr, "[ORT preload] loaded %s\n", candidate.c_str());
  } else {
    // dlerror() describes the latest dl* failure and clears it, so it is read once, straight after
    // dlopen, and kept; it may be null.
    const char* err = ::dlerror();
    std::fprintf(stderr, "[ORT preload] failed for %s: %s\n", candidate.c_str(),
                 err ? err : "dlopen failed, but system did not report the error");
  }
}

// The key carries its "=" and must start the line, so "NAME=" does not match a PRETTY_NAME= line.
// The first matching line decides: NAME="Ubuntu" gives Ubuntu, and NAME="" gives nullopt without a
// look at later lines.
std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    // The last line may lack a newline; it then ends at the end of the text, and the break below
    // stops the loop after it.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(key)) {
      std::string_view v = line.substr(key.size());
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
      while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
      while (!v.empty() && v.front() == '"') v.remove_prefix(1);
      while (!v.empty() && v.back() == '"') v.remove_suffix(1);
      if (v.empty()) return std::nullopt;
      return std::string(v);
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::string detect_os_name(std::optional<std::string> proc_version) {
  if (proc_version) {
    std::string lower = *proc_version;
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which
    // plain char can hold.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("microsoft") != std::string::npos) return "Linux (WSL)";
  }
  return "Linux";
}

// NAME="Debian GNU/Linux" with VERSION_ID="12" gives "Debian GNU/Linux 12". Without VERSION_ID the
// name is returned alone; the kernel text is used only when os-release is unreadable or has no
// NAME value.
std::string detect_os_version(std::optional<std::string> os_release,
                              std::optional<std::string> proc_version) {
  if (os_release) {
    if (auto name = os_release_value(*os_release, "NAME=")) {
      if (auto version = os_release_value(*os_release, "VERSION_ID="))
        return *name + " " + *version;
      return *name;
    }
  }
  if (proc_version) {
    // Splits on runs of white space. "Linux version 6.1.0-13-amd64 (gcc ..." has the release as
    // its third field, index 2; fewer than three fields fall through to "unknown".
    std::vector<std::string> fields;
    std::string field;
    for (char c : *proc_version) {
      if (std::isspace(static_cast<unsigned char>(c))) {
        if (!field.empty()) fields.push_back(std::move(field));
        // A moved-from string has an unspecified value, so it is cleared before the next field is
        // collected.
        field.clear();
      } else {
        field += c;
      }
    }
    if (!field.empty()) fields.push_back(std::move(field));
    if (fields.size() >= 3) return fields[2];
  }
  return "unknown";
}

// Example: ["a?b=1","c"] becomes ["a?[redacted]","c"]. The inner loop stops on the character
// before the delimiter, so the outer loop copies the quote itself and the list keeps its shape.
std::string redact_deep_link_queries(std::string_view payload) {
  // Every "?..." up to the end of its link (a quote, white space or the end) goes.
  std::string out;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '?') {
      out += "?[redacted]";
      while (i + 1 < payload.size() && payload[i + 1] != '"' && payload[i + 1] != ',' &&
             !std::isspace(static_cast<unsigned char>(payload[i + 1])) && payload[i + 1] != ']')
        ++i;
    } else {
      out += payload[i];
    }
  }
  return out;
}

std::expected<void, std::string> setup_app(murmur::shell::App& app) {
  // Comes first so that a force_exit during any later step can already unregister shortcuts and
  // remove the instance lock.
  set_shutdown_handle(app);
  // File logging (rotates Murmurline.log to Murmurline-old.log first).
  core::log::FileSinkOptions sink;
  // Without a known log directory the sink falls back to ../logs, relative to the working
  // directory.
  auto dir = core::paths::app_log_dir();
  sink.dir = dir ? *dir : std::filesystem::path("../logs");
  if (auto started = core::log::start_file_sink(sink); !started)
    return std::unexpected(started.error());
  // Called only after the sink has started, so that what it logs can reach the file.
  settings::log_warm_up_failure();
  app_config::install_shell_bridges(app);
  install_dialog_service(app);

  if (auto tray = create_tray(app); !tray) return std::unexpected(tray.error());

  // A missing main window is not an error: the size limit and the close handler are then skipped.
  if (auto main = app.window("main")) {
    (void)main->set_min_size({475, 400});
    main->on_window_event(on_window_close_requested);
  }
  auth::init_deep_links(app);

  // Configuration slot, then start or "disabled" from mcp_server_enabled.
  ipc::spawn_ipc_server(ipc::make_ipc_transcriber(),
                        app.config().version.empty() ? std::string("0.0.0") : app.config().version);

  start_telemetry(app);
  // Test runs only: a panic on purpose once the reporter is in place, so that a test can read
  // what the report of an installed program names.
  if (app.config().automation && std::getenv("MURMURLINE_TEST_PANIC"))
    murmur::shell::fatal("deliberate panic");  // deliberate panic site

  // The splash comes after the steps that can return an error, so a failed log sink or tray leaves
  // no splash window behind.
  create_splash_window(app);
  start_splash_watchdog(app, splash_watchdog_delay());
  core::log::info(kLib, "Murmurline setup complete with microphone plugin and system tray");
  return {};
}

// The Call borrows the command, arguments and app from inv and copies only the window name, so inv
// must outlive its use.
bool invoke_handler(murmur::shell::Invocation& inv) {
  Call call{inv.command, &inv.args, false, &inv.app, inv.window};
  // std::function needs a copyable callable, which a captured shared_ptr allows whatever Responder
  // itself permits. It also keeps the responder alive until an async command replies, possibly
  // after this function has returned.
  auto responder = std::make_shared<murmur::shell::Responder>(std::move(inv.responder));
  bool handled = dispatch(call, [responder](OrderedReply reply) {
    // Success resolves with the keys in the handler's order. A failure without a kind rejects with
    // the error alone; one with a kind rejects with an object of message and kind.
    if (reply)
      responder->resolve_ordered(*reply);
    else if (reply.error().kind.empty())
      responder->reject(reply.error());
    else
      responder->reject_json({{"message", reply.error().text()}, {"kind", reply.error().kind}});
  });
  // For an unknown name the reply was not called, so the responder is still unused and goes back
  // into inv, where the caller can answer with it.
  if (!handled) inv.responder = std::move(*responder);
  return handled;
}

void on_run_event(murmur::shell::App&, const murmur::shell::RunEvent& event) {
  // Other events are ignored. A force_exit leaves through _exit and does not depend on this
  // callback.
  if (event.kind == murmur::shell::RunEvent::Exit) {
    telemetry::flush_telemetry_blocking();
  }
}

}  // namespace murmurline::app
