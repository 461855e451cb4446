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

// The whole settings record; member order is the order of settings.yaml and of the JSON form.
struct AppSettings {
  std::string model = kDefaultModel;
  std::string language = "auto";
  std::string theme = "dark";
  std::string output_format = "text";
  std::string hotkey = "ctrl+shift+space";
  std::map<std::string, std::string> hotkey_aliases;
  bool auto_copy = true;
  std::vector<std::string> output_to = {"paste_at_cursor"};
  bool show_timestamps = false;
  std::string compute_type = "auto";
  std::optional<std::string> custom_model_name;
  std::optional<std::string> custom_model_url;
  std::optional<std::string> custom_model_path;
  std::optional<std::string> custom_model_format;
  std::optional<std::uint32_t> max_recording_time = 30;
  bool show_hotkey_changer = true;
  bool show_realtime_preview = true;
  bool show_output_confirmations = true;
  bool show_copy_last_button = true;
  bool show_input_changer = true;
  bool show_model_switcher = true;
  bool show_transcription_speed = false;
  bool show_last_on_hover = true;
  bool remove_filler_words = true;
  bool use_numeric_digits = false;
  bool append_space_incomplete = true;
  std::optional<std::string> json_metadata_template;
  bool telemetry_enabled = true;
  bool auto_detected_model = false;
  std::optional<std::string> execution_provider;
  std::optional<std::string> hosted_api_key;  // secret: never logged
  bool transform_enabled = false;
  std::optional<std::string> transform_model = std::string("t5-mini-grammar");
  std::string transform_rules = kDefaultTransformRules;
  std::optional<std::string> save_directory;
  std::string ui_locale = "en";
  std::optional<std::string> recording_mode;
  std::optional<std::uint32_t> silence_timeout;
  bool minimize_to_tray_on_close = true;
  bool tray_close_notice_shown = false;
  std::optional<std::string> input_device;
  std::string chinese_script = "traditional";
  std::string ui_scale_mode = "auto";
  double ui_scale_manual = 1.0;
  bool ui_scale_with_window = false;
  bool cloud_sync_enabled = false;
  std::uint8_t voice_threshold = 50;
  std::optional<std::string> pending_cloud_model;
  std::optional<std::string> pending_cloud_transform_model;
  bool mcp_server_enabled = false;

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
