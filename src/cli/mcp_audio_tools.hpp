#pragma once
// The MCP server's tools that need no running app: record, stop, status and transcode. They
// do what the commands of the same names do and answer with the same texts.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace murmurline::cli {

// The tools' entries for tools/list (name, title, description, inputSchema, outputSchema,
// annotations).
nlohmann::json audio_tool_definitions();

// Every tool's schemas are built with these. An input schema is closed (additionalProperties:
// false); an output schema is open, so that a later field breaks no client.
nlohmann::json object_schema(nlohmann::json properties,
                             nlohmann::json required = nlohmann::json::array(), bool closed = true);
// The hints of the protocol's tool annotations; no tool reaches beyond this machine.
nlohmann::json tool_annotations(const char* title, bool read_only, bool destructive,
                                bool idempotent);

// The tool result of one of these tools, its arguments already checked against its
// inputSchema: content (text), isError, and structuredContent fitting its outputSchema
// when it did its work; nullopt when `name` is none of them.
std::optional<nlohmann::json> call_audio_tool(const std::string& name,
                                              const nlohmann::json& arguments);

}  // namespace murmurline::cli
