// The settings record as the native side sends it (every key present, defaults filled in).
export type OutputMode = "copy_to_clipboard" | "paste_at_cursor" | "save_as_file";

export interface AppSettings {
  model: string;
  language: string;
  theme: string;
  output_format: string;
  hotkey: string;
  hotkey_aliases: Record<string, string>;
  auto_copy: boolean;
  output_to: OutputMode[] | string[];
  show_timestamps: boolean;
  compute_type: string;
  custom_model_name: string | null;
  custom_model_url: string | null;
  custom_model_path: string | null;
  custom_model_format: string | null;
  max_recording_time: number | null;
  show_hotkey_changer: boolean;
  show_realtime_preview: boolean;
  show_output_confirmations: boolean;
  show_copy_last_button: boolean;
  show_input_changer: boolean;
  show_model_switcher: boolean;
  show_transcription_speed: boolean;
  show_last_on_hover: boolean;
  remove_filler_words: boolean;
  use_numeric_digits: boolean;
  append_space_incomplete: boolean;
  json_metadata_template: string | null;
  telemetry_enabled: boolean;
  auto_detected_model: boolean;
  execution_provider: string | null;
  hosted_api_key: string | null;
  transform_enabled: boolean;
  transform_model: string | null;
  transform_rules: string;
  save_directory: string | null;
  ui_locale: string;
  recording_mode: string | null;
  silence_timeout: number | null;
  minimize_to_tray_on_close: boolean;
  tray_close_notice_shown: boolean;
  input_device: string | null;
  chinese_script: string;
  ui_scale_mode: string;
  ui_scale_manual: number;
  ui_scale_with_window: boolean;
  cloud_sync_enabled: boolean;
  voice_threshold: number;
  pending_cloud_model: string | null;
  pending_cloud_transform_model: string | null;
  mcp_server_enabled: boolean;
}

export type SettingsPatch = Partial<AppSettings>;

export interface AvailableModel {
  value: string;
  label: string;
  description: string;
  size_mb: number;
  quality: string;
  speed: string;
  min_vram: string;
  recommended_gpu: string;
}
