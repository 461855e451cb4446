// Audio Input (microphone, recording mode, open-mic timeout and threshold with a live
// meter), Output (format, JSON template, post-record actions, auto-save directory) and
// Recording (maximum duration and the text-cleaning switches).
import { For, Show, createEffect, createSignal, on, onCleanup, onMount } from "solid-js";
import { Icon } from "../components/Icon";
import { label, showLabel, t, type Label } from "../i18n";
import { isLinux, isMac, isWindows } from "../hotkeys/platform";
import {
  getAudioInputDevices,
  setVadThreshold as setVadThresholdCommand,
} from "../services/audioCommands";
import { openDirectory, pickDirectory } from "../services/systemCommands";
import { getPlatformInfo } from "../services/platform";
import { outputFormatOptions, outputModeOptions } from "../stores/settings";
import type { AppSettings } from "../services/settingsTypes";
import {
  MAX_DURATION_STEPS,
  createVoiceLevelTest,
  formatDuration,
  meterColor,
  nearestStepIndex,
  percentOfSeconds,
  shortenDir,
  switchState,
  toggleRoute,
  type Route,
  type VoiceLevelTest,
} from "./audioModel";
import { getSettingsContext } from "./context";
import {
  HintTooltip,
  SettingRow,
  SettingSlider,
  SettingsSection,
  SettingToggle,
  Switch,
} from "../components/controls";
import { MetadataTemplateEditor } from "./MetadataTemplateEditor";

export const THRESHOLD_SEND_MS = 50;

interface Device {
  id: string;
  /** Our own names are keys, so they follow a switch of the language; a device's name is its own. */
  label: Label;
}

const SYSTEM_DEFAULT: Device = { id: "default", label: label("audioInput.systemDefault") };

/** The device list: the native list, else the web view's inputs, else System Default alone. */
export async function loadDevices(): Promise<{ devices: Device[]; error: Label | null }> {
  const systemDefault = SYSTEM_DEFAULT;
  try {
    const native = await getAudioInputDevices();
    if (Array.isArray(native) && native.length > 0) {
      return {
        devices: [systemDefault, ...native.map((d) => ({ id: d.id, label: d.name }))],
        error: null,
      };
    }
  } catch (err) {
    console.warn("[AudioInput] native device list failed:", err);
  }
  try {
    if (!navigator.mediaDevices?.enumerateDevices) throw new Error("no media devices");
    const inputs = (await navigator.mediaDevices.enumerateDevices()).filter(
      (d) => d.kind === "audioinput",
    );
    let unnamed = 0;
    const listed = inputs.map((d) => ({
      id: d.deviceId,
      label: d.label || label("audioInput.microphoneFallback", { number: ++unnamed }),
    }));
    return { devices: [systemDefault, ...listed.filter((d) => d.id !== "default")], error: null };
  } catch (err) {
    console.warn("[AudioInput] could not detect audio devices:", err);
    return { devices: [systemDefault], error: label("audioInput.deviceDetectError") };
  }
}

function VoiceLevelMeter(props: { test: VoiceLevelTest; threshold: number }) {
  const level = () => props.test.level();
  return (
    <div class="voice-meter" data-testid="voice-meter">
      <div class="voice-meter-bar">
        <div
          class="voice-meter-fill"
          style={{ width: `${level()}%`, background: meterColor(level()) }}
        />
        <Show when={props.test.peak() > 0}>
          <div
            class="voice-meter-peak"
            style={{ left: `${props.test.peak()}%`, opacity: String(props.test.peakOpacity()) }}
          />
        </Show>
        <div class="voice-meter-threshold" style={{ left: `${props.threshold}%` }} />
      </div>
      <div class="voice-meter-foot">
        <span>{level()}%</span>
        <span class="speech-indicator" classList={{ active: props.test.isSpeech() }}>
          {props.test.isSpeech() ? t("audioInput.speechDetected") : t("audioInput.listening")}
        </span>
      </div>
    </div>
  );
}

/** The open mic's voice threshold while it runs (the setting is written on its own). */
const setVadThreshold = (threshold: number) => setVadThresholdCommand(threshold);

const THRESHOLD_STOPS = [
  { at: 0, color: "#84cc16" },
  { at: 60, color: "#84cc16" },
  { at: 80, color: "#eab308" },
  { at: 100, color: "#ef4444" },
];

export function AudioInputSection() {
  const ctx = getSettingsContext();
  const [devices, setDevices] = createSignal<Device[]>([]);
  const [device, setDevice] = createSignal("default");
  const [loading, setLoading] = createSignal(true);
  const [deviceError, setDeviceError] = createSignal<Label | null>(null);
  const [mode, setMode] = createSignal("push_to_talk");
  const [silence, setSilence] = createSignal(5);
  const [threshold, setThreshold] = createSignal(50);
  const test = createVoiceLevelTest();
  let sendTimer: ReturnType<typeof setTimeout> | undefined;
  let pending = 50;

  // Local values follow the settings whenever they change (a sync or another window too).
  createEffect(() => {
    const s = ctx.settings();
    if (!s) return;
    if (s.input_device != null) setDevice(s.input_device);
    if (s.recording_mode != null) setMode(s.recording_mode);
    if (s.silence_timeout != null) setSilence(s.silence_timeout);
    if (s.voice_threshold != null) setThreshold(s.voice_threshold);
  });
  createEffect(
    on(mode, (m) => {
      if (m !== "open_mic" && test.isRunning()) void test.stop();
    }),
  );

  onMount(async () => {
    setLoading(true);
    setDeviceError(null);
    const result = await loadDevices();
    setDevices(result.devices);
    setDeviceError(result.error);
    setLoading(false);
  });
  onCleanup(() => {
    clearTimeout(sendTimer);
    if (test.isRunning()) void test.stop();
    else test.cleanup();
  });

  const write = <K extends keyof AppSettings>(key: K, value: AppSettings[K]) =>
    void ctx.updateSetting(key, value).catch(() => undefined);
  const clampSilence = (v: number) => Math.min(10, Math.max(2, Math.round(v)));
  const clampThreshold = (v: number) => Math.min(100, Math.max(0, Math.round(v)));
  const dragThreshold = (v: number) => {
    pending = clampThreshold(v);
    setThreshold(pending);
    if (sendTimer !== undefined) return;
    sendTimer = setTimeout(() => {
      sendTimer = undefined;
      void setVadThreshold(pending);
    }, THRESHOLD_SEND_MS);
  };
  const commitThreshold = (v: number) => {
    const value = clampThreshold(v);
    setThreshold(value);
    write("voice_threshold", value);
    clearTimeout(sendTimer);
    sendTimer = undefined;
    void setVadThreshold(value);
  };
  const selectedLabel = () =>
    showLabel((devices().find((d) => d.id === device()) ?? SYSTEM_DEFAULT).label);
  const wsl = () => getPlatformInfo().isWsl;

  return (
    <SettingsSection title={t("audioInput.title")} id="audio-input" icon="audio-input">
      <SettingRow label={t("audioInput.inputDevice")}>
        <Show when={wsl()}>
          <Icon name="brand-linux" size={14} ariaLabel={t("audioInput.wslPassthroughTooltip")} />
        </Show>
        <Show when={loading()}>
          <span
            class="loading-spinner small"
            role="status"
            aria-label={t("audioInput.detectingDevices")}
          />
        </Show>
        <select
          class="setting-select"
          aria-label={t("audioInput.inputDevice")}
          data-testid="input-device"
          disabled={loading()}
          title={selectedLabel()}
          value={loading() ? "" : device()}
          onChange={(e) => {
            setDevice(e.currentTarget.value);
            write("input_device", e.currentTarget.value);
          }}
        >
          <Show
            when={!loading()}
            fallback={<option value="">{t("audioInput.loadingDevices")}</option>}
          >
            <For each={devices().length > 0 ? devices() : [SYSTEM_DEFAULT]}>
              {(d) => (
                <option value={d.id} title={showLabel(d.label)} selected={d.id === device()}>
                  {showLabel(d.label)}
                </option>
              )}
            </For>
          </Show>
        </select>
      </SettingRow>
      <Show when={deviceError()}>{(e) => <p class="setting-error">{showLabel(e())}</p>}</Show>

      <SettingRow
        label={t("audioInput.recordingMode")}
        hint={
          isLinux() ? t("audioInput.recordingModeHintLinux") : t("audioInput.recordingModeHint")
        }
      >
        <RecordingModeSwitch
          mode={mode()}
          onPick={(m) => {
            setMode(m);
            write("recording_mode", m);
          }}
        />
      </SettingRow>

      <Show when={mode() === "open_mic"}>
        <SettingRow
          label={t("audioInput.silenceTimeout")}
          hint={t("audioInput.silenceTimeoutHint")}
        >
          <span class="setting-value">{silence()}s</span>
        </SettingRow>
        <SettingSlider
          value={silence()}
          min={2}
          max={10}
          step={1}
          labels={["2s", "6s", "10s"]}
          ariaLabel={t("audioInput.silenceTimeoutAria")}
          oninput={(v) => {
            setSilence(clampSilence(v));
            write("silence_timeout", clampSilence(v));
          }}
          oncommit={(v) => {
            setSilence(clampSilence(v));
            write("silence_timeout", clampSilence(v));
          }}
        />
        <SettingRow
          label={t("audioInput.voiceThreshold")}
          class={threshold() > 80 ? "caution" : undefined}
        >
          <span class="setting-value" classList={{ caution: threshold() > 80 }}>
            {threshold()}%
          </span>
          <button
            type="button"
            class="btn"
            data-testid="voice-test"
            onClick={() => void test.toggle(device())}
          >
            {test.isRunning() ? t("audioInput.stop") : t("audioInput.test")}
          </button>
        </SettingRow>
        <p class="setting-hint-line">{t("audioInput.thresholdHint")}</p>
        <Show when={test.isRunning()}>
          <VoiceLevelMeter test={test} threshold={threshold()} />
        </Show>
        <SettingSlider
          value={threshold()}
          min={0}
          max={100}
          variant="ramp"
          rampStops={THRESHOLD_STOPS}
          labels={["0%", "50%", "100%"]}
          ariaLabel={t("audioInput.voiceThresholdAria")}
          oninput={dragThreshold}
          oncommit={commitThreshold}
        />
        <Show when={threshold() > 80}>
          <p class="setting-caution">{t("audioInput.thresholdHighCaution")}</p>
        </Show>
      </Show>
    </SettingsSection>
  );
}

/** Push-to-talk or open mic, as two pressed-or-not buttons. */
function RecordingModeSwitch(props: {
  mode: string;
  onPick: (mode: "push_to_talk" | "open_mic") => void;
}) {
  return (
    <div class="segmented" role="group" aria-label={t("audioInput.recordingMode")}>
      <For each={["push_to_talk", "open_mic"] as const}>
        {(m) => (
          <button
            type="button"
            class="segmented-item"
            classList={{ active: props.mode === m }}
            aria-pressed={props.mode === m}
            data-mode={m}
            data-focus-tooltip={
              m === "open_mic" && isLinux() ? t("audioInput.openMicTooltip") : undefined
            }
            onClick={() => props.onPick(m)}
          >
            {m === "push_to_talk" ? t("audioInput.pushToTalk") : t("audioInput.openMic")}
            <Show when={m === "open_mic" && isLinux()}>
              <span title={t("audioInput.openMicTooltip")} class="mode-linux">
                <Icon name="brand-linux" size={12} ariaLabel={t("audioInput.openMicTooltip")} />
              </span>
            </Show>
          </button>
        )}
      </For>
    </div>
  );
}

const DIR_SAVED_MS = 2000;
const DIR_ERROR_MS = 3000;

function pasteTip(): string | undefined {
  if (isWindows()) return t("outputSettings.pasteAtCursorTipWindows");
  if (isMac()) return t("outputSettings.pasteAtCursorTipMac");
  if (isLinux()) return t("outputSettings.pasteAtCursorTipLinux");
  return undefined;
}

export function OutputSection() {
  const ctx = getSettingsContext();
  const [picking, setPicking] = createSignal(false);
  const [saved, setSaved] = createSignal(false);
  const [dirError, setDirError] = createSignal<Label | null>(null);
  let savedTimer: ReturnType<typeof setTimeout> | undefined;
  let errorTimer: ReturnType<typeof setTimeout> | undefined;
  onCleanup(() => {
    clearTimeout(savedTimer);
    clearTimeout(errorTimer);
  });

  const format = () => ctx.settings()?.output_format || "text";
  const dir = () => ctx.settings()?.save_directory ?? null;
  const write = <K extends keyof AppSettings>(key: K, value: AppSettings[K]) =>
    void ctx.updateSetting(key, value).catch(() => undefined);

  const pick = async () => {
    if (picking()) return;
    setPicking(true);
    setSaved(false);
    setDirError(null);
    try {
      const path = await pickDirectory();
      if (path) {
        write("save_directory", path);
        setSaved(true);
        clearTimeout(savedTimer);
        savedTimer = setTimeout(() => setSaved(false), DIR_SAVED_MS);
      }
    } catch (err) {
      console.warn("[Output] pick_directory failed:", err);
      setDirError(label("outputModes.dirFailed"));
      clearTimeout(errorTimer);
      errorTimer = setTimeout(() => setDirError(null), DIR_ERROR_MS);
    } finally {
      setPicking(false);
    }
  };
  const click = (route: Route) => {
    if (switchState(route, ctx.settings()?.output_to).locked) return;
    const next = toggleRoute(route, ctx.settings()?.output_to);
    if (next) write("output_to", next);
  };

  return (
    <SettingsSection title={t("settings.output")} icon="output">
      <SettingRow
        label={t("outputSettings.format")}
        hint={format() === "json" ? t("outputSettings.customizeTemplateBelow") : undefined}
      >
        <select
          class="setting-select"
          aria-label={t("outputSettings.format")}
          value={format()}
          onChange={(e) => write("output_format", e.currentTarget.value)}
        >
          <option value="text">{t("outputSettings.plainText")}</option>
          <For each={outputFormatOptions(t).filter((o) => o.value !== "text")}>
            {(o) => <option value={o.value}>{o.label}</option>}
          </For>
        </select>
      </SettingRow>
      <Show when={format() === "json"}>
        <MetadataTemplateEditor
          template={ctx.settings()?.json_metadata_template ?? null}
          onUpdate={(v) => write("json_metadata_template", v)}
        />
      </Show>

      <div class="setting-subheading">
        <span>{t("outputSettings.postRecordActions")}</span>
        <HintTooltip hint={t("outputSettings.chooseOnePlus")} />
      </div>
      <For each={outputModeOptions(t)}>
        {(option) => {
          const route = option.value as Route;
          const state = () => switchState(route, ctx.settings()?.output_to);
          const pasteOn = () => switchState("paste_at_cursor", ctx.settings()?.output_to).on;
          const lockTip = () =>
            state().lockReason === "requiredByPaste"
              ? t("outputSettings.requiredByPaste")
              : state().lockReason === "enableOther"
                ? t("outputSettings.enableOtherToDisable")
                : undefined;
          return (
            <>
              <div
                class="setting-row output-route"
                classList={{ locked: state().locked }}
                data-route={route}
              >
                <div class="setting-row-label">
                  <span class="setting-label-text">{option.label}</span>
                  <Show when={route === "copy_to_clipboard"}>
                    <Show
                      when={pasteOn()}
                      fallback={<span class="default-tag">{t("outputSettings.default")}</span>}
                    >
                      <HintTooltip hint={t("outputSettings.requiredByPaste")} />
                    </Show>
                  </Show>
                  <Show when={route === "paste_at_cursor" && pasteTip()}>
                    {(tip) => <HintTooltip hint={tip()} />}
                  </Show>
                </div>
                <div class="setting-row-control">
                  <Show when={route === "save_as_file" && state().on}>
                    <Show
                      when={dir()}
                      fallback={
                        <button
                          type="button"
                          class="icon-button"
                          title={t("outputSettings.setSaveDir")}
                          aria-label={t("outputSettings.setSaveDir")}
                          disabled={picking()}
                          onClick={() => void pick()}
                        >
                          <Icon name="folder" size={15} />
                        </button>
                      }
                    >
                      {(d) => (
                        <>
                          <button
                            type="button"
                            class="icon-button"
                            title={t("outputModes.openDir", { dir: d() })}
                            aria-label={t("outputModes.openDir", { dir: d() })}
                            onClick={() => void openDirectory(d()).catch(() => undefined)}
                          >
                            <Icon name="external-link" size={15} />
                          </button>
                          <button
                            type="button"
                            class="icon-button"
                            title={t("outputSettings.changeSaveDir")}
                            aria-label={t("outputSettings.changeSaveDir")}
                            disabled={picking()}
                            onClick={() => void pick()}
                          >
                            <Icon name="folder" size={15} />
                          </button>
                          <button
                            type="button"
                            class="icon-button"
                            title={t("outputSettings.clearSaveDir")}
                            aria-label={t("outputSettings.clearSaveDir")}
                            onClick={() => write("save_directory", null)}
                          >
                            <Icon name="close" size={15} />
                          </button>
                        </>
                      )}
                    </Show>
                  </Show>
                  <Switch
                    checked={state().on}
                    label={option.label}
                    disabled={state().locked}
                    title={lockTip()}
                    onChange={() => click(route)}
                  />
                </div>
              </div>
              <Show when={route === "save_as_file" && state().on && dir()}>
                {(d) => (
                  <p class="setting-hint-line save-path" title={d()} tabIndex={0}>
                    {shortenDir(d())}/transcript_{"{timestamp}"}.
                    {format() === "json" ? "json" : "txt"}
                    <Show when={saved()}>
                      <span class="saved-note">{t("outputModes.saved")}</span>
                    </Show>
                  </p>
                )}
              </Show>
              <Show when={route === "save_as_file" && dirError()}>
                {(e) => <p class="setting-error">{showLabel(e())}</p>}
              </Show>
            </>
          );
        }}
      </For>
    </SettingsSection>
  );
}

const DURATION_STOPS = [
  { at: 0, color: "#84cc16" },
  { at: percentOfSeconds(60), color: "#84cc16" },
  { at: percentOfSeconds(90), color: "#eab308" },
  { at: percentOfSeconds(180), color: "#f97316" },
  { at: 100, color: "#ef4444" },
];

export function RecordingSection() {
  const ctx = getSettingsContext();
  const [step, setStep] = createSignal(nearestStepIndex(null));
  createEffect(() => {
    const v = ctx.settings()?.max_recording_time;
    if (v != null) setStep(nearestStepIndex(v));
  });
  const seconds = () => MAX_DURATION_STEPS[step()] ?? 30;
  const toggle = (
    key: "remove_filler_words" | "use_numeric_digits" | "append_space_incomplete",
  ) => ({
    checked: ctx.settings()?.[key] !== false,
    onchange: (v: boolean) => void ctx.updateSetting(key, v).catch(() => undefined),
  });
  return (
    <SettingsSection title={t("recordingSettings.title")} id="recording-section" icon="recording">
      <SettingRow label={t("recordingSettings.maxDuration")}>
        <span
          class="setting-value"
          classList={{ caution: seconds() > 60 }}
          data-testid="max-duration"
        >
          {formatDuration(seconds())}
        </span>
      </SettingRow>
      <SettingSlider
        value={step()}
        min={0}
        max={MAX_DURATION_STEPS.length - 1}
        step={1}
        variant="ramp"
        rampStops={DURATION_STOPS}
        labels={["5s", "30s", "1m", "5m"]}
        labelPositions={[5, 30, 60, 300].map(percentOfSeconds)}
        ariaLabel={t("recordingSettings.maxDurationAria")}
        oninput={(i) => setStep(i)}
        oncommit={(i) =>
          void ctx
            .updateSetting("max_recording_time", MAX_DURATION_STEPS[i] ?? 30)
            .catch(() => undefined)
        }
      />
      <Show when={seconds() > 60}>
        <p class="setting-caution">{t("recordingSettings.maxDurationCaution")}</p>
      </Show>
      <SettingToggle
        label={t("recordingSettings.removeFillerWords")}
        hint={t("recordingSettings.removeFillerWordsHint")}
        {...toggle("remove_filler_words")}
      />
      <SettingToggle
        label={t("recordingSettings.normalizeNumbers")}
        hint={t("recordingSettings.normalizeNumbersHint")}
        {...toggle("use_numeric_digits")}
      />
      <SettingToggle
        label={t("recordingSettings.appendSpaceIncomplete")}
        hint={t("recordingSettings.appendSpaceIncompleteHint")}
        {...toggle("append_space_incomplete")}
      />
    </SettingsSection>
  );
}
