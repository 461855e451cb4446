// The settings sections for models and hardware: "Voice Model", "GPU Acceleration" and
// "Transform Model". They read the shared settings store and write through its batched
// `updateSetting`; the execution-provider preference is a command of its own.
import { For, Show, onMount, type JSX } from "solid-js";
import { Icon, type IconName } from "../components/Icon";
import { t } from "../i18n";
import { formatModelSize, getModelById } from "../models/catalog";
import { transformModelStore } from "../models/modelStore";
import { isInShell } from "../services/platform";
import { listOrtDevices } from "../services/modelCommands";
import { type ExecutionProviderInfo } from "../stores/executionProvider";
import { transcriptionLanguages, useSettings } from "../stores/settings";
import { HintTooltip, SettingsSection } from "../components/controls";
import { createGpuAcceleration, createVoiceModel, modelSectionTiming } from "./modelSectionsStore";
import "../styles/models.css";

export { modelSectionTiming };

function Section(props: {
  title: string;
  id?: string;
  icon: IconName;
  extra?: JSX.Element;
  children: JSX.Element;
}) {
  return (
    <SettingsSection title={props.title} id={props.id} icon={props.icon} extra={props.extra}>
      {props.children}
    </SettingsSection>
  );
}

const Hint = (props: { text: string }) => <HintTooltip hint={props.text} class="md-hint" />;

export function highlightSection(id: string): void {
  const el = document.getElementById(id);
  if (!el) return;
  // Scroll the settings column only; scrolling into view would move the dialog frame too.
  const scroller = el.closest<HTMLElement>(".settings-scroll");
  if (scroller) {
    const top =
      el.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop;
    scroller.scrollTo({ top, behavior: "smooth" });
  } else {
    el.scrollIntoView({ behavior: "smooth", block: "start" });
  }
  el.classList.add("section-highlight");
  setTimeout(() => el.classList.remove("section-highlight"), modelSectionTiming.highlightMs);
}

/** The script Chinese transcripts are written in (for models that know Eastern languages). */
function ChineseScriptRow(props: { store: ReturnType<typeof useSettings> }) {
  const store = props.store;
  return (
    <div class="model-row" title={t("modelSettings.chineseScriptTooltip")}>
      <span class="model-row-label">{t("modelSettings.chineseScriptLabel")}</span>
      <div
        class="segmented"
        role="radiogroup"
        aria-label={t("modelSettings.chineseScriptLabel")}
        data-testid="chinese-script"
      >
        <For each={["traditional", "simplified"] as const}>
          {(script) => {
            const on = () => (store.settings()?.chinese_script || "traditional") === script;
            return (
              <button
                type="button"
                role="radio"
                aria-checked={on()}
                class="segmented-item"
                classList={{ active: on() }}
                onClick={() => {
                  if (!on())
                    void store.updateSetting("chinese_script", script).catch(() => undefined);
                }}
              >
                {script === "traditional"
                  ? t("modelSettings.chineseScriptTraditional")
                  : t("modelSettings.chineseScriptSimplified")}
              </button>
            );
          }}
        </For>
      </div>
    </div>
  );
}

export function VoiceModelSection(props: { onChangeModel?: () => void }) {
  const vm = createVoiceModel();
  return (
    <Section
      title={t("modelSettings.title")}
      icon="cpu"
      extra={
        <button
          type="button"
          class="icon-button model-section-extra"
          title={vm.openDirLabel()}
          aria-label={vm.openDirLabel()}
          onClick={() => void vm.openModelsDir()}
        >
          <Icon name="folder" size={15} />
        </button>
      }
    >
      <div data-testid="voice-model-section" class="model-section-content">
        <Show when={vm.gpuText()}>{(g) => <p class="model-gpu-line">{g()}</p>}</Show>
        <Show
          when={!vm.store.isLoading()}
          fallback={
            <p class="model-loading">
              <span class="loading-spinner" aria-hidden="true" /> {t("modelSettings.loading")}
            </p>
          }
        >
          <div class="model-row">
            <div class="model-row-main">
              <Show
                when={vm.exists()}
                fallback={<span class="model-placeholder">{t("modelSettings.requiresSetup")}</span>}
              >
                <span class="model-row-name" data-testid="voice-model-name">
                  {vm.name()}
                  <Show when={vm.cpuFallback()}>
                    <button
                      type="button"
                      class="model-cpu-badge"
                      title={t("modelSettings.cpuTooltip")}
                      onClick={() => highlightSection("gpu-acceleration")}
                    >
                      {t("modelSettings.cpuBadge")}
                    </button>
                  </Show>
                </span>
                <Show when={vm.row()}>
                  {(r) => (
                    <span class="model-row-meta">
                      {t("modelSettings.sizeQuality", {
                        size: String(r().size_mb),
                        quality: r().quality,
                      })}
                    </span>
                  )}
                </Show>
              </Show>
            </div>
            <button
              type="button"
              class="btn"
              classList={{ "btn-primary": !vm.exists() }}
              title={vm.exists() ? undefined : t("modelSettings.setupRequiredTooltip")}
              onClick={() => props.onChangeModel?.()}
            >
              {vm.exists() ? t("modelSettings.change") : t("modelSettings.setupBadge")}
            </button>
          </div>
          <Show when={vm.exists() && vm.entry()?.supportsLanguageHint}>
            <label class="model-row" title={t("modelSettings.languageTooltip")}>
              <span class="model-row-label">{t("modelSettings.languageLabel")}</span>
              <select
                class="setting-select"
                data-testid="spoken-language"
                value={vm.store.settings()?.language || "auto"}
                onChange={(e) => {
                  const v = e.currentTarget.value;
                  if (v !== (vm.store.settings()?.language || "auto"))
                    void vm.store.updateSetting("language", v).catch(() => undefined);
                }}
              >
                <For each={transcriptionLanguages}>
                  {(l) => (
                    <option value={l.value}>
                      {l.value === "auto" ? t("modelSettings.languageAuto") : l.label}
                    </option>
                  )}
                </For>
              </select>
            </label>
          </Show>
          <Show when={vm.exists() && vm.entry()?.supportsEasternLanguages}>
            <ChineseScriptRow store={vm.store} />
          </Show>
        </Show>
      </div>
    </Section>
  );
}

const PROVIDER_NAMES: Record<string, string> = {
  auto: "gpu.providerAuto",
  direct_ml: "gpu.providerDirectml",
  cuda: "gpu.providerCuda",
  core_ml: "gpu.providerCoreml",
  cpu: "gpu.providerCpu",
};
const PROVIDER_TIPS: Record<string, string> = {
  auto: "gpu.tooltipAuto",
  direct_ml: "gpu.tooltipDirectml",
  cuda: "gpu.tooltipCuda",
  core_ml: "gpu.tooltipCoreml",
  cpu: "gpu.tooltipCpu",
};
export const providerName = (id: string) =>
  PROVIDER_NAMES[id] ? t(PROVIDER_NAMES[id] as never) : id;
const providerTip = (id: string) => (PROVIDER_TIPS[id] ? t(PROVIDER_TIPS[id] as never) : undefined);

/** The provider rows a platform lists between "Auto" and "CPU". */
export function listedProviders(
  info: ExecutionProviderInfo,
  platform: string,
): ExecutionProviderInfo["providers"] {
  const win = platform.startsWith("Win");
  const mac = platform.startsWith("Mac");
  return info.providers.filter((p) => {
    if (p.provider === "cpu" || p.hard_incompatible) return false;
    if (p.provider === "direct_ml") return win;
    if (p.provider === "core_ml") return mac;
    if (p.provider === "cuda") return !win && !mac;
    return true;
  });
}

export function GpuAccelerationSection() {
  const g = createGpuAcceleration();

  const badge = (id: string, available: boolean) => {
    if (g.choice() === id) {
      return g.choice() !== g.atLoad() ? (
        <span class="ep-badge restart">{t("gpu.restartToApply")}</span>
      ) : (
        <span class="ep-badge selected">{t("gpu.selected")}</span>
      );
    }
    if (id === "auto") return null;
    return <span class="ep-badge">{available ? t("gpu.available") : t("gpu.notDetected")}</span>;
  };

  const Row = (p: { id: string; reason: string | null; available: boolean; tag?: string }) => (
    <label
      class="ep-row"
      classList={{ disabled: !p.available, chosen: g.choice() === p.id }}
      data-provider={p.id}
    >
      <input
        type="radio"
        name="execution-provider"
        value={p.id}
        checked={g.choice() === p.id}
        disabled={!p.available}
        onChange={() => void g.choose(p.id)}
      />
      <span class="ep-row-main">
        <span class="ep-row-name">
          {providerName(p.id)}
          <Show when={p.tag}>
            <span class="md-badge md-badge-rec">{p.tag}</span>
          </Show>
          <Show when={providerTip(p.id)}>{(tip) => <Hint text={tip()} />}</Show>
        </span>
        <Show when={p.reason}>
          <span class="ep-row-reason">{p.reason}</span>
        </Show>
      </span>
      {badge(p.id, p.available)}
    </label>
  );

  return (
    <Section title={t("gpu.title")} id="gpu-acceleration" icon="monitor">
      <div data-testid="gpu-section" class="model-section-content">
        <Show
          when={!g.loading()}
          fallback={
            <p class="model-loading">
              <span class="loading-spinner" aria-hidden="true" /> {t("gpu.detectingGpu")}
            </p>
          }
        >
          <Show
            when={g.status()}
            fallback={<p class="model-placeholder">{t("gpu.unableToDetect")}</p>}
          >
            {(s) => (
              <>
                <p class="ep-active">
                  {t("gpu.activeLabel")}{" "}
                  <strong classList={{ cpu: s().is_cpu_fallback }}>
                    {providerName(s().active)}
                  </strong>
                </p>
                <div class="ep-rows" role="radiogroup">
                  <Row
                    id="auto"
                    reason={t("gpu.providerAutoReason")}
                    available
                    tag={t("gpu.recommended")}
                  />
                  <For
                    each={listedProviders(
                      s(),
                      typeof navigator !== "undefined" ? navigator.platform || "" : "",
                    )}
                  >
                    {(p) => <Row id={p.provider} reason={p.reason} available={p.available} />}
                  </For>
                  <Row id="cpu" reason={t("gpu.providerCpuReason")} available />
                </div>
              </>
            )}
          </Show>
        </Show>
        <Show when={g.error()}>
          <div class="ep-error" role="alert">
            {g.error()}
          </div>
        </Show>
      </div>
    </Section>
  );
}

export function TransformModelSection(props: { onChangeModel?: () => void }) {
  const store = useSettings();
  const id = () => {
    const v = store.settings()?.transform_model;
    return v && getModelById(v)?.category === "transformation" ? v : "t5-mini-grammar";
  };
  const entry = () => getModelById(id());
  const downloaded = () => transformModelStore.state().downloadedModels[id()] === true;
  const enabled = () => store.settings()?.transform_enabled === true;
  // The settings open afresh each time: re-read which grammar models are on disk.
  onMount(() => {
    if (isInShell()) void transformModelStore.initialize();
  });

  const toggle = (on: boolean) => {
    if (on && !downloaded()) {
      props.onChangeModel?.();
      return;
    }
    void store.updateSetting("transform_enabled", on).catch(() => undefined);
  };

  return (
    <Section
      title={t("transformModel.title")}
      id="transform-model"
      icon="premium"
      extra={<Hint text={t("transformModel.helpTooltip")} />}
    >
      <div data-testid="transform-section" class="model-section-content">
        <p class="model-subtitle">
          {t("transformModel.subtitle")}{" "}
          <span class="model-hint-link" title={t("transformModel.localizingTooltip")} tabIndex={0}>
            {t("transformModel.localizingHint")}
          </span>
        </p>
        <label class="model-row model-switch-row">
          <span class="model-row-main">
            <span class="model-row-label">{t("transformModel.enableToggle")}</span>
            <span class="model-row-meta">{t("transformModel.enableWarning")}</span>
          </span>
          <input
            type="checkbox"
            role="switch"
            class="model-switch"
            data-testid="transform-enabled"
            checked={enabled()}
            onChange={(e) => {
              const v = e.currentTarget.checked;
              // The setting stays off until the model is there.
              if (v && !downloaded()) e.currentTarget.checked = false;
              toggle(v);
            }}
          />
        </label>
        <div class="model-row">
          <div class="model-row-main">
            <Show
              when={downloaded()}
              fallback={<span class="model-placeholder">{t("transformModel.requiresSetup")}</span>}
            >
              <span class="model-row-name">
                {entry()?.name ?? id()}
                <Show when={entry()?.languages}>
                  <span
                    class="md-badge md-badge-lang"
                    title={t("transformModel.languageBadgeTooltip")}
                    tabIndex={0}
                  >
                    {entry()?.languages}
                  </span>
                </Show>
                <Hint text={t("transformModel.finetuneTooltip")} />
              </span>
              <span class="model-row-meta">
                {entry()
                  ? t("transformModel.sizeOnnx", { size: formatModelSize(entry()!.sizeBytes) })
                  : t("transformModel.onnx")}
              </span>
            </Show>
          </div>
          <button
            type="button"
            class="btn"
            classList={{ "btn-primary": !downloaded() }}
            title={downloaded() ? undefined : t("transformModel.setupRequiredTooltip")}
            onClick={() => props.onChangeModel?.()}
          >
            {downloaded() ? t("modelSettings.change") : t("transformModel.setupBadge")}
          </button>
        </div>
      </div>
    </Section>
  );
}

export interface DiagnosticsInput {
  version: string;
  osDisplay: string;
  gpuLines: [string, string];
  selectedModel: string | null;
  settings: { transform_model?: string | null; transform_enabled?: boolean | null } | null;
  signedIn: boolean;
  listDevices?: () => Promise<{ ep_name: string; hw_vendor: string; device_type: string }[]>;
}

/** The text the version indicator copies for bug reports. */
export async function buildDiagnosticsText(input: DiagnosticsInput): Promise<string> {
  let devices: string;
  try {
    const rows = await (input.listDevices ?? listOrtDevices)();
    devices =
      rows.length === 0
        ? "none"
        : rows.map((r) => `${r.ep_name}/${r.hw_vendor}(${r.device_type})`).join(", ");
  } catch {
    devices = "error";
  }
  const q = (v: string) => `\`${v}\``;
  return [
    `Version: ${q(input.version)}`,
    `OS: ${q(input.osDisplay)}`,
    `Env: ${q("production")}`,
    input.gpuLines[0],
    input.gpuLines[1],
    `VoiceToTextModel: ${q(input.selectedModel || "none")}`,
    `TransformModel: ${q(input.settings?.transform_model || "none")}`,
    `UsingTransformModel: ${q(input.settings?.transform_enabled === true ? "true" : "false")}`,
    `OrtDevices: ${q(devices)}`,
    `Status: ${q(input.signedIn ? "loggedIn" : "preLogin")}`,
  ].join("\n");
}
