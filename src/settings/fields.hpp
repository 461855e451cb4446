#pragma once
// The 50 keys of AppSettings in declaration order, for the readers and writers of its forms.
#include "settings/settings.hpp"

namespace murmurline::settings::detail {

inline constexpr std::size_t kFieldCount = 50;

// Calls f(name, member) for every key in declaration order; S is AppSettings or const.
template <class S, class F>
void visit_fields(S& s, F&& f) {
  f("model", s.model);
  f("language", s.language);
  f("theme", s.theme);
  f("output_format", s.output_format);
  f("hotkey", s.hotkey);
  f("hotkey_aliases", s.hotkey_aliases);
  f("auto_copy", s.auto_copy);
  f("output_to", s.output_to);
  f("show_timestamps", s.show_timestamps);
  f("compute_type", s.compute_type);
  f("custom_model_name", s.custom_model_name);
  f("custom_model_url", s.custom_model_url);
  f("custom_model_path", s.custom_model_path);
  f("custom_model_format", s.custom_model_format);
  f("max_recording_time", s.max_recording_time);
  f("show_hotkey_changer", s.show_hotkey_changer);
  f("show_realtime_preview", s.show_realtime_preview);
  f("show_output_confirmations", s.show_output_confirmations);
  f("show_copy_last_button", s.show_copy_last_button);
  f("show_input_changer", s.show_input_changer);
  f("show_model_switcher", s.show_model_switcher);
  f("show_transcription_speed", s.show_transcription_speed);
  f("show_last_on_hover", s.show_last_on_hover);
  f("remove_filler_words", s.remove_filler_words);
  f("use_numeric_digits", s.use_numeric_digits);
  f("append_space_incomplete", s.append_space_incomplete);
  f("json_metadata_template", s.json_metadata_template);
  f("telemetry_enabled", s.telemetry_enabled);
  f("auto_detected_model", s.auto_detected_model);
  f("execution_provider", s.execution_provider);
  f("hosted_api_key", s.hosted_api_key);
  f("transform_enabled", s.transform_enabled);
  f("transform_model", s.transform_model);
  f("transform_rules", s.transform_rules);
  f("save_directory", s.save_directory);
  f("ui_locale", s.ui_locale);
  f("recording_mode", s.recording_mode);
  f("silence_timeout", s.silence_timeout);
  f("minimize_to_tray_on_close", s.minimize_to_tray_on_close);
  f("tray_close_notice_shown", s.tray_close_notice_shown);
  f("input_device", s.input_device);
  f("chinese_script", s.chinese_script);
  f("ui_scale_mode", s.ui_scale_mode);
  f("ui_scale_manual", s.ui_scale_manual);
  f("ui_scale_with_window", s.ui_scale_with_window);
  f("cloud_sync_enabled", s.cloud_sync_enabled);
  f("voice_threshold", s.voice_threshold);
  f("pending_cloud_model", s.pending_cloud_model);
  f("pending_cloud_transform_model", s.pending_cloud_transform_model);
  f("mcp_server_enabled", s.mcp_server_enabled);
}

}  // namespace murmurline::settings::detail
