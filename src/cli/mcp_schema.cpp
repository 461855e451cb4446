/*
 * Walks the given arguments once, then the schema's required list, and collects reasons in one
 * vector instead of stopping at the first. A declared argument goes to check_value, which appends
 * to that vector; an undeclared one is judged by additionalProperties. The type test and its
 * wording are split: fits decides, while wanted and kind_of phrase what was expected and what
 * came. An empty vector at the end means the arguments fit.
 */
#include "cli/mcp_schema.hpp"

#include <fmt/format.h>

#include <cmath>
#include <vector>

namespace murmurline::cli::mcp {
namespace {
using json = nlohmann::json;

// A JSON value's kind in the schema's words.
std::string kind_of(const json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a boolean";
  // Must come before is_number, which is true for integers too.
  if (v.is_number_integer() || v.is_number_unsigned()) return "an integer";
  if (v.is_number()) return "a number";
  if (v.is_string()) return "a string";
  if (v.is_array()) return "an array";
  return "an object";
}

std::string wanted(const std::string& type) {
  if (type == "boolean") return "a boolean (true or false)";
  if (type == "integer") return "an integer";
  if (type == "number") return "a number";
  if (type == "object") return "an object";
  if (type == "array") return "an array";
  return "a " + type;
}

bool fits(const std::string& type, const json& v) {
  if (type == "string") return v.is_string();
  if (type == "boolean") return v.is_boolean();
  // A float without a fraction passes as an integer: 3.0 fits, 3.5 does not. The finite test is
  // needed because floor(infinity) equals infinity. The value itself stays a float.
  if (type == "integer")
    return v.is_number_integer() || v.is_number_unsigned() ||
           (v.is_number_float() && std::isfinite(v.get<double>()) &&
            std::floor(v.get<double>()) == v.get<double>());
  if (type == "number") return v.is_number();
  if (type == "object") return v.is_object();
  if (type == "array") return v.is_array();
  // A type name not listed here fits no value, so such an argument is refused whatever it holds.
  return type == "null" && v.is_null();
}

// Puts the declared names into words: three keys a, b and c give: only "a", "b" and "c".
std::string names(const json& properties) {
  std::vector<std::string> keys;
  for (const auto& [key, _] : properties.items()) keys.push_back("\"" + key + "\"");
  if (keys.empty()) return "no arguments";
  if (keys.size() == 1) return "only " + keys[0];
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i)
    out += (i == 0 ? "" : i + 1 == keys.size() ? " and " : ", ") + keys[i];
  return "only " + out;
}

// The reasons `value` breaks the property schema `p` of argument `name`.
void check_value(const std::string& name, const json& p, const json& value,
                 std::vector<std::string>& reasons) {
  // A schema without a type, or with a list of types, skips this test; the checks below then apply
  // according to the value's own kind.
  if (p.contains("type") && p["type"].is_string()) {
    const std::string type = p["type"];
    if (!fits(type, value)) {
      reasons.push_back(fmt::format("the argument \"{}\" must be {}, not {}", name, wanted(type),
                                    kind_of(value)));
      // A value of the wrong type gets this one reason, not a second one from the enum check.
      return;
    }
  }
  if (value.is_string() && p.contains("minLength")) {
    const auto min = p["minLength"].get<std::size_t>();
    if (value.get<std::string>().size() < min)
      reasons.push_back(min == 1 ? fmt::format("the argument \"{}\" must not be empty", name)
                                 : fmt::format("the argument \"{}\" must be at least {} "
                                               "characters long",
                                               name, min));
  }
  // Both bounds are inclusive: with a minimum of 1, 1 passes and 0 is refused. The schema's bounds
  // must be numbers, as get<double> throws on any other kind.
  if (value.is_number()) {
    const double v = value.get<double>();
    if (p.contains("minimum") && v < p["minimum"].get<double>())
      reasons.push_back(fmt::format("the argument \"{}\" must be at least {}, not {}", name,
                                    p["minimum"].dump(), value.dump()));
    if (p.contains("maximum") && v > p["maximum"].get<double>())
      reasons.push_back(fmt::format("the argument \"{}\" must be at most {}, not {}", name,
                                    p["maximum"].dump(), value.dump()));
  }
  if (p.contains("enum") && p["enum"].is_array()) {
    bool listed = false;
    for (const auto& e : p["enum"]) listed = listed || e == value;
    if (!listed)
      reasons.push_back(fmt::format("the argument \"{}\" must be one of {}, not {}", name,
                                    p["enum"].dump(), value.dump()));
  }
}

}  // namespace

std::optional<std::string> check_arguments(const json& schema, const json& arguments) {
  if (!arguments.is_object())
    return fmt::format("the arguments must be an object, not {}", kind_of(arguments));
  // A schema without properties declares nothing, so each argument given counts as undeclared.
  const json properties = schema.value("properties", json::object());
  std::vector<std::string> reasons;
  for (const auto& [key, value] : arguments.items()) {
    if (!properties.contains(key)) {
      if (schema.value("additionalProperties", true) == false)
        reasons.push_back(
            fmt::format("unknown argument \"{}\" (the tool takes {})", key, names(properties)));
      // Where the schema lets additional properties in, an undeclared argument passes unchecked.
      continue;
    }
    // Indexing a const json needs the key to exist, which the contains test above ensures.
    check_value(key, properties[key], value, reasons);
  }
  // An argument given as null counts as present here; refusing it is left to its type check.
  for (const auto& key : schema.value("required", json::array()))
    if (key.is_string() && !arguments.contains(key.get<std::string>()))
      reasons.push_back(
          fmt::format("the required argument \"{}\" is missing", key.get<std::string>()));
  if (reasons.empty()) return std::nullopt;
  std::string text;
  for (const auto& r : reasons) text += (text.empty() ? "" : "; ") + r;
  return text;
}

}  // namespace murmurline::cli::mcp
