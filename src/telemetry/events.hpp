#pragma once
// Which anonymous usage events exist, what they carry, and whether they may go out.
//
// Every event passes the gate: the environment opt-out (DO_NOT_TRACK, then
// MURMURLINE_NO_TELEMETRY), the `telemetry_enabled` setting, and the client's existence.
// Marker files (".first_launch_done", ".last_version", ".daily_active_ts") live beside
// settings.yaml.
//
// Commands:
//   track_login_intent          (no arguments) -> null
//   telemetry_report_first_run  (no arguments) -> null
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "settings/settings.hpp"

namespace murmurline::telemetry {

bool telemetry_opted_out();
// The environment rule for one value: set, UTF-8, and after trimming and lower-casing not
// "", "0" or "false".
bool value_opts_out(std::string_view value);

void track_event(const std::string& name, std::optional<nlohmann::json> props = std::nullopt);
void telemetry_session_once(const std::string& name, const std::string& key,
                            std::optional<nlohmann::json> props = std::nullopt);

std::expected<nlohmann::json, std::string> track_login_intent();
std::expected<nlohmann::json, std::string> telemetry_report_first_run();

void report_first_launch();
void report_app_updated(const std::string& app_version);
void report_daily_active();
// Whether the daily event goes out: a missing, empty or non-numeric stamp sends; a number
// sends once `now` is 86 400 s past it; an unknown clock does not send.
bool daily_active_due(const std::optional<std::string>& stamp, std::optional<std::uint64_t> now);

// "authenticated" when the user is signed in (the session file exists, or auth_store.json in
// the configuration directory), else "pre_login".
std::string telemetry_auth_state();
std::optional<std::filesystem::path> telemetry_marker_path(std::string_view file_name);
std::optional<std::filesystem::path> daily_active_marker_path();
void write_marker_file(const std::filesystem::path& path, std::string_view bytes);

void track_model_changed(const std::string& model);
void track_settings_saved(const settings::AppSettings& settings);
void gpu_telemetry_props();
std::string vram_bucket(std::optional<std::uint64_t> vram_mib);

// "src/..." from the last "/src/", else the file name; then ":line".
std::string panic_location(std::string_view file, std::uint32_t line);
// The current thread's name; "main" or "unnamed" when it has none of its own.
std::string panic_thread_name();
// Queues "app_panic" when allowed, then always flushes within the exit bound.
void report_panic(const std::string& location);

// Fills the settings, transcription and recorder slots with this module's functions.
void install_telemetry_hooks();

}  // namespace murmurline::telemetry
