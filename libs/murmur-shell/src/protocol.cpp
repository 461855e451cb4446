/*
 * Turns a page's bridge message into a checked request and builds the text that goes back: a reply
 * carrying the request's id, or a script that hands an event to the page. Malformed input comes
 * back as an error value or an empty optional. The functions share no state. Small checks for
 * plug-in command names, event names and addresses sit beside them.
 */
#include "murmur_shell/protocol.hpp"

namespace murmur::shell::protocol {

using nlohmann::json;

std::expected<Request, ParseError> parse_request(std::string_view text) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded())
    return std::unexpected(ParseError{0, "malformed bridge message: not JSON"});
  if (!doc.is_object())
    return std::unexpected(ParseError{0, "malformed bridge message: not an object"});
  Request req;
  auto id = doc.find("id");
  if (id == doc.end() || !id->is_number_integer())
    return std::unexpected(ParseError{0, "malformed bridge message: missing integer id"});
  // From here on an error carries the real id, so the page can match the rejection to its call;
  // the earlier ones use 0.
  req.id = id->get<std::int64_t>();
  auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty())
    return std::unexpected(ParseError{req.id, "malformed bridge message: missing command name"});
  req.cmd = cmd->get<std::string>();
  auto args = doc.find("args");
  // Absent and null args both leave req.args at its default; an array or a plain value is refused.
  if (args != doc.end() && !args->is_null()) {
    if (!args->is_object())
      return std::unexpected(
          ParseError{req.id, "malformed bridge message: args must be an object"});
    req.args = std::move(*args);
  }
  return req;
}

std::string to_text(const json& value) {
  // The replace handler swaps invalid UTF-8 for U+FFFD, where the default handler would throw.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// value_json is spliced in unescaped, so it must already be complete JSON: id 7, ok and "true"
// give {"id":7,"ok":true,"value":true}.
std::string format_reply_text(std::int64_t id, bool ok, std::string_view value_json) {
  std::string out = "{\"id\":" + std::to_string(id) +
                    (ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":");
  out += value_json;
  out += '}';
  return out;
}

std::string format_ok(std::int64_t id, const json& value) {
  return format_reply_text(id, true, to_text(value));
}

std::string format_error(std::int64_t id, const json& error) {
  return format_reply_text(id, false, to_text(error));
}

std::string event_script(std::string_view event, const json& payload) {
  // The JSON text is a valid JS expression; U+2028/2029 are legal in JSON strings and, since
  // ES2019, in JS strings too.
  json msg{{"event", event}, {"payload", payload}};
  // The && guard makes the script do nothing on a page that has not defined the hook.
  return "window.__murmurShellEvent&&window.__murmurShellEvent(" +
         msg.dump(-1, ' ', false, json::error_handler_t::replace) + ")";
}

std::optional<PluginCommand> split_plugin_command(std::string_view cmd) {
  constexpr std::string_view prefix = "plugin:";
  if (!cmd.starts_with(prefix)) return std::nullopt;
  cmd.remove_prefix(prefix.size());
  auto bar = cmd.find('|');
  // Both halves must be non-empty. Only the first bar splits: "plugin:a|b|c" gives "a" and "b|c".
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == cmd.size()) return std::nullopt;
  return PluginCommand{std::string(cmd.substr(0, bar)), std::string(cmd.substr(bar + 1))};
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_full_url(std::string_view url) {
  if (url.starts_with("data:") || url.starts_with("about:")) return true;
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(url[0])) return false;
  for (char c : url.substr(0, sep)) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace murmur::shell::protocol
