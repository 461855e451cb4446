#pragma once
// The pages' JSON form of AppSettings, and SettingsPatch (a partial record).
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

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

// Every key optional. `null` clears the 15 tri-state keys and counts as absent elsewhere.
// Members are in the patch's own declaration order (positional form, unknown-key message).
struct SettingsPatch {
  std::optional<std::string> model;
  std::optional<std::string> language;
  std::optional<std::string> theme;
  std::optional<std::string> output_format;
  std::optional<std::string> hotkey;
  std::optional<bool> auto_copy;
  std::optional<std::vector<std::string>> output_to;
  std::optional<bool> show_timestamps;
  std::optional<std::string> compute_type;
  Tri<std::string> custom_model_name;
  Tri<std::string> custom_model_url;
  Tri<std::string> custom_model_path;
  Tri<std::string> custom_model_format;
  Tri<std::uint32_t> max_recording_time;
  std::optional<bool> show_hotkey_changer;
  std::optional<bool> show_realtime_preview;
  std::optional<bool> show_output_confirmations;
  std::optional<bool> show_copy_last_button;
  std::optional<bool> show_input_changer;
  std::optional<bool> show_model_switcher;
  std::optional<bool> show_transcription_speed;
  std::optional<bool> show_last_on_hover;
  std::optional<bool> remove_filler_words;
  std::optional<bool> use_numeric_digits;
  std::optional<bool> append_space_incomplete;
  Tri<std::string> json_metadata_template;
  std::optional<bool> telemetry_enabled;
  std::optional<bool> auto_detected_model;
  Tri<std::string> execution_provider;
  Tri<std::string> hosted_api_key;
  std::optional<bool> transform_enabled;
  Tri<std::string> transform_model;
  std::optional<std::string> transform_rules;
  Tri<std::string> save_directory;
  std::optional<std::string> ui_locale;
  Tri<std::string> recording_mode;
  Tri<std::uint32_t> silence_timeout;
  std::optional<bool> minimize_to_tray_on_close;
  std::optional<bool> tray_close_notice_shown;
  Tri<std::string> input_device;
  std::optional<std::string> chinese_script;
  std::optional<std::string> ui_scale_mode;
  std::optional<double> ui_scale_manual;
  std::optional<bool> ui_scale_with_window;
  std::optional<std::uint8_t> voice_threshold;
  std::optional<bool> cloud_sync_enabled;
  Tri<std::string> pending_cloud_model;
  Tri<std::string> pending_cloud_transform_model;
  std::optional<bool> mcp_server_enabled;
  std::optional<std::map<std::string, std::string>> hotkey_aliases;
};

inline constexpr std::size_t kPatchFieldCount = 50;

template <class P, class F>
void visit_patch_fields(P& p, F&& f) {
  f("model", p.model);
  f("language", p.language);
  f("theme", p.theme);
  f("output_format", p.output_format);
  f("hotkey", p.hotkey);
  f("auto_copy", p.auto_copy);
  f("output_to", p.output_to);
  f("show_timestamps", p.show_timestamps);
  f("compute_type", p.compute_type);
  f("custom_model_name", p.custom_model_name);
  f("custom_model_url", p.custom_model_url);
  f("custom_model_path", p.custom_model_path);
  f("custom_model_format", p.custom_model_format);
  f("max_recording_time", p.max_recording_time);
  f("show_hotkey_changer", p.show_hotkey_changer);
  f("show_realtime_preview", p.show_realtime_preview);
  f("show_output_confirmations", p.show_output_confirmations);
  f("show_copy_last_button", p.show_copy_last_button);
  f("show_input_changer", p.show_input_changer);
  f("show_model_switcher", p.show_model_switcher);
  f("show_transcription_speed", p.show_transcription_speed);
  f("show_last_on_hover", p.show_last_on_hover);
  f("remove_filler_words", p.remove_filler_words);
  f("use_numeric_digits", p.use_numeric_digits);
  f("append_space_incomplete", p.append_space_incomplete);
  f("json_metadata_template", p.json_metadata_template);
  f("telemetry_enabled", p.telemetry_enabled);
  f("auto_detected_model", p.auto_detected_model);
  f("execution_provider", p.execution_provider);
  f("hosted_api_key", p.hosted_api_key);
  f("transform_enabled", p.transform_enabled);
  f("transform_model", p.transform_model);
  f("transform_rules", p.transform_rules);
  f("save_directory", p.save_directory);
  f("ui_locale", p.ui_locale);
  f("recording_mode", p.recording_mode);
  f("silence_timeout", p.silence_timeout);
  f("minimize_to_tray_on_close", p.minimize_to_tray_on_close);
  f("tray_close_notice_shown", p.tray_close_notice_shown);
  f("input_device", p.input_device);
  f("chinese_script", p.chinese_script);
  f("ui_scale_mode", p.ui_scale_mode);
  f("ui_scale_manual", p.ui_scale_manual);
  f("ui_scale_with_window", p.ui_scale_with_window);
  f("voice_threshold", p.voice_threshold);
  f("cloud_sync_enabled", p.cloud_sync_enabled);
  f("pending_cloud_model", p.pending_cloud_model);
  f("pending_cloud_transform_model", p.pending_cloud_transform_model);
  f("mcp_server_enabled", p.mcp_server_enabled);
  f("hotkey_aliases", p.hotkey_aliases);
}

// Reads the `patch` argument: an object (an unknown member refuses the whole patch) or the
// positional array form (at most 50 elements); anything else expects "struct SettingsPatch".
std::expected<SettingsPatch, std::string> read_settings_patch(const nlohmann::json& patch);

// Applies every present member to `cached` (the caller holds the settings write lock):
// hotkey lower-cased, ui_scale_mode "manual" or "auto", voice_threshold at most 100,
// ui_scale_manual within 0.5..2.0, hotkey_aliases normalised; model ids stored as given.
void apply_patch_to_settings_cache(SettingsPatch patch, AppSettings& cached);

}  // namespace murmurline::settings
