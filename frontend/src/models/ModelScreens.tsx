// The main screen's small model pieces: the model selector bar at the bottom, the mini
// download indicator while the dialog is closed, and the two model notices at the top.
import { Show, createEffect, createSignal, on, onCleanup } from "solid-js";
import { Transition } from "solid-transition-group";
import { Icon } from "../components/Icon";
import { steppedPulse } from "../lib/steppedPulse";
import { createFadeOnIdle } from "../components/timed";
import { t } from "../i18n";
import { entrance } from "../lib/entrance";
import { executionProviderStore } from "../stores/executionProvider";
import { useSettings } from "../stores/settings";
import { getModelById, isDownloadable } from "./catalog";
import { customModelChanged, getCustomModelInfo } from "./customModels";
import { downloadStore as defaultDownloadStore, type DownloadStore } from "./downloadStore";
import { modelOnDisk, modelStore, transformModelStore } from "./modelStore";

const EP_LABELS: Record<string, { label: string; tip: string }> = {
  direct_ml: { label: "modelSelector.epDml", tip: "modelSelector.gpuDirectml" },
  cuda: { label: "modelSelector.epCuda", tip: "modelSelector.gpuCuda" },
  cpu: { label: "modelSelector.epCpu", tip: "modelSelector.gpuCpu" },
  core_ml: { label: "modelSelector.epMl", tip: "modelSelector.gpuCoreml" },
};

/** Short label and tooltip of an execution provider id. */
export function providerBadge(id: string): { label: string; tip: string } {
  const known = EP_LABELS[id];
  if (!known) return { label: id.toUpperCase(), tip: id };
  return { label: t(known.label as never), tip: t(known.tip as never) };
}

export const selectorTiming = { fadeAfterMs: 5000, glowMs: 1500 };

export function ModelSelectorBar(props: {
  store?: DownloadStore;
  onOpenSettings?: (section: string) => void;
  glow?: boolean;
}) {
  const ds = props.store ?? defaultDownloadStore;
  const settings = useSettings();
  const s = () => settings.settings();
  const model = () => modelStore.state();
  const exists = () => modelOnDisk(model(), model().selectedModel) === true;
  const [customName, setCustomName] = createSignal<string | null>(null);
  createEffect(
    on([customModelChanged, () => model().selectedModel], ([, id]) => {
      if (id !== "custom") return;
      getCustomModelInfo()
        .then((info) => setCustomName(info?.name ?? null))
        .catch(() => setCustomName(null));
    }),
  );
  const name = () => {
    const id = model().selectedModel;
    if (id === "custom") return customName() ?? t("modelSelector.customModel");
    return getModelById(id)?.name ?? id;
  };
  const hosted = () => model().selectedModel.startsWith("hosted-");
  const transformOn = () => s()?.transform_enabled === true;
  const transformId = () => s()?.transform_model || "t5-mini-grammar";
  const transformMissing = () =>
    transformOn() && transformModelStore.state().downloadedModels[transformId()] !== true;

  const fade = createFadeOnIdle({ delay: selectorTiming.fadeAfterMs });
  createEffect(
    on(exists, (exists) => {
      if (exists) fade.startFade();
      else fade.reset();
    }),
  );
  onCleanup(() => fade.cleanup());

  return (
    <Show when={s()?.show_model_switcher !== false}>
      <div
        class="model-selector-bar"
        classList={{
          shown: entrance.bottomCenterReady(),
          faded: fade.fading(),
          glow: props.glow === true,
        }}
        data-testid="model-selector"
        onMouseEnter={fade.handleEnter}
        onMouseLeave={() => (exists() ? fade.handleLeave() : undefined)}
      >
        <button
          type="button"
          class="ms-model"
          title={t("modelSelector.changeModel")}
          onClick={() => ds.openModal("transcription")}
        >
          <Show
            when={exists()}
            fallback={
              <>
                <span class="ms-dot pulse" ref={(el) => onCleanup(steppedPulse(el, "breathe"))} />
                <span>{t("modelSelector.selectAiModel")}</span>
              </>
            }
          >
            <span class="ms-dot ok" />
            <span class="ms-name">{name()}</span>
          </Show>
        </button>
        <Show
          when={hosted()}
          fallback={
            <Show when={executionProviderStore.isDone()}>
              {(() => {
                const badge = () => providerBadge(executionProviderStore.active());
                return (
                  <button
                    type="button"
                    class="ms-ep"
                    classList={{ cpu: executionProviderStore.active() === "cpu" }}
                    title={badge().tip}
                    data-testid="ms-ep"
                    onClick={() => props.onOpenSettings?.("gpu-acceleration")}
                  >
                    {badge().label}
                  </button>
                );
              })()}
            </Show>
          }
        >
          <button
            type="button"
            class="ms-ep cloud"
            title={t("modelSelector.cloudTooltip")}
            onClick={() => props.onOpenSettings?.("gpu-acceleration")}
          >
            {t("modelSelector.cloud")}
          </button>
        </Show>
        <button
          type="button"
          class="ms-transform"
          classList={{
            missing: transformMissing(),
            on: transformOn() && !transformMissing(),
            off: !transformOn(),
          }}
          title={
            transformMissing()
              ? t("modelSelector.transformSetupNeeded")
              : transformOn()
                ? t("modelSelector.transformEnabled")
                : t("modelSelector.transformDisabled")
          }
          onClick={() => props.onOpenSettings?.("transform-model")}
        >
          {t("modelSelector.transformLetter")}
        </button>
      </div>
    </Show>
  );
}

export function MiniDownloadIndicator(props: { store?: DownloadStore }) {
  const ds = props.store ?? defaultDownloadStore;
  return (
    <Show when={ds.isDownloadActive() && !ds.isModalOpen()}>
      <button
        type="button"
        class="mini-download"
        title={t("miniDownload.clickToOpen")}
        data-testid="mini-download"
        onClick={() => ds.openModal(ds.currentCategory())}
      >
        <span class="mini-download-row">
          <Icon name="download" size={13} />
          <span class="mini-download-label">{t("miniDownload.downloading")}</span>
          <span class="mini-download-percent">{Math.round(ds.progress())}%</span>
        </span>
        <span class="md-bar mini">
          <span
            class="md-bar-fill animated"
            style={{
              "clip-path": `inset(0 ${100 - Math.min(100, Math.max(0, ds.progress()))}% 0 0 round 999px)`,
            }}
          />
        </span>
        <Show when={ds.speed()}>
          <span class="mini-download-meta">
            {ds.speed()}
            <Show when={ds.timeRemaining()}>
              {" · "}
              {t("miniDownload.timeLeft", { time: ds.timeRemaining() })}
            </Show>
          </span>
        </Show>
      </button>
    </Show>
  );
}

const nameOf = (id: string | null) => (id ? (getModelById(id)?.name ?? id) : "");

// A notice fades and slides in and out as Web Animations, and its exit ends when they finish.
// A CSS transition ended by its transitionend would not do: for a notice cleared before its
// entrance has drawn a frame (the download done as the prompt appears, or while the window
// draws none) the opacity goes from 0 to 0, no transition runs, none ends, and the notice
// would stay for good, unseen, over the top of the screen, taking its clicks.
function noticeIn(el: Element, done: () => void): void {
  const overlay = el as HTMLElement;
  if (typeof overlay.animate !== "function") return done();
  overlay.firstElementChild?.animate([{ transform: "translateY(-12px)" }, { transform: "none" }], {
    duration: 300,
    easing: "ease-out",
  });
  overlay.animate([{ opacity: 0 }, { opacity: 1 }], 200).finished.then(done, done);
}

function noticeOut(el: Element, done: () => void): void {
  const overlay = el as HTMLElement;
  if (typeof overlay.animate !== "function") return done();
  // From where an entrance still running has got to, not from fully shown.
  const timing = { duration: 200, easing: "ease-in", fill: "forwards" } as const;
  const card = overlay.firstElementChild;
  card?.animate(
    [{ transform: getComputedStyle(card).transform }, { transform: "translateY(-8px)" }],
    timing,
  );
  overlay
    .animate([{ opacity: getComputedStyle(overlay).opacity }, { opacity: 0 }], timing)
    .finished.then(done, done);
}

function Notice(props: { when: boolean; children: import("solid-js").JSX.Element }) {
  return (
    <Transition onEnter={noticeIn} onExit={noticeOut}>
      <Show when={props.when}>
        <div class="model-notice-overlay">{props.children}</div>
      </Show>
    </Transition>
  );
}

export function ModelNotices(props: {
  store?: DownloadStore;
  onOpenSettings?: (section?: string) => void;
}) {
  const ds = props.store ?? defaultDownloadStore;
  const auto = () => ds.modelAutoSwitchToast.value();
  const pending = () => ds.pendingCloudModelToast.value();
  const kind = () => (pending()?.model ? "transcription" : "transform");
  const pendingId = () => pending()?.model || pending()?.transformModel || null;
  const pendingName = () => nameOf(pendingId());
  // Only a download can make a held-back model usable here (the native side never applies a
  // Whisper id, for one): for any other id the prompt offers no download that could not help.
  const downloadable = () => isDownloadable(pendingId());
  return (
    <>
      <Notice when={auto() !== null}>
        <div class="model-notice violet" role="status" data-testid="model-auto-switch">
          <Icon name="cpu" size={18} class="model-notice-icon" />
          <div class="model-notice-body">
            <strong>{t("modelAutoSwitch.title")}</strong>
            <p>
              {t("modelAutoSwitch.body", {
                from: nameOf(auto()?.from ?? null),
                to: nameOf(auto()?.to ?? null),
              })}
            </p>
          </div>
          <button
            type="button"
            class="icon-button model-notice-close"
            aria-label={t("modelAutoSwitch.dismiss")}
            onClick={() => ds.modelAutoSwitchToast.dismiss()}
          >
            <Icon name="close" size={14} />
          </button>
        </div>
      </Notice>
      <Notice when={pending() !== null}>
        <div class="model-notice sky" role="status" data-testid="pending-cloud-model">
          <Icon name="refresh" size={18} class="model-notice-icon" />
          <div class="model-notice-body">
            <strong>{t("pendingCloudModel.title")}</strong>
            <p>
              {t(downloadable() ? "pendingCloudModel.body" : "pendingCloudModel.unavailable", {
                model: pendingName(),
              })}
            </p>
            <div class="model-notice-actions">
              <Show when={downloadable()}>
                <button
                  type="button"
                  class="btn btn-primary"
                  onClick={() =>
                    props.onOpenSettings?.(kind() === "transform" ? "transform-model" : undefined)
                  }
                >
                  {t("pendingCloudModel.download")}
                </button>
              </Show>
              <button
                type="button"
                class="btn"
                onClick={() => void ds.dismissPendingCloudModel(kind())}
              >
                {t("pendingCloudModel.keepCurrent")}
              </button>
            </div>
          </div>
          <button
            type="button"
            class="icon-button model-notice-close"
            aria-label={t("pendingCloudModel.dismiss")}
            onClick={() => ds.pendingCloudModelToast.dismiss()}
          >
            <Icon name="close" size={14} />
          </button>
        </div>
      </Notice>
    </>
  );
}
