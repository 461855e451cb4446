// Test stand-in for the native side, speaking the shell's wire protocol: the page module
// posts {id, cmd, args} to the "murmur" script-message handler and gets {id, ok, value |
// error} back; events arrive through window.__murmurShellEvent. Every command is recorded
// with its arguments and answered from a table (a value, a function, or a CommandError).

export type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export interface FakeBridge {
  calls: { cmd: string; args: Record<string, unknown> }[];
  names(): string[];
  answer(cmd: string, value: Answer): void;
  fail(cmd: string, error: string): void;
  emit(event: string, payload?: unknown): void;
  /** Whether the page currently listens to the event (listen minus unlisten). */
  listeners(event: string): number;
  remove(): void;
}

/** A command's failure; one with a kind fails as the shell sends it, {message, kind}. */
export class CommandError {
  constructor(
    readonly message: string,
    readonly kind: string | null = null,
  ) {}
}

// Shell services whose page wrappers need a reply of a certain shape.
const SHELL_DEFAULTS: Record<string, Answer> = {
  "plugin:global-shortcut|register": (args: Record<string, unknown>) => args.shortcuts,
  "plugin:global-shortcut|unregister": (args: Record<string, unknown>) => args.shortcuts,
};

interface Win {
  webkit?: { messageHandlers?: { murmur?: { postMessage(m: string): Promise<string> } } };
  __murmurShellEvent?: (m: { event: string; payload: unknown }) => void;
}

export function installFakeBridge(table: Record<string, Answer> = {}): FakeBridge {
  const answers = new Map<string, Answer>(Object.entries({ ...SHELL_DEFAULTS, ...table }));
  const calls: FakeBridge["calls"] = [];
  const w = window as unknown as Win;
  const murmur = {
    async postMessage(message: string): Promise<string> {
      const { id, cmd, args } = JSON.parse(message) as {
        id: number;
        cmd: string;
        args: Record<string, unknown>;
      };
      calls.push({ cmd, args });
      try {
        const a = answers.get(cmd);
        const value =
          typeof a === "function" ? await (a as (x: Record<string, unknown>) => unknown)(args) : a;
        if (value instanceof CommandError)
          return JSON.stringify({
            id,
            ok: false,
            error: value.kind ? { message: value.message, kind: value.kind } : value.message,
          });
        return JSON.stringify({ id, ok: true, value: value ?? null });
      } catch (err) {
        return JSON.stringify({ id, ok: false, error: err instanceof Error ? err.message : err });
      }
    },
  };
  w.webkit = { messageHandlers: { murmur } };
  const count = (cmd: string, event: string) =>
    calls.filter((c) => c.cmd === cmd && c.args.event === event).length;
  return {
    calls,
    names: () => calls.map((c) => c.cmd),
    answer: (cmd, value) => answers.set(cmd, value),
    fail: (cmd, error) => answers.set(cmd, new CommandError(error)),
    emit(event, payload) {
      w.__murmurShellEvent?.({ event, payload: payload ?? null });
    },
    listeners: (event) =>
      count("plugin:event|listen", event) - count("plugin:event|unlisten", event),
    remove() {
      delete w.webkit;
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
