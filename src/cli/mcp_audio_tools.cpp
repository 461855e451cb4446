/*
 * Describes tools as JSON and runs them by name. For a tools/call, mcp.cpp finds the tool in the
 * list built here, checks the arguments against its inputSchema and hands both to the dispatcher,
 * which calls the recorder or transcoder and wraps the outcome as a tool result. List and
 * dispatcher are joined only by the strings they share, so a tool, argument or result field
 * renamed in one must be renamed in the other. No state is kept here between calls.
 */
#include "cli/mcp_audio_tools.hpp"

#include <fmt/format.h>

#include "cli/record.hpp"
#include "cli/transcode.hpp"

namespace murmurline::cli {
namespace {
using json = nlohmann::json;

// A tool that fails still gets a normal JSON-RPC result: the failure shows only in isError, with
// its reason as the text. Protocol errors are left to mcp.cpp.
json text_result(const std::string& text, bool is_error) {
  return json{{"content", json::array({json{{"type", "text"}, {"text", text}}})},
              {"isError", is_error}};
}

// A path or a name: a non-empty string.
json string_property(const char* description) {
  // With minLength 1 an empty string breaks the schema, so the call is refused before the tool
  // runs and "" does not arrive as a path or device name.
  return json{{"type", "string"}, {"minLength", 1}, {"description", description}};
}

json boolean_property(const char* description) {
  return json{{"type", "boolean"}, {"description", description}};
}

// The boolean argument `key` (its type already checked against the schema): absent gives false.
bool bool_arg(const json& args, const char* key) {
  // contains must come first: operator[] on a const json requires the key to exist. The type test
  // keeps get<bool> from throwing.
  return args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
}

// Absent and not a string both give nullopt, so the caller can leave its default untouched.
std::optional<std::string> string_arg(const json& args, const char* key) {
  if (!args.contains(key) || !args[key].is_string()) return std::nullopt;
  return args[key].get<std::string>();
}

// Leaves isError as the caller set it, so structured data can also go with an error, as for a
// damaged transcode input.
json result_with(json result, json structured) {
  result["structuredContent"] = std::move(structured);
  return result;
}

// Must fit what status_json writes, since that is sent as the structured result. Only "recording"
// is required, so a reply with nothing else fits; "ended" may be missing, but when present needs
// its five fields.
json status_output_schema() {
  json text = {{"type", "string"}};
  return object_schema(
      {{"recording",
        {{"type", "boolean"}, {"description", "Whether a recording runs (or is starting)"}}},
       {"pid", {{"type", "integer"}, {"description", "The recorder's process id"}}},
       {"file", {{"type", "string"}, {"description", "The file being recorded into"}}},
       {"since", {{"type", "string"}, {"description", "When it started (ISO 8601, UTC)"}}},
       {"device",
        {{"type", json::array({"string", "null"})},
         {"description", "The input device; null: the system's default"}}},
       {"ended",
        object_schema({{"file", text},
                       {"since", text},
                       {"ended", text},
                       {"seconds", {{"type", "number"}}},
                       {"reason", text}},
                      json::array({"file", "since", "ended", "seconds", "reason"}), false)}},
      json::array({"recording"}), false);
}

}  // namespace

// With an empty properties object and the defaults, as for stop, the result accepts {} and refuses
// any argument.
json object_schema(json properties, json required, bool closed) {
  json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  // An empty list is left out, so a schema with nothing mandatory, such as record's input, has no
  // "required" key at all.
  if (!required.empty()) schema["required"] = std::move(required);
  // An input schema is closed: what it does not name is refused (mcp_schema.hpp).
  if (closed) schema["additionalProperties"] = false;
  return schema;
}

json tool_annotations(const char* title, bool read_only, bool destructive, bool idempotent) {
  json a = {{"title", title}, {"readOnlyHint", read_only}, {"openWorldHint", false}};
  // The other two hints mean something only for a tool that changes its environment.
  if (!read_only) {
    // Written out even when false: the protocol takes a missing destructiveHint as true, so stop
    // has to say that it is not destructive.
    a["destructiveHint"] = destructive;
    a["idempotentHint"] = idempotent;
  }
  return a;
}

namespace {}  // namespace

// Built anew on each call, both for tools/list and for the lookup in every tools/call. The input
// schemas are therefore enforced rules, not just documentation; nothing here checks a result
// against its outputSchema, so call_audio_tool has to keep to it by itself.
json audio_tool_definitions() {
  return json::array({
      json{
          {"name", "record"},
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
                                  "false). Never replaces a device, FIFO or directory")}})},
          {"outputSchema",
           object_schema(
               {{"file", {{"type", "string"}, {"description", "The WAV file being recorded into"}}},
                {"previous",
                 {{"type", "string"},
                  {"description",
                   "How the previous recording had ended without a stop, when "
                   "that was not told yet"}}}},
               json::array({"file"}), false)},
          // With overwrite it replaces a file; a second call meets the running recording.
          {"annotations", tool_annotations("Start recording the microphone", false, true, false)}},
      json{{"name", "stop"},
           {"title", "Stop the recording"},
           {"description",
            "Stop the active recording and finalize the audio file; returns its path and "
            "length. A recording that had ended without a stop (a full disk, a lost "
            "microphone) is reported as an error that tells its file, length and reason."},
           {"inputSchema", object_schema(json::object())},
           {"outputSchema",
            object_schema(
                {{"file", {{"type", "string"}, {"description", "The finished WAV file"}}},
                 {"seconds", {{"type", "number"}, {"description", "The length it holds"}}}},
                json::array({"file", "seconds"}), false)},
           // A second stop finds nothing more to end.
           {"annotations", tool_annotations("Stop the recording", false, false, true)}},
      json{{"name", "status"},
           {"title", "Recording status"},
           {"description",
            "Check whether a recording is currently in progress: since when and into which "
            "file; or when, why and how long the last one ended without a stop."},
           {"inputSchema", object_schema(json::object())},
           {"outputSchema", status_output_schema()},
           {"annotations", tool_annotations("Recording status", true, false, false)}},
      json{
          {"name", "transcode"},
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
               json::array({"input", "output"}))},
          {"outputSchema",
           object_schema({{"output", {{"type", "string"}, {"description", "The WAV file written"}}},
                          {"seconds", {{"type", "number"}, {"description", "The length written"}}},
                          {"input_rate",
                           {{"type", "integer"}, {"description", "The input's sample rate in Hz"}}},
                          {"input_channels",
                           {{"type", "integer"}, {"description", "The input's channel count"}}},
                          {"damage",
                           {{"type", "string"},
                            {"description",
                             "What is missing from a damaged input (the result is then "
                             "an error, with the output written as far as it could be "
                             "read)"}}}},
                         json::array({"output", "seconds", "input_rate", "input_channels"}),
                         false)},
          // With overwrite it replaces a file; the same call again writes the same file.
          {"annotations", tool_annotations("Convert audio to 16 kHz mono WAV", false, true, true)}},
  });
}

// Each branch follows one pattern: build the request, make the call, turn its error into an
// isError text without structuredContent, or else return text and structured data together.
std::optional<json> call_audio_tool(const std::string& name, const json& args) {
  if (name == "record") {
    RecordRequest request;
    if (auto o = string_arg(args, "output")) request.output = *o;
    if (auto d = string_arg(args, "device")) request.device = *d;
    request.overwrite = bool_arg(args, "overwrite");
    request.wording = OutputWording::McpTool;
    auto started = start_recording(request);
    if (!started) return text_result(started.error(), true);
    // The path's bytes go in as they are; any that are not valid UTF-8 are replaced when mcp.cpp
    // writes the message out.
    json structured = {{"file", started->file.string()}};
    if (started->previous) {
      // Told in both forms, for clients that read only one. With file /r/b.wav and previous "disk
      // full" the text is "/r/b.wav", a line break, then "(Note: disk full.)".
      structured["previous"] = *started->previous;
      return result_with(
          text_result(fmt::format("{}\n(Note: {}.)", started->file.string(), *started->previous),
                      false),
          std::move(structured));
    }
    return result_with(text_result(started->file.string(), false), std::move(structured));
  }
  if (name == "stop") {
    auto stopped = stop_recording();
    // A recording that had already ended without a stop also comes back this way, its file, length
    // and reason being in the error text.
    if (!stopped) return text_result(stopped.error(), true);
    return result_with(text_result(stopped_text(*stopped), false),
                       {{"file", stopped->file.string()}, {"seconds", stopped->seconds}});
  }
  if (name == "status") {
    auto status = recording_status();
    // Only a failure to find out the status is an error; that no recording runs is an ordinary
    // answer.
    if (!status) return text_result(status.error(), true);
    // status_json gives text, which is parsed back into an object here; it has to be valid JSON,
    // as json::parse throws otherwise.
    return result_with(text_result(status_text(*status, OutputWording::McpTool), false),
                       json::parse(status_json(*status)));
  }
  if (name == "transcode") {
    auto in = string_arg(args, "input");
    auto out = string_arg(args, "output");
    // The schema already requires both, but the optionals are dereferenced below, so this must
    // stay for a caller that did not check.
    if (!in || !out) return text_result("the arguments \"input\" and \"output\" are needed", true);
    TranscodeOptions options;
    options.overwrite = bool_arg(args, "overwrite");
    options.wording = OutputWording::McpTool;
    // The server handles one message at a time, so later requests wait until the conversion is
    // over.
    auto result = transcode_file(*in, *out, options);
    if (!result) return text_result(result.error(), true);
    json structured = {{"output", *out},
                       {"seconds", result->seconds()},
                       {"input_rate", result->input_rate},
                       {"input_channels", result->input_channels}};
    // Partial success: the output was written as far as the input could be read. The result is an
    // error, so that the loss is noticed, yet it keeps the structured fields; the text starts with
    // the damage and the usual success text follows on the next line.
    if (result->damage) {
      structured["damage"] = *result->damage;
      return result_with(text_result(*result->damage + "\n" + transcoded_text(*out, *result), true),
                         std::move(structured));
    }
    return result_with(text_result(transcoded_text(*out, *result), false), std::move(structured));
  }
  // Tells mcp.cpp to go on, where the call is then handled as transcribe. A tool listed above
  // without a branch here would end up there too.
  return std::nullopt;
}

}  // namespace murmurline::cli
