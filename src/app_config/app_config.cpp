/*
 * Assembles the constant configuration the desktop shell starts with, and connects the shell's
 * events and log to core. build_app_context gathers the window settings, content policy, grants,
 * page assets, icon and updater settings into one context. admit_test_service can widen such a
 * configuration for a loopback origin, and must do so before the configuration is handed to the
 * shell. install_shell_bridges needs an App, so it belongs after the shell has been built.
 */
#include "app_config/app_config.hpp"

#include <fmt/format.h>

#include <cmath>
#include <regex>

#include "core/events.hpp"
#include "core/log.hpp"
#include "murmur_shell/updater.hpp"

// Declared before the namespace opens because it names a global function; inside the namespace it
// would refer to a different symbol and fail to link.
murmur::shell::EmbeddedTable murmurline_embedded_assets();

namespace murmurline::app_config {

namespace shell = murmur::shell;

namespace {

const char* const kMakerDomain = MURMURLINE_MAKER_DOMAIN;

// One service with its commands. capability_grants joins the two into a grant name, for instance
// "plugin:clipboard-manager|write_text", so the spelling here must match the command exactly.
struct ServiceGrants {
  const char* service;
  std::vector<const char*> commands;
};

// Every granted shell-service command: the default sets of the core services and of the
// dialog, http, log, notification and updater services, plus the single grants.
const std::vector<ServiceGrants>& granted_commands() {
  // This is an allow list: a service command that the pages start to use needs an entry here, or
  // capability_grants creates no grant for it. The list is built on the first call and shared
  // afterwards.
  static const std::vector<ServiceGrants> kList = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "shell_version"}},
      {"clipboard-manager", {"write_text"}},
      {"dialog", {"message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"global-shortcut", {"is_registered", "register", "unregister", "unregister_all"}},
      {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"log", {"log"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "request_permission",
        "show"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"process", {"restart"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview",
       {"create_webview", "create_webview_window", "get_all_webviews", "internal_toggle_devtools",
        "webview_close", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",
        "available_monitors",
        "close",
        "create",
        "current_monitor",
        "cursor_position",
        "destroy",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "set_size",
        "theme",
        "title"}},
  };
  return kList;
}

}  // namespace

shell::WindowConfig main_window_config() {
  shell::WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = std::string(kProductName);
  w.width = 650;
  w.height = 720;
  w.min_size = shell::Size{475, 400};
  w.center = true;
  // main starts hidden and appears when something raises it, normally show_main_window, or the
  // splash watchdog if that does not happen in time.
  w.visible = false;
  w.resizable = true;
  w.decorations = true;
  w.focus = true;
  w.devtools = true;
  w.background = shell::Rgba{9, 9, 11, 255};
  w.theme = shell::Theme::Dark;
  w.drag_drop = true;
  return w;
}

// default-src applies to the resource kinds that have no directive of their own below. A directive
// that is listed replaces it and does not add to it, so each list has to repeat 'self' and any
// other origin it needs.
shell::Csp content_security_policy() {
  const std::string api = MURMURLINE_API_ORIGIN;
  shell::Csp csp;
  // style-src-elem takes the place of style-src for style elements and linked stylesheets, so a
  // new stylesheet origin has to go into both lists. admit_test_service looks up connect-src by
  // name and relies on that entry being here.
  csp.directives = {
      {"default-src", {"'self'", "http://localhost:3044", api}},
      {"connect-src",
       {"'self'", "ipc://localhost", "http://ipc.localhost", "https://ipc.localhost",
        "http://localhost:3044", api, "ws://localhost:8420", "ws://localhost:8421",
        MURMURLINE_CONNECTIVITY_ORIGIN, MURMURLINE_DNS_IP_ORIGIN, MURMURLINE_DNS_HOST_ORIGIN}},
      {"img-src", {"'self'", MURMURLINE_AVATAR_ORIGIN, "data:"}},
      {"script-src", {"'self'", "'unsafe-inline'"}},
      {"style-src", {"'self'", "'unsafe-inline'", MURMURLINE_FONT_CSS_ORIGIN}},
      {"style-src-elem", {"'self'", "'unsafe-inline'", MURMURLINE_FONT_CSS_ORIGIN}},
      {"font-src", {"'self'", MURMURLINE_FONT_FILE_ORIGIN}},
  };
  return csp;
}

shell::Scope http_scope() {
  shell::Scope scope;
  // The pages' two connectivity probes (HEAD, any response counts) run natively: made by the
  // web view, they have its network process load TLS and the system's certificate store, and
  // keep them, on machines where nothing else the pages load needs them. Only these two
  // URLs, which the policy's connect-src already lets the page reach, are added.
  for (std::string p :
       {"https://*." + std::string(kMakerDomain) + "/**",
        "https://" + std::string(kMakerDomain) + "/**", std::string("http://localhost:*/**"),
        std::string(MURMURLINE_CONNECTIVITY_ORIGIN) + "/generate_204",
        std::string(MURMURLINE_DNS_IP_ORIGIN) + "/"}) {
    // A pattern that does not parse is left out without a message, so a mistake narrows the scope
    // and does not widen it. The maker's domain appears twice, once with a wildcard for its
    // subdomains and once bare.
    auto pattern = shell::UrlPattern::parse(p);
    if (pattern) scope.allow.push_back(std::move(*pattern));
  }
  return scope;
}

// The normal set of grants; admit_test_service calls the other overload with a wider scope.
shell::Grants capability_grants() { return capability_grants(http_scope()); }

shell::Grants capability_grants(const shell::Scope& scope) {
  shell::Grants grants;
  for (const auto& sg : granted_commands()) {
    for (const char* cmd : sg.commands) {
      shell::GrantEntry e;
      // Grants are tied to window labels. The splash is not listed, so its page gets none of these
      // commands, and a new window needs its label added here before its page can use them.
      e.windows = {"main", "oauth-window"};
      e.context = shell::PageContext::Local;
      // Only the http commands carry the URL scope; the other services take no URL limits from
      // here.
      if (std::string_view(sg.service) == "http") e.scope = scope;
      grants.add("plugin:" + std::string(sg.service) + "|" + cmd, std::move(e));
    }
  }
  return grants;
}

std::expected<void, std::string> admit_test_service(shell::Config& config,
                                                    std::string_view origin) {
  // The match covers the whole text, so a path, a trailing slash, https or another host is
  // refused. The five-digit limit also keeps the port small enough for std::stoi, which would
  // throw on a number too large for int.
  static const std::regex kLoopback(R"(^http://(127\.0\.0\.1|localhost):([0-9]{1,5})$)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(origin.begin(), origin.end(), m, kLoopback) || std::stoi(m[2].str()) == 0 ||
      std::stoi(m[2].str()) > 65535)
    return std::unexpected(fmt::format("not a loopback http origin with a port: {}", origin));
  const std::string o(origin);
  // The origin is needed in three places: the policy for requests the page makes itself, the http
  // scope for requests made natively, and a page script that tells the pages its value.
  if (auto* connect = config.csp.find("connect-src")) connect->push_back(o);
  shell::Scope scope = http_scope();
  auto pattern = shell::UrlPattern::parse(o + "/**");
  if (!pattern) return std::unexpected(pattern.error());
  scope.allow.push_back(std::move(*pattern));
  // The grants are rebuilt from the full command list and the wider scope, so anything added to
  // config.grants before this call is replaced.
  config.grants = capability_grants(scope);
  // Doubled braces come out of fmt as single ones. The origin can go into the script string
  // unescaped because the pattern above admits no quote or backslash. A property defined this way
  // cannot be reassigned by page code.
  config.page_scripts.push_back(fmt::format(
      R"(Object.defineProperty(window, "__murmurTestServiceOrigin", {{ value: "{}" }});)", o));
  return {};
}

std::shared_ptr<const shell::Assets> embedded_assets() {
  // The table is wrapped once on the first call; later callers share the same immutable object.
  static auto assets = std::make_shared<const shell::Assets>(murmurline_embedded_assets());
  return assets;
}

shell::Image default_window_icon() {
  // The audio-level glyph: five rounded bars, pink at the top through violet to cyan.
  shell::Image img{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
  // Bar heights in pixels. The bars are centred on row 16, so the 18-pixel one fills rows 7 to 24.
  const int heights[5] = {6, 12, 18, 14, 8};
  const float top[3] = {236, 72, 153}, mid[3] = {139, 92, 246}, bottom[3] = {6, 182, 212};
  for (int b = 0; b < 5; ++b) {
    // The centres lie at x = 8, 12, 16, 20 and 24. Each bar touches four columns, the first 6 to 9
    // and the second 10 to 13, so no pixel is written by two bars.
    float cx = 8.0f + 4.0f * static_cast<float>(b);
    float half = static_cast<float>(heights[b]) / 2.0f;
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        float dx = std::fabs(static_cast<float>(x) + 0.5f - cx);
        float dy = std::fabs(static_cast<float>(y) + 0.5f - 16.0f);
        // Coverage from 0 to 1 is the product of a horizontal and a vertical part. Next to the
        // centre line dx is 0.5 and the column is full; one column further out dx is 1.5, which
        // gives 0.5 and softens the edge; at 2.5 it is 0.
        float cover = std::clamp(2.0f - dx, 0.0f, 1.0f) * std::clamp(half + 0.5f - dy, 0.0f, 1.0f);
        if (cover <= 0) continue;
        // The gradient runs over the whole icon height and not over each bar, so bars of different
        // heights have the same colour in the same row.
        float t = static_cast<float>(y) / 31.0f;
        const float* a = t < 0.5f ? top : mid;
        const float* c = t < 0.5f ? mid : bottom;
        // Stretches each half of the gradient to 0 to 1 between its two colours. Row 8 gives t =
        // 0.258 and u = 0.516, which makes the pixel (186, 82, 201).
        float u = t < 0.5f ? t * 2 : (t - 0.5f) * 2;
        auto* px = &img.rgba[static_cast<std::size_t>((y * 32 + x) * 4)];
        for (int k = 0; k < 3; ++k)
          px[k] = static_cast<std::uint8_t>(std::lround(a[k] + (c[k] - a[k]) * u));
        // Coverage goes into alpha alone and the colour is not scaled by it; a half-covered pixel
        // gets alpha 128.
        px[3] = static_cast<std::uint8_t>(std::lround(255.0f * cover));
      }
    }
  }
  return img;
}

std::string fill_update_endpoint(std::string_view url, std::string_view target,
                                 std::string_view arch, std::string_view version) {
  return shell::updater::fill_endpoint(url, target, arch, version);
}

AppContext build_app_context() {
  AppContext ctx;
  // The numeric version repeats kVersion by hand, so a release has to change both.
  ctx.package = PackageInfo{"murmurline", std::string(kVersion), Version{0, 9, 2},
                            "Privacy-1st gpu speech\u2192text desktop app", "Brightfold"};
  ctx.default_window_icon = default_window_icon();
  shell::Config& c = ctx.config;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);
  c.asset_scheme = "app";
  c.assets = embedded_assets();
  c.csp = content_security_policy();
  c.frozen_csp_directives = {"style-src"};
  c.windows = {main_window_config()};
  c.grants = capability_grants();
  c.default_window_icon = ctx.default_window_icon;
  c.deep_link_schemes = {"murmurline"};
  // The placeholders for target, architecture and version stay in the endpoint here;
  // fill_update_endpoint shows how they are filled.
  c.updater.endpoints = {std::string(MURMURLINE_UPDATE_HOST) + std::string(kUpdateEndpointPath)};
  c.updater.pubkey = MURMURLINE_UPDATER_PUBKEY;
  return ctx;
}

namespace {
// Lets core code send events to the pages without knowing the shell. The Emitter methods return
// nothing, so a failed delivery is logged as a warning and the caller goes on.
class ShellEmitter : public core::events::Emitter {
 public:
  explicit ShellEmitter(shell::App app) : app_(std::move(app)) {}
  void emit(const std::string& name, const nlohmann::json& payload) override {
    if (auto r = app_.emit(name, payload); !r)
      core::log::warn("murmur_shell::events", "event {} not delivered: {}", name, r.error());
  }
  void emit_to(const std::string& window, const std::string& name,
               const nlohmann::json& payload) override {
    if (auto r = app_.emit_to(window, name, payload); !r)
      core::log::warn("murmur_shell::events", "event {} to {} not delivered: {}", name, window,
                      r.error());
  }

 private:
  shell::App app_;
};
}  // namespace

void install_shell_log_sink() {
  shell::set_log_sink([](shell::LogLevel level, std::string_view target, std::string_view message) {
    using L = core::log::Level;
    // Info is the starting value, so a level that matches no case below is still logged.
    L l = L::Info;
    switch (level) {
      case shell::LogLevel::Trace:
        l = L::Trace;
        break;
      case shell::LogLevel::Debug:
        l = L::Debug;
        break;
      case shell::LogLevel::Info:
        l = L::Info;
        break;
      case shell::LogLevel::Warn:
        l = L::Warn;
        break;
      case shell::LogLevel::Error:
        l = L::Error;
        break;
    }
    core::log::write(l, target, message);
  });
}

void install_shell_bridges(const shell::App& app) {
  core::events::set_emitter(std::make_shared<ShellEmitter>(app));
  install_shell_log_sink();
}

}  // namespace murmurline::app_config
