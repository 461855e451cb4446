#pragma once
// The settings record (its table: settings/fields.hpp), its file and its process-wide cache.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "settings/fields.hpp"

namespace murmurline::settings {

// A new record with every default (the map is a new empty map).
AppSettings default_settings();

// ---- settings.yaml -------------------------------------------------------------------

// <config dir>/murmurline/settings.yaml; worked out anew on every call.
std::optional<std::filesystem::path> settings_path();
// The same, or "Could not find config directory".
std::expected<std::filesystem::path, std::string> settings_file_path();

// The exact text written for a record (every key, in declaration order).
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
