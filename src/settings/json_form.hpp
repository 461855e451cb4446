#pragma once
// The pages' JSON form of AppSettings, and SettingsPatch (a partial record).
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "murmur_base/text.hpp"
#include "settings/fields.hpp"
#include "settings/settings.hpp"

namespace murmurline::settings {

// A JSON string: \" \\ \b \t \n \f \r, other controls as \u00xx, everything else as its bytes.
using murmur::base::append_json_string;

// The JSON text: every key as a member, in declaration order, compact, nulls written,
// ui_scale_manual in shortest round-trip form ("1.0", "1e16"; null when not finite).
std::string serialize_app_settings(const AppSettings& settings);

// The pages' record: an object (unknown members ignored) or the positional array form.
// Absent keys take the file's absent values (transform_model null); model and
// transform_model are normalised; output_to accepts a string or an array of strings.
// Errors are the reader's message ("invalid type: null, expected a string", ...).
std::expected<AppSettings, std::string> deserialize_app_settings(const nlohmann::json& settings);

// Keys trimmed and lower-cased, labels trimmed and cut to 12 characters, blank labels dropped.
std::map<std::string, std::string> normalize_hotkey_aliases(
    std::map<std::string, std::string> aliases);

// Calls f(name, member) for every key in the patch's order (its positional form, the
// unknown-key message); P is SettingsPatch or const.
template <class P, class F>
void visit_patch_fields(P& p, F&& f) {
  detail::visit_in_order<detail::kFieldNames, detail::kPatchMembers, detail::kPatchOrder>(p, f);
}

// Reads the `patch` argument: an object (an unknown member refuses the whole patch) or the
// positional array form (at most one element per key); anything else expects "struct
// SettingsPatch".
std::expected<SettingsPatch, std::string> read_settings_patch(const nlohmann::json& patch);

// Applies every present member to `cached` (the caller holds the settings write lock):
// hotkey lower-cased, ui_scale_mode "manual" or "auto", voice_threshold at most 100,
// ui_scale_manual within 0.5..2.0, hotkey_aliases normalised; model ids stored as given.
void apply_patch_to_settings_cache(SettingsPatch patch, AppSettings& cached);

}  // namespace murmurline::settings
