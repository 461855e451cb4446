#pragma once
// The settings table: the list of the record's keys (MURMURLINE_SETTINGS_FIELDS) and every
// expansion of it: the record AppSettings, its key names and visitor, the patch SettingsPatch
// and the sync record SyncableSettings with their orders, and the means to visit a record in an
// order of its own (the patch's, the sync record's). Included through settings/settings.hpp.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace murmurline::settings {

inline constexpr const char* kDefaultModel = "parakeet-tdt-0.6b-v3";
inline constexpr const char* kDefaultTransformRules =
    "Fix grammar, spelling, and punctuation errors in this transcription. Preserve the original "
    "meaning and wording. Output only the corrected, normalized text.";

// The type of hotkey_aliases, named because a macro argument cannot hold its comma.
using StringMap = std::map<std::string, std::string>;

// Every key of the settings record, in its order: the order of settings.yaml and of the pages'
// JSON form. The record, its visitor, the patch and the sync record (all below) are made from
// this one list, and this header holds every expansion of it, so a new key is one new row here. A
// row is
//   key      the member's name, and its name in every form;
//   type     the record's type: the patch takes a std::optional of it (an optional type there
//            becomes a tri-state: absent / clear / value), the sync record a std::optional of
//            the value type;
//   default  the value of a new record;
//   sync     SYNCS(n) when the key travels between devices, as the n-th key of the sync
//            record (the sync service's order), or LOCAL when it stays on this device;
//   patch    the key's place in the patch's positional form (the pages' order).
// The two orders are fixed by their readers, so a new key takes the next free place in each.
// A type with a comma goes through an alias (StringMap).
// clang-format off
#define MURMURLINE_SETTINGS_FIELDS(X) \
  /* key                           type                          default                 sync       patch */ \
  X(model,                         std::string,                  kDefaultModel,          SYNCS(28), 1) \
  X(language,                      std::string,                  "auto",                 SYNCS(6),  2) \
  X(theme,                         std::string,                  "dark",                 SYNCS(1),  3) \
  X(output_format,                 std::string,                  "text",                 SYNCS(9),  4) \
  X(hotkey,                        std::string,                  "ctrl+shift+space",     SYNCS(10), 5) \
  X(hotkey_aliases,                StringMap,                    {},                     LOCAL,     50) \
  X(auto_copy,                     bool,                         true,                   LOCAL,     6) \
  X(output_to,                     std::vector<std::string>,     {"paste_at_cursor"},    SYNCS(8),  7) \
  X(show_timestamps,               bool,                         false,                  SYNCS(18), 8) \
  X(compute_type,                  std::string,                  "auto",                 LOCAL,     9) \
  X(custom_model_name,             std::optional<std::string>,   std::nullopt,           SYNCS(30), 10) \
  X(custom_model_url,              std::optional<std::string>,   std::nullopt,           SYNCS(29), 11) \
  X(custom_model_path,             std::optional<std::string>,   std::nullopt,           LOCAL,     12) \
  X(custom_model_format,           std::optional<std::string>,   std::nullopt,           LOCAL,     13) \
  X(max_recording_time,            std::optional<std::uint32_t>, 30,                     SYNCS(13), 14) \
  X(show_hotkey_changer,           bool,                         true,                   SYNCS(20), 15) \
  X(show_realtime_preview,         bool,                         true,                   SYNCS(21), 16) \
  X(show_output_confirmations,     bool,                         true,                   SYNCS(22), 17) \
  X(show_copy_last_button,         bool,                         true,                   SYNCS(23), 18) \
  X(show_input_changer,            bool,                         true,                   SYNCS(24), 19) \
  X(show_model_switcher,           bool,                         true,                   SYNCS(25), 20) \
  X(show_transcription_speed,      bool,                         false,                  SYNCS(26), 21) \
  X(show_last_on_hover,            bool,                         true,                   SYNCS(27), 22) \
  X(remove_filler_words,           bool,                         true,                   SYNCS(15), 23) \
  X(use_numeric_digits,            bool,                         false,                  SYNCS(16), 24) \
  X(append_space_incomplete,       bool,                         true,                   SYNCS(17), 25) \
  X(json_metadata_template,        std::optional<std::string>,   std::nullopt,           SYNCS(19), 26) \
  X(telemetry_enabled,             bool,                         true,                   LOCAL,     27) \
  X(auto_detected_model,           bool,                         false,                  LOCAL,     28) \
  X(execution_provider,            std::optional<std::string>,   std::nullopt,           LOCAL,     29) \
  X(hosted_api_key,                std::optional<std::string>,   std::nullopt,           LOCAL,     30) /* a secret: never logged */ \
  X(transform_enabled,             bool,                         false,                  SYNCS(31), 31) \
  X(transform_model,               std::optional<std::string>,   "t5-mini-grammar",      SYNCS(32), 32) \
  X(transform_rules,               std::string,                  kDefaultTransformRules, SYNCS(33), 33) \
  X(save_directory,                std::optional<std::string>,   std::nullopt,           LOCAL,     34) \
  X(ui_locale,                     std::string,                  "en",                   SYNCS(2),  35) \
  X(recording_mode,                std::optional<std::string>,   std::nullopt,           SYNCS(11), 36) \
  X(silence_timeout,               std::optional<std::uint32_t>, std::nullopt,           SYNCS(12), 37) \
  X(minimize_to_tray_on_close,     bool,                         true,                   SYNCS(14), 38) \
  X(tray_close_notice_shown,       bool,                         false,                  LOCAL,     39) \
  X(input_device,                  std::optional<std::string>,   std::nullopt,           LOCAL,     40) \
  X(chinese_script,                std::string,                  "traditional",          SYNCS(7),  41) \
  X(ui_scale_mode,                 std::string,                  "auto",                 SYNCS(3),  42) \
  X(ui_scale_manual,               double,                       1.0,                    SYNCS(4),  43) \
  X(ui_scale_with_window,          bool,                         false,                  SYNCS(5),  44) \
  X(cloud_sync_enabled,            bool,                         false,                  LOCAL,     46) \
  X(voice_threshold,               std::uint8_t,                 50,                     LOCAL,     45) \
  X(pending_cloud_model,           std::optional<std::string>,   std::nullopt,           LOCAL,     47) \
  X(pending_cloud_transform_model, std::optional<std::string>,   std::nullopt,           LOCAL,     48) \
  X(mcp_server_enabled,            bool,                         false,                  LOCAL,     49)
// clang-format on

// Keeps or drops its arguments by a row's sync column:
//   MURMURLINE_SETTINGS_IF_SYNC_##SYNC(tokens)  ->  tokens for SYNCS(n), nothing for LOCAL.
#define MURMURLINE_SETTINGS_IF_SYNC_SYNCS(n) MURMURLINE_SETTINGS_KEEP
#define MURMURLINE_SETTINGS_IF_SYNC_LOCAL MURMURLINE_SETTINGS_DROP
#define MURMURLINE_SETTINGS_KEEP(...) __VA_ARGS__
#define MURMURLINE_SETTINGS_DROP(...)
// A row's place in the sync record (MURMURLINE_SETTINGS_SYNC_PLACE_##SYNC), 0 for LOCAL.
#define MURMURLINE_SETTINGS_SYNC_PLACE_SYNCS(n) n
#define MURMURLINE_SETTINGS_SYNC_PLACE_LOCAL 0

// The whole settings record, one member per row of the list above.
struct AppSettings {
#define MURMURLINE_SETTINGS_MEMBER(KEY, TYPE, INIT, SYNC, PATCH) TYPE KEY = INIT;
  MURMURLINE_SETTINGS_FIELDS(MURMURLINE_SETTINGS_MEMBER)
#undef MURMURLINE_SETTINGS_MEMBER

  bool operator==(const AppSettings&) const = default;
};

namespace detail {

#define MURMURLINE_SETTINGS_COUNT(KEY, TYPE, INIT, SYNC, PATCH) +1
inline constexpr std::size_t kFieldCount = 0 MURMURLINE_SETTINGS_FIELDS(MURMURLINE_SETTINGS_COUNT);
#undef MURMURLINE_SETTINGS_COUNT

// The key names in the record's order.
#define MURMURLINE_SETTINGS_NAME(KEY, TYPE, INIT, SYNC, PATCH) #KEY,
inline constexpr std::array<const char*, kFieldCount> kFieldNames{
    MURMURLINE_SETTINGS_FIELDS(MURMURLINE_SETTINGS_NAME)};
#undef MURMURLINE_SETTINGS_NAME

// Calls f(name, member) for every key in the record's order; S is AppSettings or const.
template <class S, class F>
void visit_fields(S& s, F&& f) {
#define MURMURLINE_SETTINGS_VISIT(KEY, TYPE, INIT, SYNC, PATCH) f(#KEY, s.KEY);
  MURMURLINE_SETTINGS_FIELDS(MURMURLINE_SETTINGS_VISIT)
#undef MURMURLINE_SETTINGS_VISIT
}

// A form's order from each key's place in it (`places[i]`: the place, from 1, of the i-th
// key of the list): the list index of its first key, its second, ... Places that are not
// 1..N once each stop the build.
template <std::size_t N>
consteval std::array<std::size_t, N> order_by_place(const std::array<std::size_t, N>& places) {
  std::array<std::size_t, N> order{};
  std::array<bool, N> taken{};
  for (std::size_t i = 0; i < N; ++i) {
    const std::size_t place = places[i];
    if (place < 1 || place > N || taken[place - 1]) throw "every place 1..N is taken once";
    taken[place - 1] = true;
    order[place - 1] = i;
  }
  return order;
}

// Calls f(Names[i], s.*Members[i]) for the list indexes i in Order, in that order.
template <const auto& Names, const auto& Members, const auto& Order, class S, class F>
void visit_in_order(S& s, F& f) {
  [&]<std::size_t... K>(std::index_sequence<K...>) {
    (f(Names[Order[K]], s.*std::get<Order[K]>(Members)), ...);
  }(std::make_index_sequence<Order.size()>{});
}
}  // namespace detail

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

// Every key optional, one member per row of the record's list. `null` clears the tri-state keys
// (those of an optional type) and counts as absent elsewhere.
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

// The forms' readers and the pages fix these counts: settings.yaml, the pages' JSON form and the
// patch's positional form have 50 keys, 15 of them tri-state in a patch (the 13 optional strings,
// max_recording_time and silence_timeout).
static_assert(detail::kFieldCount == 50, "settings.yaml and the pages' forms have 50 keys");
inline constexpr std::size_t kTriStateCount = 0
#define MURMURLINE_SETTINGS_TRI(KEY, TYPE, INIT, SYNC, PATCH) \
  +(is_tri<PatchMember<TYPE>::type>::value ? 1 : 0)
    MURMURLINE_SETTINGS_FIELDS(MURMURLINE_SETTINGS_TRI);
#undef MURMURLINE_SETTINGS_TRI
static_assert(kTriStateCount == 15, "a patch's null clears 15 keys");

}  // namespace murmurline::settings

namespace murmurline::settings::sync {

// A sync member for a record member of type T: optional, holding T's value type.
template <class T>
struct SyncMember {
  using type = std::optional<T>;
};
template <class T>
struct SyncMember<std::optional<T>> {
  using type = std::optional<T>;
};

// The keys of the record's list whose sync column is SYNCS(n).
struct SyncableSettings {
#define MURMURLINE_SETTINGS_SYNC_MEMBER(KEY, TYPE, INIT, SYNC, PATCH) \
  MURMURLINE_SETTINGS_IF_SYNC_##SYNC(SyncMember<TYPE>::type KEY;)
  MURMURLINE_SETTINGS_FIELDS(MURMURLINE_SETTINGS_SYNC_MEMBER)
#undef MURMURLINE_SETTINGS_SYNC_MEMBER

  bool operator==(const SyncableSettings&) const = default;
};

namespace detail {
#define MURMURLINE_SETTINGS_SYNC_NAME(KEY, TYPE, INIT, SYNC, PATCH) \
  MURMURLINE_SETTINGS_IF_SYNC_##SYNC(#KEY, )
inline constexpr std::array kSyncNames{MURMURLINE_SETTINGS_FIELDS(MURMURLINE_SETTINGS_SYNC_NAME)};
#undef MURMURLINE_SETTINGS_SYNC_NAME
#define MURMURLINE_SETTINGS_SYNC_PLACE(KEY, TYPE, INIT, SYNC, PATCH) \
  MURMURLINE_SETTINGS_IF_SYNC_##SYNC(MURMURLINE_SETTINGS_SYNC_PLACE_##SYNC, )
inline constexpr std::array<std::size_t, kSyncNames.size()> kSyncPlaces{
    MURMURLINE_SETTINGS_FIELDS(MURMURLINE_SETTINGS_SYNC_PLACE)};
#undef MURMURLINE_SETTINGS_SYNC_PLACE
inline constexpr auto kSyncOrder = settings::detail::order_by_place(kSyncPlaces);
#define MURMURLINE_SETTINGS_SYNC_POINTER(KEY, TYPE, INIT, SYNC, PATCH) \
  MURMURLINE_SETTINGS_IF_SYNC_##SYNC(&SyncableSettings::KEY, )
inline constexpr std::tuple kSyncMembers{
    MURMURLINE_SETTINGS_FIELDS(MURMURLINE_SETTINGS_SYNC_POINTER)};
#undef MURMURLINE_SETTINGS_SYNC_POINTER
}  // namespace detail

// Schema 1 of the sync service's record has 33 keys: another synced key is another schema.
static_assert(detail::kSyncNames.size() == 33, "the sync record of schema 1 has 33 keys");

}  // namespace murmurline::settings::sync
