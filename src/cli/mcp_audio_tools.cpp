#include "cli/mcp_audio_tools.hpp"

#include <fmt/format.h>

#include "cli/record.hpp"
#include "cli/transcode.hpp"

namespace murmurline::cli {
namespace {
using json = nlohmann::json;

json text_result(const std::string& text, bool is_error) {
  return json{{"content", json::array({json{{"type", "text"}, {"text", text}}})},
              {"isError", is_error}};
}

json string_property(const char* description) {
  return json{{"type", "string"}, {"description", description}};
}

json boolean_property(const char* description) {
  return json{{"type", "boolean"}, {"description", description}};
}

// The boolean argument `key`: absent gives false; present but not a boolean is an error.
bool bool_arg(const json& args, const char* key, std::string& error) {
  if (!args.contains(key) || args[key].is_null()) return false;
  if (!args[key].is_boolean()) {
    error = fmt::format("the argument \"{}\" must be true or false", key);
    return false;
  }
  return args[key].get<bool>();
}

json object_schema(json properties, json required = json::array()) {
  json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

// The string argument `key`: absent gives nullopt; present but not a non-empty string is an
// error text for the caller.
std::optional<std::string> string_arg(const json& args, const char* key, std::string& error) {
  if (!args.contains(key) || args[key].is_null()) return std::nullopt;
  if (!args[key].is_string() || args[key].get<std::string>().empty()) {
    error = fmt::format("the argument \"{}\" must be a non-empty string", key);
    return std::nullopt;
  }
  return args[key].get<std::string>();
}

}  // namespace

json audio_tool_definitions() {
  return json::array({
      json{{"name", "record"},
           {"title", "Start recording the microphone"},
           {"description",
            "Start recording the microphone into a 16 kHz mono WAV file, in the background; "
            "returns the file's path at once. One recording runs at a time: stop ends it. "
            "Works without the desktop app."},
           {"inputSchema",
            object_schema(
                {{"output",
                  string_property("Path of the .wav file to record into; default: a new file "
                                  "in Murmurline's recordings folder. An existing file is kept "
                                  "(the call fails) unless overwrite is true")},
                 {"device", string_property("Input device name; default: the system's default "
                                            "input")},
                 {"overwrite",
                  boolean_property("Replace output if it is an existing regular file (default "
                                   "false). Never replaces a device, FIFO or directory")}})}},
      json{{"name", "stop"},
           {"title", "Stop the recording"},
           {"description",
            "Stop the active recording and finalize the audio file; returns its path and "
            "length. A recording that had ended without a stop (a full disk, a lost "
            "microphone) is reported as an error that tells its file, length and reason."},
           {"inputSchema", object_schema(json::object())}},
      json{{"name", "status"},
           {"title", "Recording status"},
           {"description",
            "Check whether a recording is currently in progress: since when and into which "
            "file; or when, why and how long the last one ended without a stop."},
           {"inputSchema", object_schema(json::object())}},
      json{{"name", "transcode"},
           {"title", "Convert audio to 16 kHz mono WAV"},
           {"description",
            "Convert an existing audio file (WAV, FLAC, Ogg Vorbis or Opus, MP3, …) to a 16 kHz "
            "mono 16-bit WAV file, ready for transcribe. Works without the desktop app. A "
            "damaged or cut-short Ogg input is converted as far as it can be read and the "
            "result is an error that says what is missing."},
           {"inputSchema",
            object_schema(
                {{"input", string_property("Path of the audio file to convert")},
                 {"output", string_property("Path of the WAV file to write: a new file, or an "
                                            "existing regular file when overwrite is true; "
                                            "never the input itself")},
                 {"overwrite",
                  boolean_property("Replace output if it is an existing regular file (default "
                                   "false). Never replaces a device, FIFO or directory")}},
                json::array({"input", "output"}))}},
  });
}

std::optional<json> call_audio_tool(const std::string& name, const json& arguments) {
  const json args = arguments.is_object() ? arguments : json::object();
  std::string error;
  if (name == "record") {
    RecordRequest request;
    if (auto o = string_arg(args, "output", error)) request.output = *o;
    if (auto d = string_arg(args, "device", error)) request.device = *d;
    request.overwrite = bool_arg(args, "overwrite", error);
    request.wording = OutputWording::McpTool;
    if (!error.empty()) return text_result(error, true);
    auto started = start_recording(request);
    if (!started) return text_result(started.error(), true);
    if (started->previous)
      return text_result(fmt::format("{}\n(Note: {}.)", started->file.string(), *started->previous),
                         false);
    return text_result(started->file.string(), false);
  }
  if (name == "stop") {
    auto stopped = stop_recording();
    if (!stopped) return text_result(stopped.error(), true);
    return text_result(stopped_text(*stopped), false);
  }
  if (name == "status") {
    auto status = recording_status();
    if (!status) return text_result(status.error(), true);
    return text_result(status_text(*status, OutputWording::McpTool), false);
  }
  if (name == "transcode") {
    auto in = string_arg(args, "input", error);
    auto out = string_arg(args, "output", error);
    TranscodeOptions options;
    options.overwrite = bool_arg(args, "overwrite", error);
    options.wording = OutputWording::McpTool;
    if (error.empty() && (!in || !out))
      error = "the arguments \"input\" and \"output\" (paths, strings) are both needed";
    if (!error.empty()) return text_result(error, true);
    auto result = transcode_file(*in, *out, options);
    if (!result) return text_result(result.error(), true);
    if (result->damage)
      return text_result(*result->damage + "\n" + transcoded_text(*out, *result), true);
    return text_result(transcoded_text(*out, *result), false);
  }
  return std::nullopt;
}

}  // namespace murmurline::cli
