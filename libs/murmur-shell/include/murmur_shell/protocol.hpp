#pragma once
// The page <-> native bridge protocol.
//
// A page posts one text message per call to the script-message handler "murmur":
//   {"id": <integer>, "cmd": "<command name>", "args": {...}}
// and gets exactly one reply through the WebKit reply object of that message, as text:
//   {"id": <same id>, "ok": true,  "value": <JSON>}     success
//   {"id": <same id>, "ok": false, "error": <JSON>}     failure (usually a string)
// Events reach a page by a call of window.__murmurShellEvent({event, payload, id}) that the
// page module defines for itself; the shell only calls it on pages that asked to listen.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace murmur::shell::protocol {

struct Request {
  std::int64_t id = 0;
  std::string cmd;
  nlohmann::json args = nlohmann::json::object();
};

// A malformed message gives an error text that the shell sends back as the failure reply
// (with id 0 when no usable id was found).
struct ParseError {
  std::int64_t id = 0;
  std::string message;
};

std::expected<Request, ParseError> parse_request(std::string_view text);

std::string format_ok(std::int64_t id, const nlohmann::json& value);
std::string format_error(std::int64_t id, const nlohmann::json& error);
// The same envelope around a value that is already JSON text (kept byte for byte, so an
// ordered object keeps its member order). The caller guarantees `value_json` is valid JSON.
std::string format_reply_text(std::int64_t id, bool ok, std::string_view value_json);
// JSON text of a value, invalid UTF-8 replaced.
std::string to_text(const nlohmann::json& value);

// The script that hands one event to a page (the page dispatches it to its listeners).
std::string event_script(std::string_view event, const nlohmann::json& payload);

// A plug-in command is named "plugin:<service>|<command>".
struct PluginCommand {
  std::string service;
  std::string command;
};
std::optional<PluginCommand> split_plugin_command(std::string_view cmd);

// Whether a window's address is a whole URL ("scheme://…", "data:…", "about:…") rather than
// a path into the application's own pages. Only a scheme at the very start counts: a page
// path whose query holds a URL is still a path.
bool is_full_url(std::string_view url);

// Event names the pages may use: letters, digits, '-', '/', ':', '_'.
bool valid_event_name(std::string_view name);

}  // namespace murmur::shell::protocol
