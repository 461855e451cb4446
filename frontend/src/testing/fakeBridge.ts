// Test stand-in for the native side at the invoke/listen level: records every command
// with its arguments and answers from a table (a value, a function, or a thrown error).
import type { BridgeEvent } from "../lib/bridge";

export type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export interface FakeBridge {
  calls: { cmd: string; args: Record<string, unknown> }[];
  names(): string[];
  answer(cmd: string, value: Answer): void;
  fail(cmd: string, error: string): void;
  emit(event: string, payload?: unknown): void;
  listeners(event: string): number;
  remove(): void;
}

export class CommandError {
  constructor(readonly message: string) {}
}

export function installFakeBridge(table: Record<string, Answer> = {}): FakeBridge {
  const answers = new Map<string, Answer>(Object.entries(table));
  const handlers = new Map<string, Set<(e: BridgeEvent<unknown>) => void>>();
  const calls: FakeBridge["calls"] = [];
  const bridge = {
    async invoke(cmd: string, args: Record<string, unknown> = {}) {
      calls.push({ cmd, args });
      if (!answers.has(cmd)) return null;
      const a = answers.get(cmd);
      const value = typeof a === "function" ? await (a as (x: Record<string, unknown>) => unknown)(args) : a;
      // Native errors arrive as plain strings.
      if (value instanceof CommandError) throw value.message;
      return value;
    },
    listen(event: string, handler: (e: BridgeEvent<unknown>) => void) {
      calls.push({ cmd: "listen", args: { event } });
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return () => handlers.get(event)?.delete(handler);
    },
    emit() {},
  };
  (window as unknown as { __MURMUR_BRIDGE__?: unknown }).__MURMUR_BRIDGE__ = bridge;
  return {
    calls,
    names: () => calls.map((c) => c.cmd),
    answer: (cmd, value) => answers.set(cmd, value),
    fail: (cmd, error) => answers.set(cmd, new CommandError(error)),
    emit(event, payload) {
      for (const h of handlers.get(event) ?? []) h({ event, payload });
    },
    listeners: (event) => handlers.get(event)?.size ?? 0,
    remove() {
      delete (window as unknown as { __MURMUR_BRIDGE__?: unknown }).__MURMUR_BRIDGE__;
    },
  };
}

/** Sample record as the native side sends it. */
export function sampleSettings(overrides: Record<string, unknown> = {}) {
  return {
    model: "parakeet-tdt-0.6b-v3",
    language: "auto",
    theme: "dark",
    output_format: "text",
    hotkey: "ctrl+shift+space",
    hotkey_aliases: {},
    auto_copy: true,
    output_to: ["paste_at_cursor"],
    show_timestamps: false,
    compute_type: "auto",
    custom_model_name: null,
    custom_model_url: null,
    custom_model_path: null,
    custom_model_format: null,
    max_recording_time: 30,
    show_hotkey_changer: true,
    show_realtime_preview: true,
    show_output_confirmations: true,
    show_copy_last_button: true,
    show_input_changer: true,
    show_model_switcher: true,
    show_transcription_speed: false,
    show_last_on_hover: true,
    remove_filler_words: true,
    use_numeric_digits: false,
    append_space_incomplete: true,
    json_metadata_template: null,
    telemetry_enabled: true,
    auto_detected_model: false,
    execution_provider: null,
    hosted_api_key: null,
    transform_enabled: false,
    transform_model: "t5-mini-grammar",
    transform_rules: "Fix grammar.",
    save_directory: null,
    ui_locale: "en",
    recording_mode: null,
    silence_timeout: null,
    minimize_to_tray_on_close: true,
    tray_close_notice_shown: false,
    input_device: null,
    chinese_script: "traditional",
    ui_scale_mode: "auto",
    ui_scale_manual: 1,
    ui_scale_with_window: false,
    cloud_sync_enabled: false,
    voice_threshold: 50,
    pending_cloud_model: null,
    pending_cloud_transform_model: null,
    mcp_server_enabled: false,
    ...overrides,
  };
}
