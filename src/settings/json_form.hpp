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

#include "settings/fields.hpp"
#include "settings/settings.hpp"

namespace murmurline::settings {

// A JSON string: \" \\ \b \t \n \f \r, other controls as \u00xx, everything else as its bytes.
void append_json_string(std::string& out, std::string_view s);

// The JSON text: 50 members in declaration order, compact, nulls written, ui_scale_manual in
// shortest round-trip form ("1.0", "1e16"; null when not finite).
std::string serialize_app_settings(const AppSettings& settings);

// The pages' record: an object (unknown members ignored) or the positional array form.
// Absent keys take the file's absent values (transform_model null); model and
// transform_model are normalised; output_to accepts a string or an array of strings.
// Errors are the reader's message ("invalid type: null, expected a string", ...).
std::expected<AppSettings, std::string> deserialize_app_settings(const nlohmann::json& settings);

// Keys trimmed and lower-cased, labels trimmed and cut to 12 characters, blank labels dropped.
std::map<std::string, std::string> normalize_hotkey_aliases(
    std::map<std::string, std::string> aliases);

// absent / clear (engaged, holding nullopt) / value
template <class T>
using Tri = std::optional<std::optional<T>>;
template <class T>
struct is_tri : std::false_type {};
template <class T>
struct is_tri<Tri<T>> : std::true_type {};

// A patch member for a record member of type T: optional, and tri-state when T is optional.
template <class T>
struct PatchMember {
  using type = std::optional<T>;
};
template <class T>
struct PatchMember<std::optional<T>> {
  using type = Tri<T>;
};

// Every key optional, one member per row of the record's list (settings/settings.hpp).
// `null` clears the 15 tri-state keys and counts as absent elsewhere.
struct SettingsPatch {
#define MURMURLINE_SETTINGS_PATCH_MEMBER(KEY, TYPE, INIT, SYNC, PATCH) PatchMember<TYPE>::type KEY;
  MURMURLINE_SETTINGS_FIELDS(MURMURLINE_SETTINGS_PATCH_MEMBER)
#undef MURMURLINE_SETTINGS_PATCH_MEMBER
};

inline constexpr std::size_t kPatchFieldCount = detail::kFieldCount;

namespace detail {
#define MURMURLINE_SETTINGS_PATCH_PLACE(KEY, TYPE, INIT, SYNC, PATCH) PATCH,
inline constexpr std::array<std::size_t, kFieldCount> kPatchPlaces{
    MURMURLINE_SETTINGS_FIELDS(MURMURLINE_SETTINGS_PATCH_PLACE)};
#undef MURMURLINE_SETTINGS_PATCH_PLACE
inline constexpr auto kPatchOrder = order_by_place(kPatchPlaces);
#define MURMURLINE_SETTINGS_PATCH_POINTER(KEY, TYPE, INIT, SYNC, PATCH) &SettingsPatch::KEY,
inline constexpr std::tuple kPatchMembers{
    MURMURLINE_SETTINGS_FIELDS(MURMURLINE_SETTINGS_PATCH_POINTER)};
#undef MURMURLINE_SETTINGS_PATCH_POINTER
}  // namespace detail

// Calls f(name, member) for every key in the patch's order (its positional form, the
// unknown-key message); P is SettingsPatch or const.
template <class P, class F>
void visit_patch_fields(P& p, F&& f) {
  detail::visit_in_order<detail::kFieldNames, detail::kPatchMembers, detail::kPatchOrder>(p, f);
}

// Reads the `patch` argument: an object (an unknown member refuses the whole patch) or the
// positional array form (at most 50 elements); anything else expects "struct SettingsPatch".
std::expected<SettingsPatch, std::string> read_settings_patch(const nlohmann::json& patch);

// Applies every present member to `cached` (the caller holds the settings write lock):
// hotkey lower-cased, ui_scale_mode "manual" or "auto", voice_threshold at most 100,
// ui_scale_manual within 0.5..2.0, hotkey_aliases normalised; model ids stored as given.
void apply_patch_to_settings_cache(SettingsPatch patch, AppSettings& cached);

}  // namespace murmurline::settings
