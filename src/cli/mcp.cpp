// `murmurline mcp`: a Model Context Protocol server over standard input and output (the
// protocol's stdio transport: one JSON-RPC 2.0 message per line, UTF-8, no embedded line
// breaks). Its tool "transcribe" goes through the running app's local API exactly as
// `murmurline transcribe` does; record, stop, status and transcode (mcp_audio_tools.hpp)
// need no app. Standard output carries the protocol only; the few log lines go to standard
// error.
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app_config/app_config.hpp"
#include "cli/cli.hpp"
#include "cli/mcp_audio_tools.hpp"
#include "cli/mcp_message.hpp"
#include "cli/mcp_schema.hpp"
#include "cli/transcode.hpp"

namespace murmurline::cli {
namespace {
using json = nlohmann::json;

// The protocol revisions this server speaks, newest first. A client asking for another one
// is answered with the newest, as the protocol's version negotiation says.
constexpr std::string_view kProtocolVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};
using namespace mcp;

json tool_list() {
  json tools = audio_tool_definitions();
  tools.push_back(json{
      {"name", "transcribe"},
      {"title", "Transcribe a WAV file"},
      {"description",
       "Transcribe a WAV audio file with the model already loaded in the running "
       "Murmurline desktop app (which must have Settings > MCP Server turned on). "
       "Returns the transcript text; when the app finds no speech in the file there is no "
       "transcript: the structured result's no_speech is true and its text empty."},
      {"inputSchema",
       object_schema({{"path",
                       {{"type", "string"},
                        {"minLength", 1},
                        {"description",
                         "Path of the .wav file on this machine (absolute, or relative to the "
                         "directory the MCP server was started in)"}}}},
                     json::array({"path"}))},
      {"outputSchema",
       object_schema(
           {{"text",
             {{"type", "string"},
              {"description", "The words spoken in the file; empty when no_speech is true"}}},
            {"no_speech",
             {{"type", "boolean"},
              {"description", "True when the app found no speech in the file (no transcript)"}}}},
           json::array({"text", "no_speech"}), false)},
      // It reads a file and asks the app on this machine; it changes nothing.
      {"annotations", tool_annotations("Transcribe a WAV file", true, false, false)},
  });
  return json{{"tools", std::move(tools)}};
}

json tool_result(const std::string& text, bool is_error) {
  return json{{"content", json::array({json{{"type", "text"}, {"text", text}}})},
              {"isError", is_error}};
}

class McpServer {
 public:
  McpServer(const Io& io, const ClientOptions& options) : io_(io), client_(options) {}

  int run() {
    // A client that stops reading ends the session: the write fails (EPIPE) instead of the
    // signal killing the server, and the server ends normally.
    ::signal(SIGPIPE, SIG_IGN);
    LineReader reader(io_.in_fd);
    bool too_long = false;
    while (!reader_gone_) {
      auto line = reader.next(too_long);
      if (!line) break;
      if (too_long) {
        send_error(nullptr, kInvalidRequest,
                   fmt::format("message longer than {} bytes", kMaxMessageBytes));
        continue;
      }
      handle(read_message(*line));
    }
    return 0;
  }

 private:
  void handle(const Message& msg) {
    using Kind = Message::Kind;
    // Replies from the client (it sends none we asked for) and notifications (initialized,
    // cancelled, …) need no answer.
    if (msg.kind == Kind::Blank || msg.kind == Kind::Response || msg.kind == Kind::Notification)
      return;
    if (msg.kind == Kind::Invalid) {
      send_error(msg.id, msg.error_code, msg.error_message);
      return;
    }
    const std::string& method = msg.method;
    const json& id = msg.id;
    const json& params = msg.params;

    if (method == "initialize") {
      send_result(id, initialize(params));
    } else if (method == "ping") {
      send_result(id, json::object());
    } else if (method == "tools/list") {
      send_result(id, tool_list());
    } else if (method == "tools/call") {
      call_tool(id, params);
    } else {
      send_error(id, kMethodNotFound, "Method not found: " + method);
    }
  }

  json initialize(const json& params) {
    std::string_view chosen = kProtocolVersions[0];
    if (params.is_object() && params.contains("protocolVersion") &&
        params["protocolVersion"].is_string()) {
      auto asked = params["protocolVersion"].get<std::string>();
      for (auto v : kProtocolVersions)
        if (v == asked) chosen = v;
    }
    return json{
        {"protocolVersion", chosen},
        {"capabilities", {{"tools", {{"listChanged", false}}}}},
        {"serverInfo",
         {{"name", "murmurline"}, {"title", "Murmurline"}, {"version", app_config::kVersion}}},
        {"instructions",
         "record starts a microphone recording, stop ends it, status tells whether one runs, "
         "transcode converts an audio file to 16 kHz mono WAV; transcribe turns a WAV file into "
         "text with the running Murmurline app."}};
  }

  void call_tool(const json& id, const json& params) {
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
      send_error(id, kInvalidParams, "Invalid params: tools/call needs the tool's name");
      return;
    }
    std::string name = params["name"].get<std::string>();
    const json tools = tool_list()["tools"];
    auto tool =
        std::find_if(tools.begin(), tools.end(), [&](const json& t) { return t["name"] == name; });
    if (tool == tools.end()) {
      send_error(id, kInvalidParams, "Unknown tool: " + name);
      return;
    }
    // What the tool's schema refuses is refused before the tool runs, in the schema's terms.
    const json args = params.contains("arguments") ? params["arguments"] : json::object();
    if (auto refused = check_arguments((*tool)["inputSchema"], args)) {
      send_result(id, tool_result(*refused, true));
      return;
    }
    if (auto result = call_audio_tool(name, args)) {
      send_result(id, *result);
      return;
    }
    std::string path = args["path"].get<std::string>();
    // What the app would refuse is found here, in the words the transcode tool uses.
    if (auto refused = transcribe_input_refusal(path)) {
      send_result(id, tool_result(fmt::format("cannot transcribe {}: {}", path, *refused), true));
      return;
    }
    // The app may have been restarted, or its server switched, since the last call.
    client_.recheck();
    auto outcome = client_.transcribe(path);
    if (!outcome) {
      log(outcome.error().message);
      send_result(id, tool_result(outcome.error().message, true));
    } else if (outcome->refusal) {
      auto again = outcome->reply.status == 400 ? transcribe_input_refusal(path) : std::nullopt;
      send_result(id, tool_result(again ? fmt::format("cannot transcribe {}: {}", path, *again)
                                        : outcome->refusal->message,
                                  true));
    } else if (outcome->no_speech) {
      json result =
          tool_result("No speech was detected in " + path + ": there is no transcript.", false);
      result["structuredContent"] = json{{"text", ""}, {"no_speech", true}};
      send_result(id, std::move(result));
    } else {
      json result = tool_result(outcome->reply.text, false);
      result["structuredContent"] = json{{"text", outcome->reply.text}, {"no_speech", false}};
      send_result(id, std::move(result));
    }
  }

  void send_result(const json& id, json result) {
    send(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
  }
  void send_error(const json& id, int code, const std::string& message) {
    send(json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
  }
  void send(const json& message) {
    // Compact, so the message stays on one line; invalid UTF-8 in a path is replaced.
    std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    if (std::fwrite(line.data(), 1, line.size(), io_.out) != line.size() ||
        std::fflush(io_.out) != 0)
      reader_gone_ = true;
  }
  void log(const std::string& text) {
    std::fputs(fmt::format("murmurline mcp: {}\n", text).c_str(), io_.err);
    std::fflush(io_.err);
  }

  Io io_;
  IpcClient client_;
  bool reader_gone_ = false;
};

}  // namespace

int serve_mcp(const Io& io, const ClientOptions& options) { return McpServer(io, options).run(); }

}  // namespace murmurline::cli
