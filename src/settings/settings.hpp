#pragma once
// The settings record and its process-wide cache.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace murmurline::settings {

inline constexpr const char* kDefaultModel = "parakeet-tdt-0.6b-v3";
inline constexpr const char* kDefaultTransformRules =
    "Fix grammar, spelling, and punctuation errors in this transcription. Preserve the original "
    "meaning and wording. Output only the corrected, normalized text.";

// The type of hotkey_aliases, named because a macro argument cannot hold its comma.
using StringMap = std::map<std::string, std::string>;

// Every key of the settings record, in its order: the order of settings.yaml and of the pages'
// JSON form. The record (below), its visitor (settings/fields.hpp), the patch
// (settings/json_form.hpp) and the sync record (settings/sync.hpp) are all made from this one
// list, so a new key is one new row here. A row is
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

// A new record with every default (the map is a new empty map).
AppSettings default_settings();

// ---- settings.yaml -------------------------------------------------------------------

// <config dir>/murmurline/settings.yaml; worked out anew on every call.
std::optional<std::filesystem::path> settings_path();
// The same, or "Could not find config directory".
std::expected<std::filesystem::path, std::string> settings_file_path();

// The exact text written for a record (50 keys in declaration order).
std::string settings_yaml_text(const AppSettings& settings);
// Creates the folder and replaces the file atomically (temp file, fsync, rename), mode 0600.
// Takes no lock: callers are the cache and the writers' protocol below.
std::expected<void, std::string> write_settings_yaml(const AppSettings& settings);
// Start-up, before the first write: removes the temporary files that saves interrupted by
// a kill left beside settings.yaml (or beside the file it links to).
void remove_stale_temp_files();
// Reads a file's text into a new record; never writes. Non-finite ui_scale_manual reads as 1.0.
std::expected<AppSettings, std::string> parse_settings_yaml(std::string_view text);

// Model-id rules shared by the file reader and the pages' JSON reader (not by patches).
std::string normalize_model_id(std::string id);
std::string normalize_transform_model_id(std::string id);

// ---- the process-wide cache ------------------------------------------------------------

// Managed-state marker for the application shell; the data lives in the cache itself.
struct SettingsCache {};

// A copy of the cached record; a miss reads the file (creating it with the defaults when it
// is absent), runs the stored-value migrations and caches the result. Errors are texts.
std::expected<AppSettings, std::string> load_settings();

// Cached read: a clone of the cached record; a miss loads the file (creating it with
// the defaults when absent). When loading fails the defaults are answered (not cached).
AppSettings load_settings_cached();

// Start-up's first read, before logging runs: loads the cache and keeps a failure's message
// so that log_warm_up_failure() can report it once file logging has started.
void warm_up_settings();
// Logs the kept failure at warning level, once; nothing when the warm-up read succeeded.
void log_warm_up_failure();

// Writes the whole record, then makes it the cached record (used by save_settings).
std::expected<void, std::string> persist_settings(const AppSettings& settings);

// "settings cache lock poisoned: poisoned lock: another task failed inside".
std::string settings_lock_poisoned_error();

// The writers' protocol, for every change of one or a few keys:
//   update_settings([&](AppSettings& s) { s.execution_provider = "cpu"; });
// fills an empty cache, takes the write lock, applies `change` to the cached record in place
// and writes the file before releasing the lock. A failed write returns its error and the
// cache keeps the change. An exception escaping `change` (or the write) poisons the cache
// for the rest of the process: this and every later writer fail with
// settings_lock_poisoned_error(), and readers go to the file every time.
std::expected<void, std::string> update_settings(const std::function<void(AppSettings&)>& change);

// Tests only: empties the cache and clears the poisoned mark.
void reset_settings_cache_for_tests();

}  // namespace murmurline::settings
