// The shell's core services: app, event, window, webview, log.
#include "internal.hpp"

namespace murmur::shell {
namespace {

// Answers the calls that pages make to the app, event, window, webview and log services.
// install_core_services stores one handler per service name in app.services. A handler picks its
// work by call.command, reads its input from call.args and answers through call.responder. It
// returns true once the call has been answered, with a result or an error, and false with nothing
// sent when it does not know the command. The window handler looks its commands up in a table; the
// others compare names in turn.
std::string arg_string(const Json& args, const char* key, std::string fallback = {}) {
  auto it = args.find(key);
  // A value of another type counts as missing, so {"label": 5} gives the fallback just as {} does.
  return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// The window a window-service call is about: its "label" argument, else the caller.
std::optional<Window> target_window(PluginCall& call) {
  std::string label = arg_string(call.args, "label", call.window);
  auto w = call.app.window(label);
  // The rejection is sent here, so a caller that gets an empty result must return true without
  // answering again.
  if (!w) call.responder.reject("window not found: " + label);
  return w;
}

template <class T>
void reply_value(PluginCall& call, const std::expected<T, std::string>& r) {
  if (!r) {
    call.responder.reject(r.error());
    return;
  }
  // The choice has to be made at compile time: for a void result there is no *r to turn into Json,
  // and a plain if would not compile. Pages see null for such a success.
  if constexpr (std::is_same_v<T, void>)
    call.responder.resolve(nullptr);
  else
    call.responder.resolve(Json(*r));
}

// Answers from the configuration and from constants. register_listener and remove_listener are
// acknowledged with null and change nothing.
bool app_service(PluginCall& call) {
  const Config& cfg = call.app.config();
  const std::string& c = call.command;
  if (c == "name")
    call.responder.resolve(cfg.product_name);
  else if (c == "version")
    call.responder.resolve(cfg.version);
  else if (c == "identifier")
    call.responder.resolve(cfg.identifier);
  else if (c == "shell_version")
    call.responder.resolve(std::string(kShellVersion));
  else if (c == "bundle_type")
    call.responder.resolve(nullptr);
  else if (c == "supports_multiple_windows")
    call.responder.resolve(true);
  else if (c == "register_listener" || c == "remove_listener")
    call.responder.resolve(nullptr);
  else
    return false;
  return true;
}

// Takes the AppImpl as well as the call, because the listener counts and the delivery of events
// are reached through it.
bool event_service(PluginCall& call, AppImpl& app) {
  const std::string& c = call.command;
  std::string event = arg_string(call.args, "event");
  // The name is checked before the command is looked at, so a bad name is rejected whatever the
  // command.
  if (!protocol::valid_event_name(event)) {
    call.responder.reject("invalid event name: " + event);
    return true;
  }
  Json payload = call.args.contains("payload") ? call.args["payload"] : Json(nullptr);
  if (c == "listen" || c == "unlisten") {
    // Listening is booked on the calling window; a "label" argument has no effect here.
    auto w = app.find_window(call.window);
    if (!w) {
      call.responder.reject("window not found: " + call.window);
      return true;
    }
    // The first use of an event name creates its count at 0, and the reference lets the next line
    // update it in place.
    int& n = w->listened[event];
    // Listeners are counted, not flagged: listen, listen, unlisten leaves 1. The floor at 0 keeps
    // a surplus unlisten from cancelling a later listen.
    n = c == "listen" ? n + 1 : std::max(0, n - 1);
    call.responder.resolve(nullptr);
  } else if (c == "emit") {
    app.deliver_event(nullptr, event, payload, true);
    call.responder.resolve(nullptr);
  } else if (c == "emit_to") {
    std::string target = arg_string(call.args, "target");
    // Without a "target" argument this passes an empty string, not the null pointer that emit
    // uses.
    app.deliver_event(&target, event, payload, false);
    call.responder.resolve(nullptr);
  } else {
    return false;
  }
  return true;
}

Json size_json(const Size& s) { return Json{{"width", s.width}, {"height", s.height}}; }
Json pos_json(const Position& p) { return Json{{"x", p.x}, {"y", p.y}}; }

void reply_size(PluginCall& call, const std::expected<Size, std::string>& s) {
  if (s)
    call.responder.resolve(size_json(*s));
  else
    call.responder.reject(s.error());
}

// Both positions answer the window's outer position.
void reply_position(PluginCall& call, Window& w) {
  auto p = w.outer_position();
  if (p)
    call.responder.resolve(pos_json(*p));
  else
    call.responder.reject(p.error());
}

void set_size(PluginCall& call, Window& w) {
  // The size may be wrapped, {"value": {"width": 800, "height": 600}}, or stand directly in the
  // arguments.
  const Json& v = call.args.contains("value") ? call.args["value"] : call.args;
  // The contains checks must come first: [] on a const Json must not be used with a key that is
  // absent. They also turn away a "value" that is not an object.
  if (!v.contains("width") || !v.contains("height") || !v["width"].is_number() ||
      !v["height"].is_number()) {
    call.responder.reject(std::string("set_size needs a width and a height"));
    return;
  }
  reply_value(call,
              w.set_size(Size{v["width"].get<std::uint32_t>(), v["height"].get<std::uint32_t>()}));
}

// The window commands the pages may send, each with what it does to the target window; a
// command without an action is known and answered "not supported on this platform".
struct WindowCommand {
  std::string_view name;
  // A plain function pointer, so an entry can be a function or a lambda without captures; whatever
  // it needs must come through call and w.
  void (*run)(PluginCall& call, Window& w);
};
// The fixed answers ignore the window, yet window_service still looks it up first, so an unknown
// label is rejected for these commands too.
constexpr auto fixed_false = [](PluginCall& call, Window&) { call.responder.resolve(false); };
constexpr auto fixed_true = [](PluginCall& call, Window&) { call.responder.resolve(true); };
const WindowCommand kWindowCommands[] = {
    {"scale_factor", [](PluginCall& call, Window& w) { reply_value(call, w.scale_factor()); }},
    {"inner_size", [](PluginCall& call, Window& w) { reply_size(call, w.inner_size()); }},
    {"outer_size", [](PluginCall& call, Window& w) { reply_size(call, w.outer_size()); }},
    {"inner_position", reply_position},
    {"outer_position", reply_position},
    {"is_visible", [](PluginCall& call, Window& w) { reply_value(call, w.is_visible()); }},
    {"is_focused", [](PluginCall& call, Window& w) { reply_value(call, w.is_focused()); }},
    {"is_minimized", [](PluginCall& call, Window& w) { reply_value(call, w.is_minimized()); }},
    {"is_maximized", fixed_false},
    {"is_fullscreen", fixed_false},
    {"is_resizable", fixed_true},
    {"is_decorated", fixed_true},
    {"is_closable", fixed_true},
    {"is_maximizable", fixed_true},
    {"is_minimizable", fixed_true},
    {"is_always_on_top", fixed_false},
    {"is_enabled", fixed_true},
    {"title", [](PluginCall& call, Window& w) { reply_value(call, w.title()); }},
    {"theme", [](PluginCall& call, Window&) { call.responder.resolve("dark"); }},
    {"set_size", set_size},
    {"close", [](PluginCall& call, Window& w) { reply_value(call, w.close()); }},
    {"destroy", [](PluginCall& call, Window& w) { reply_value(call, w.destroy()); }},
    {"show", [](PluginCall& call, Window& w) { reply_value(call, w.show()); }},
    {"hide", [](PluginCall& call, Window& w) { reply_value(call, w.hide()); }},
    {"set_focus", [](PluginCall& call, Window& w) { reply_value(call, w.set_focus()); }},
    {"unminimize", [](PluginCall& call, Window& w) { reply_value(call, w.unminimize()); }},
    {"center", [](PluginCall& call, Window& w) { reply_value(call, w.center()); }},
    {"activity_name", nullptr},
    {"scene_identifier", nullptr},
    {"current_monitor", nullptr},
    {"primary_monitor", nullptr},
    {"available_monitors", nullptr},
    {"cursor_position", nullptr},
    {"monitor_from_point", nullptr},
    {"internal_toggle_maximize", nullptr},
    {"create", nullptr},
};

bool window_service(PluginCall& call) {
  const std::string& c = call.command;
  // Handled ahead of the table because it concerns no single window, and a "label" that matches
  // nothing must not make it fail.
  if (c == "get_all_windows") {
    Json labels = Json::array();
    for (auto& w : call.app.windows()) labels.push_back(w.label());
    call.responder.resolve(labels);
    return true;
  }
  const auto* command = std::find_if(std::begin(kWindowCommands), std::end(kWindowCommands),
                                     [&](const WindowCommand& k) { return k.name == c; });
  // This test comes before the window lookup, since target_window may answer the call and false
  // may only be returned while it is unanswered.
  if (command == std::end(kWindowCommands)) return false;
  auto w = target_window(call);
  if (!w) return true;
  if (command->run)
    command->run(call, *w);
  else
    call.responder.reject("window." + c + " is not supported on this platform");
  return true;
}

// Treats each window as having one webview under the same label, so the list, size and close
// commands work on windows.
bool webview_service(PluginCall& call) {
  const std::string& c = call.command;
  if (c == "get_all_webviews") {
    Json labels = Json::array();
    for (auto& w : call.app.windows()) labels.push_back(w.label());
    call.responder.resolve(labels);
  } else if (c == "internal_toggle_devtools") {
    // Uses the calling window and ignores "label", unlike webview_size and webview_close.
    auto w = call.app.window(call.window);
    if (w && w->webview()) {
      WebKitWebInspector* insp = webkit_web_view_get_inspector(w->webview());
      if (webkit_web_inspector_is_attached(insp))
        webkit_web_inspector_close(insp);
      else
        webkit_web_inspector_show(insp);
    }
    // Also reached when there was no window or webview to act on; the page gets null either way.
    call.responder.resolve(nullptr);
  } else if (c == "webview_size") {
    auto w = target_window(call);
    if (!w) return true;
    auto s = w->inner_size();
    if (s)
      call.responder.resolve(size_json(*s));
    else
      call.responder.reject(s.error());
  } else if (c == "webview_position") {
    // A constant answer: no window is looked up, so an unknown label is not an error here.
    call.responder.resolve(pos_json(Position{0, 0}));
  } else if (c == "webview_close") {
    auto w = target_window(call);
    if (!w) return true;
    reply_value(call, w->close());
  } else {
    return false;
  }
  return true;
}

bool log_service(PluginCall& call) {
  if (call.command != "log") return false;
  int level = call.args.value("level", 3);
  // Keeps the cast below within 1 to 5. A level outside that falls back to 3 and not to the
  // nearest bound, so 9 becomes 3.
  if (level < 1 || level > 5) level = 3;
  std::string message = arg_string(call.args, "message");
  std::string location = arg_string(call.args, "location", "webview");
  log(static_cast<LogLevel>(level), "webview:" + location, message);
  call.responder.resolve(nullptr);
  return true;
}

}  // namespace

void install_core_services(AppImpl& app) {
  app.services["app"] = app_service;
  // The lambda holds a reference to the app and is stored inside it, so the AppImpl must stay at
  // the same address while its services can be called.
  app.services["event"] = [&app](PluginCall& call) { return event_service(call, app); };
  app.services["window"] = window_service;
  app.services["webview"] = webview_service;
  app.services["log"] = log_service;
}

}  // namespace murmur::shell
