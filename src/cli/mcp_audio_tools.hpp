#pragma once
// The MCP server's tools that need no running app: record, stop, status and transcode. They
// do what the commands of the same names do and answer with the same texts.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace murmurline::cli {

// The tools' entries for tools/list (name, title, description, inputSchema).
nlohmann::json audio_tool_definitions();

// The tool result (content array of text items, isError) of one of these tools; nullopt when
// `name` is none of them.
std::optional<nlohmann::json> call_audio_tool(const std::string& name,
                                              const nlohmann::json& arguments);

}  // namespace murmurline::cli
