// Audio Input (microphone, recording mode, open-mic timeout and threshold with a live
// meter), Output (format, JSON template, post-record actions, auto-save directory) and
// Recording (maximum duration and the text-cleaning switches).
import { For, Show, createEffect, createSignal } from "solid-js";
import { Icon } from "../components/Icon";
import { showLabel, t } from "../i18n";
import { isLinux, isMac, isWindows } from "../hotkeys/platform";
import { openDirectory } from "../services/systemCommands";
import { outputFormatOptions, outputModeOptions } from "../stores/settings";
import {
  MAX_DURATION_STEPS,
  formatDuration,
  meterColor,
  nearestStepIndex,
  percentOfSeconds,
  shortenDir,
  switchState,
  type Route,
  type VoiceLevelTest,
} from "./audioModel";
import { getSettingsContext } from "./context";
import {
  SYSTEM_DEFAULT,
  createAudioInput,
  createOutputSettings,
  type OutputSettings,
} from "./audioSettingsStore";
import {
  HintTooltip,
  SettingRow,
  SettingSlider,
  SettingsSection,
  SettingToggle,
  Switch,
} from "../components/controls";
import { MetadataTemplateEditor } from "./MetadataTemplateEditor";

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

const THRESHOLD_STOPS = [
  { at: 0, color: "#84cc16" },
  { at: 60, color: "#84cc16" },
  { at: 80, color: "#eab308" },
  { at: 100, color: "#ef4444" },
];

export function AudioInputSection() {
  const a = createAudioInput();
  return (
    <SettingsSection title={t("audioInput.title")} id="audio-input" icon="audio-input">
      <SettingRow label={t("audioInput.inputDevice")}>
        <Show when={a.wsl()}>
          <Icon name="brand-linux" size={14} ariaLabel={t("audioInput.wslPassthroughTooltip")} />
        </Show>
        <Show when={a.loading()}>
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
          disabled={a.loading()}
          title={a.selectedLabel()}
          value={a.loading() ? "" : a.device()}
          onChange={(e) => {
            a.setDevice(e.currentTarget.value);
            a.write("input_device", e.currentTarget.value);
          }}
        >
          <Show
            when={!a.loading()}
            fallback={<option value="">{t("audioInput.loadingDevices")}</option>}
          >
            <For each={a.devices().length > 0 ? a.devices() : [SYSTEM_DEFAULT]}>
              {(d) => (
                <option value={d.id} title={showLabel(d.label)} selected={d.id === a.device()}>
                  {showLabel(d.label)}
                </option>
              )}
            </For>
          </Show>
        </select>
      </SettingRow>
      <Show when={a.deviceError()}>{(e) => <p class="setting-error">{showLabel(e())}</p>}</Show>

      <SettingRow
        label={t("audioInput.recordingMode")}
        hint={
          isLinux() ? t("audioInput.recordingModeHintLinux") : t("audioInput.recordingModeHint")
        }
      >
        <RecordingModeSwitch
          mode={a.mode()}
          onPick={(m) => {
            a.setMode(m);
            a.write("recording_mode", m);
          }}
        />
      </SettingRow>

      <Show when={a.mode() === "open_mic"}>
        <SettingRow
          label={t("audioInput.silenceTimeout")}
          hint={t("audioInput.silenceTimeoutHint")}
        >
          <span class="setting-value">{a.silence()}s</span>
        </SettingRow>
        <SettingSlider
          value={a.silence()}
          min={2}
          max={10}
          step={1}
          labels={["2s", "6s", "10s"]}
          ariaLabel={t("audioInput.silenceTimeoutAria")}
          oninput={(v) => {
            a.setSilence(a.clampSilence(v));
            a.write("silence_timeout", a.clampSilence(v));
          }}
          oncommit={(v) => {
            a.setSilence(a.clampSilence(v));
            a.write("silence_timeout", a.clampSilence(v));
          }}
        />
        <SettingRow
          label={t("audioInput.voiceThreshold")}
          class={a.threshold() > 80 ? "caution" : undefined}
        >
          <span class="setting-value" classList={{ caution: a.threshold() > 80 }}>
            {a.threshold()}%
          </span>
          <button
            type="button"
            class="btn"
            data-testid="voice-test"
            onClick={() => void a.test.toggle(a.device())}
          >
            {a.test.isRunning() ? t("audioInput.stop") : t("audioInput.test")}
          </button>
        </SettingRow>
        <p class="setting-hint-line">{t("audioInput.thresholdHint")}</p>
        <Show when={a.test.isRunning()}>
          <VoiceLevelMeter test={a.test} threshold={a.threshold()} />
        </Show>
        <SettingSlider
          value={a.threshold()}
          min={0}
          max={100}
          variant="ramp"
          rampStops={THRESHOLD_STOPS}
          labels={["0%", "50%", "100%"]}
          ariaLabel={t("audioInput.voiceThresholdAria")}
          oninput={a.dragThreshold}
          oncommit={a.commitThreshold}
        />
        <Show when={a.threshold() > 80}>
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

function pasteTip(): string | undefined {
  if (isWindows()) return t("outputSettings.pasteAtCursorTipWindows");
  if (isMac()) return t("outputSettings.pasteAtCursorTipMac");
  if (isLinux()) return t("outputSettings.pasteAtCursorTipLinux");
  return undefined;
}

/** One post-record action: its switch (locked where the others need it), its hints, and for
 * the file route the auto-save folder's buttons and path. */
function OutputRoute(props: { o: OutputSettings; option: { value: string; label: string } }) {
  const o = props.o;
  const option = props.option;
  const route = option.value as Route;
  const state = () => switchState(route, o.ctx.settings()?.output_to);
  const pasteOn = () => switchState("paste_at_cursor", o.ctx.settings()?.output_to).on;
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
              when={o.dir()}
              fallback={
                <button
                  type="button"
                  class="icon-button"
                  title={t("outputSettings.setSaveDir")}
                  aria-label={t("outputSettings.setSaveDir")}
                  disabled={o.picking()}
                  onClick={() => void o.pick()}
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
                    disabled={o.picking()}
                    onClick={() => void o.pick()}
                  >
                    <Icon name="folder" size={15} />
                  </button>
                  <button
                    type="button"
                    class="icon-button"
                    title={t("outputSettings.clearSaveDir")}
                    aria-label={t("outputSettings.clearSaveDir")}
                    onClick={() => o.write("save_directory", null)}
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
            onChange={() => o.click(route)}
          />
        </div>
      </div>
      <Show when={route === "save_as_file" && state().on && o.dir()}>
        {(d) => (
          <p class="setting-hint-line save-path" title={d()} tabIndex={0}>
            {shortenDir(d())}/transcript_{"{timestamp}"}.{o.format() === "json" ? "json" : "txt"}
            <Show when={o.saved()}>
              <span class="saved-note">{t("outputModes.saved")}</span>
            </Show>
          </p>
        )}
      </Show>
      <Show when={route === "save_as_file" && o.dirError()}>
        {(e) => <p class="setting-error">{showLabel(e())}</p>}
      </Show>
    </>
  );
}

export function OutputSection() {
  const o = createOutputSettings();
  return (
    <SettingsSection title={t("settings.output")} icon="output">
      <SettingRow
        label={t("outputSettings.format")}
        hint={o.format() === "json" ? t("outputSettings.customizeTemplateBelow") : undefined}
      >
        <select
          class="setting-select"
          aria-label={t("outputSettings.format")}
          value={o.format()}
          onChange={(e) => o.write("output_format", e.currentTarget.value)}
        >
          <option value="text">{t("outputSettings.plainText")}</option>
          <For each={outputFormatOptions(t).filter((o) => o.value !== "text")}>
            {(o) => <option value={o.value}>{o.label}</option>}
          </For>
        </select>
      </SettingRow>
      <Show when={o.format() === "json"}>
        <MetadataTemplateEditor
          template={o.ctx.settings()?.json_metadata_template ?? null}
          onUpdate={(v) => o.write("json_metadata_template", v)}
        />
      </Show>

      <div class="setting-subheading">
        <span>{t("outputSettings.postRecordActions")}</span>
        <HintTooltip hint={t("outputSettings.chooseOnePlus")} />
      </div>
      <For each={outputModeOptions(t)}>{(option) => <OutputRoute o={o} option={option} />}</For>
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
