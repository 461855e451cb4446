#pragma once
// Cloud settings sync: the 33 keys that travel between devices, their canonical hashed text,
// the snapshot for the pages, and the merge of a record received from the sync service.
//
//   command                         arguments                             reply
//   cloud_settings_snapshot         -                                     JSON text {enabled,
//   schema_version, hash, settings} cloud_settings_apply            schemaVersion: u32, settings:
//   any     JSON text {hash, changed, pending_model, pending_transform_model}
//   cloud_settings_apply_pending    kind: "transcription" | "transform"   the applied id, or null
//   cloud_settings_dismiss_pending  kind                                  null
//
// The two ordered replies are ready JSON text (member order is fixed); `kind` decoding errors
// are already in the dispatcher's form.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "settings/settings.hpp"

namespace murmurline::settings::sync {

inline constexpr std::uint32_t kSchemaVersion = 1;

struct SyncableSettings {
  std::optional<std::string> theme;
  std::optional<std::string> ui_locale;
  std::optional<std::string> ui_scale_mode;
  std::optional<double> ui_scale_manual;
  std::optional<bool> ui_scale_with_window;
  std::optional<std::string> language;
  std::optional<std::string> chinese_script;
  std::optional<std::vector<std::string>> output_to;
  std::optional<std::string> output_format;
  std::optional<std::string> hotkey;
  std::optional<std::string> recording_mode;
  std::optional<std::uint32_t> silence_timeout;
  std::optional<std::uint32_t> max_recording_time;
  std::optional<bool> minimize_to_tray_on_close;
  std::optional<bool> remove_filler_words;
  std::optional<bool> use_numeric_digits;
  std::optional<bool> append_space_incomplete;
  std::optional<bool> show_timestamps;
  std::optional<std::string> json_metadata_template;
  std::optional<bool> show_hotkey_changer;
  std::optional<bool> show_realtime_preview;
  std::optional<bool> show_output_confirmations;
  std::optional<bool> show_copy_last_button;
  std::optional<bool> show_input_changer;
  std::optional<bool> show_model_switcher;
  std::optional<bool> show_transcription_speed;
  std::optional<bool> show_last_on_hover;
  std::optional<std::string> model;
  std::optional<std::string> custom_model_url;
  std::optional<std::string> custom_model_name;
  std::optional<bool> transform_enabled;
  std::optional<std::string> transform_model;
  std::optional<std::string> transform_rules;

  bool operator==(const SyncableSettings&) const = default;
};

template <class S, class F>
void visit_syncable_fields(S& s, F&& f) {
  f("theme", s.theme);
  f("ui_locale", s.ui_locale);
  f("ui_scale_mode", s.ui_scale_mode);
  f("ui_scale_manual", s.ui_scale_manual);
  f("ui_scale_with_window", s.ui_scale_with_window);
  f("language", s.language);
  f("chinese_script", s.chinese_script);
  f("output_to", s.output_to);
  f("output_format", s.output_format);
  f("hotkey", s.hotkey);
  f("recording_mode", s.recording_mode);
  f("silence_timeout", s.silence_timeout);
  f("max_recording_time", s.max_recording_time);
  f("minimize_to_tray_on_close", s.minimize_to_tray_on_close);
  f("remove_filler_words", s.remove_filler_words);
  f("use_numeric_digits", s.use_numeric_digits);
  f("append_space_incomplete", s.append_space_incomplete);
  f("show_timestamps", s.show_timestamps);
  f("json_metadata_template", s.json_metadata_template);
  f("show_hotkey_changer", s.show_hotkey_changer);
  f("show_realtime_preview", s.show_realtime_preview);
  f("show_output_confirmations", s.show_output_confirmations);
  f("show_copy_last_button", s.show_copy_last_button);
  f("show_input_changer", s.show_input_changer);
  f("show_model_switcher", s.show_model_switcher);
  f("show_transcription_speed", s.show_transcription_speed);
  f("show_last_on_hover", s.show_last_on_hover);
  f("model", s.model);
  f("custom_model_url", s.custom_model_url);
  f("custom_model_name", s.custom_model_name);
  f("transform_enabled", s.transform_enabled);
  f("transform_model", s.transform_model);
  f("transform_rules", s.transform_rules);
}

SyncableSettings syncable_settings_from_app_settings(const AppSettings& settings);
// All 33 keys; a key without a value (and a non-finite ui_scale_manual) is null.
nlohmann::json syncable_settings_to_json_map(const SyncableSettings& settings);
// Compact; object members sorted by key with null members left out; floats in plain
// shortest form ("1", "0.0000001"); strings escaped like the settings JSON form.
void write_canonical_json(const nlohmann::json& value, std::string& out);
// SHA-256 of the canonical text, 64 lower-case hex digits.
std::expected<std::string, std::string> hash_syncable_settings(const SyncableSettings& settings);

// Strict reader of the service's record: only the 33 keys, null means no value.
std::expected<SyncableSettings, std::string> read_syncable_settings(const nlohmann::json& settings);

struct CloudApplyResult {
  std::string hash;
  bool changed = false;
  std::optional<std::string> pending_model;
  std::optional<std::string> pending_transform_model;
};

// Whether a model id can be used here without a download ("custom" always can; a Whisper id
// when the Whisper model is on disk; a hosted id when this device has its hosted API key).
bool is_model_installed(const std::string& id);

std::expected<CloudApplyResult, std::string> merge_settings_snapshot(
    std::uint32_t schema_version, const nlohmann::json& settings);

enum class PendingKind { Transcription, Transform };
// "transcription" / "transform", or the one-member object form {"transform": null}.
std::expected<PendingKind, std::string> read_pending_kind(const nlohmann::json& kind);

std::expected<std::string, std::string> cloud_settings_snapshot();
std::expected<std::string, std::string> cloud_settings_apply(std::uint32_t schema_version,
                                                             const nlohmann::json& settings);
std::expected<nlohmann::json, std::string> cloud_settings_apply_pending(const nlohmann::json& kind);
std::expected<nlohmann::json, std::string> cloud_settings_dismiss_pending(
    const nlohmann::json& kind);

}  // namespace murmurline::settings::sync
