#pragma once
// The MCP tools' arguments, checked against the tool's own inputSchema before the tool runs,
// so that the server refuses exactly what the schema refuses and says why in the schema's
// terms: an argument it does not declare (every schema says additionalProperties: false), one
// of the wrong type, one out of range (minLength, minimum, maximum, enum), one required and
// missing. Each reason names the argument.
//
// The checker knows the part of JSON Schema the tools' schemas use: an object of properties
// whose types are string, boolean, integer or number.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace murmurline::cli::mcp {

// nullopt when `arguments` fit `schema`; else every reason, in one sentence each.
std::optional<std::string> check_arguments(const nlohmann::json& schema,
                                           const nlohmann::json& arguments);

}  // namespace murmurline::cli::mcp
