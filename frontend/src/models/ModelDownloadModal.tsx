// The model dialog: pick a speech or transform model, read about it, download it (with
// pause, resume and cancel), use it or delete it. It stays mounted while the window lives,
// so a download keeps its view while the dialog is closed.
import { For, Match, Show, Switch, createEffect, createMemo, createSignal, on, onCleanup, onMount, untrack } from "solid-js";
import { Icon } from "../components/Icon";
import { Modal } from "../components/Modal";
import { CloseEscTooltip } from "../components/ModalCloseButton";
import { Z_INDEX, focusables, isTopFocusLayer } from "../components/ModalStack";
import { label, showLabel, t, type Label } from "../i18n";
import { clipboard, listen } from "../lib/bridge";
import { mustInvoke } from "../services/ipc";
import { openExternalUrl } from "../services/openExternalUrl";
import { getSystemContext, type GpuInfo, type ModelRecommendation } from "../main/systemContext";
import {
  SIZE_BADGE_CLASSES,
  formatModelSize,
  getModelById,
  gpuTooltipFor,
  hubFileLink,
  hubModelLink,
  isModelCompatible,
  listSelectableModels,
  modelCatalog,
  type ModelCategory,
  type ModelEntry,
} from "./catalog";
import { customModelChanged, getCustomModelDirPath, getCustomModelInfo, importCustomModelFromUrl, type CustomModelInfo } from "./customModels";
import { downloadStore as defaultDownloadStore, type DownloadStore } from "./downloadStore";
import { modelOnDisk, storeFor } from "./modelStore";
import "../styles/models.css";

export type DialogView = "selection" | "ready" | "downloading" | "success" | "error" | "info" | "confirm-delete";

/** Delays of the completion look; tests may shorten them. */
export const completionTiming = { glowMs: 700, fadeMs: 1000, successMs: 400 };

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));
const hasCancelled = (err: unknown) => errorText(err).toLowerCase().includes("cancelled");

/** The check answers bytes, or (older native sides) only whether a partial file exists. */
function partialFrom(answer: unknown): number | null {
  if (typeof answer === "number" && answer > 0) return answer;
  if (answer === true) return 0;
  return null;
}

export function gpuTooltipText(text: string, category: ModelCategory): string | undefined {
  const tip = gpuTooltipFor(text, category);
  if (!tip) return undefined;
  return tip.key === "models.gpuRecTierHint" ? t(tip.key, { gpu: tip.gpu }) : t(tip.key);
}

export interface ModelDownloadModalProps {
  store?: DownloadStore;
  /** Opens the custom-model import dialog; `returnTo` reopens this dialog when it closes. */
  onOpenImport?: (returnTo: () => void) => void;
}

export function ModelDownloadModal(props: ModelDownloadModalProps) {
  const ds = props.store ?? defaultDownloadStore;
  const category = () => ds.currentCategory();
  const active = () => storeFor(category());

  const [view, setView] = createSignal<DialogView>("selection");
  const [chosen, setChosen] = createSignal<string>(untrack(() => active().state().selectedModel));
  const [error, setError] = createSignal<Label>("");
  const [errorKind, setErrorKind] = createSignal<"download" | "delete">("download");
  const [partial, setPartial] = createSignal<number | null>(null);
  const [customPartial, setCustomPartial] = createSignal<number | null>(null);
  const [gpu, setGpu] = createSignal<GpuInfo | null>(null);
  const [recommendation, setRecommendation] = createSignal<ModelRecommendation | null>(null);
  const [ortAvailable, setOrtAvailable] = createSignal(true);
  const [hideIncompatible, setHideIncompatible] = createSignal(true);
  const [easternOnly, setEasternOnly] = createSignal(false);
  const [customInfo, setCustomInfo] = createSignal<CustomModelInfo | null>(null);
  const [completing, setCompleting] = createSignal(false);
  const [fadingOut, setFadingOut] = createSignal(false);
  const [copied, setCopied] = createSignal(false);
  // The dialog's own displays: the store's values, reset locally on start and cancel.
  const [progress, setProgress] = createSignal(0);
  const [speed, setSpeed] = createSignal("");
  const [timeRemaining, setTimeRemaining] = createSignal("");
  const [status, setStatus] = createSignal("");
  createEffect(on(ds.progress, (v) => setProgress(v)));
  createEffect(on(ds.speed, (v) => setSpeed(v)));
  createEffect(on(ds.timeRemaining, (v) => setTimeRemaining(v)));
  createEffect(on(ds.status, (v) => setStatus(v)));

  let completionTimers: ReturnType<typeof setTimeout>[] = [];
  const completionRunning = () => completionTimers.length > 0;
  const clearCompletion = () => {
    for (const id of completionTimers) clearTimeout(id);
    completionTimers = [];
    setCompleting(false);
    setFadingOut(false);
  };
  let copyTimer: ReturnType<typeof setTimeout> | undefined;

  const resetDisplays = () => {
    setProgress(0);
    setSpeed("");
    setTimeRemaining("");
    setStatus("");
  };

  const downloaded = (id: string) => modelOnDisk(active().state(), id) === true;
  const customDl = () => ds.customDownloadInfo();

  // ------------------------------------------------------------ mount
  const offs: (() => void)[] = [];
  onMount(() => {
    void (async () => {
      try {
        const ctx = await getSystemContext();
        setGpu(ctx.gpuInfo);
        setRecommendation(ctx.recommendation);
        setOrtAvailable(ctx.ortAvailable);
        offs.push(
          await listen<string>("model-download-complete", (e) => {
            const id = String(e.payload ?? "");
            const entry = getModelById(id);
            if (entry && entry.category !== category()) return;
            const store = active();
            void store.selectModel(id);
            store.markModelDownloaded(id);
            setChosen(id);
          }),
        );
        offs.push(
          await listen<string | null>("model-download-error", (e) => {
            const msg = typeof e.payload === "string" ? e.payload : "";
            setError(msg || label("modelDownload.genericDownloadError"));
            setErrorKind("download");
            setView("error");
            resetDisplays();
          }),
        );
      } catch (err) {
        console.error("Failed to initialize model dialog:", err);
      }
    })();
  });
  onCleanup(() => {
    for (const off of offs.splice(0)) off();
    clearCompletion();
    clearTimeout(copyTimer);
  });

  // ------------------------------------------------------------ opening
  createEffect(
    on(ds.isModalOpen, (open, wasOpen) => {
      if (!open || wasOpen) return;
      untrack(() => {
        if (!ds.isCustomDownload()) {
          const p = progress();
          const s = status();
          if ((p >= 1 && p <= 99) || (s !== "" && s !== "Complete")) {
            setView("downloading");
          } else {
            setView("selection");
            setChosen(active().state().selectedModel);
            setError("");
          }
        }
        void active().refreshDownloadedModels();
      });
    }),
  );
  createEffect(() => {
    if (ds.isCustomDownload()) {
      setView("downloading");
      setChosen("custom");
    }
  });
  createEffect(
    on(customModelChanged, () => {
      if (!ds.isModalOpen()) return;
      getCustomModelInfo()
        .then((info) => setCustomInfo(info))
        .catch(() => setCustomInfo(null));
    }),
  );
  createEffect(
    on(ds.isModalOpen, (open) => {
      if (!open) return;
      getCustomModelInfo()
        .then((info) => setCustomInfo(info))
        .catch(() => setCustomInfo(null));
    }),
  );

  // ------------------------------------------------------------ progress watcher
  createEffect(
    on(progress, (p) => {
      if (p < 100 || untrack(view) !== "downloading" || completionRunning()) return;
      const id = untrack(chosen);
      const store = untrack(active);
      store.markModelDownloaded(id);
      void store.selectModel(id);
      completionTimers.push(
        setTimeout(() => {
          setCompleting(true);
          completionTimers.push(
            setTimeout(() => {
              setFadingOut(true);
              completionTimers.push(
                setTimeout(() => {
                  clearCompletion();
                  setView("success");
                }, completionTiming.successMs),
              );
            }, completionTiming.fadeMs),
          );
        }, completionTiming.glowMs),
      );
    }),
  );

  // ------------------------------------------------------------ list
  const entries = createMemo<ModelEntry[]>(() =>
    listSelectableModels(ortAvailable(), category()).map((m) => {
      if (m.id !== "custom") return m;
      const info = customInfo();
      return info
        ? { ...m, name: info.name, sizeBytes: info.sizeBytes, description: t("models.customImportedDesc"), gpuRecommendation: t("models.customBadge") }
        : { ...m, name: t("modelDownload.customModelsName"), description: t("models.customDesc") };
    }),
  );
  const vram = () => gpu()?.vramMb ?? null;
  const compatible = (m: ModelEntry) => isModelCompatible(m, vram(), ortAvailable());
  const shown = createMemo(() =>
    entries().filter(
      (m) =>
        (!hideIncompatible() || vram() === null || compatible(m)) &&
        (!easternOnly() || category() !== "transcription" || m.backend === "hosted" || m.supportsEasternLanguages === true),
    ),
  );
  const comingSoon = () => modelCatalog.filter((m) => m.category === category() && m.isComingSoon);
  const isRecommended = (m: ModelEntry) => m.isRecommended === true || recommendation()?.model_id === m.id;

  const chosenEntry = createMemo<ModelEntry | undefined>(() => {
    const id = chosen();
    if (id === "custom") return entries().find((m) => m.id === "custom") ?? getModelById("custom");
    return getModelById(id);
  });
  const chosenName = () => {
    if (chosen() === "custom") return customDl()?.name || chosenEntry()?.name || t("modelDownload.customModelsName");
    return chosenEntry()?.name ?? chosen();
  };
  const link = () => {
    if (chosen() === "custom") return hubFileLink(customDl()?.hfUrl, customDl()?.hfFilePath);
    return hubModelLink(chosenEntry());
  };
  const totalBytes = () => (chosen() === "custom" ? (customDl()?.totalBytes ?? 0) : (chosenEntry()?.sizeBytes ?? 0));

  // ------------------------------------------------------------ actions
  const close = () => ds.closeModal();

  async function choose(id: string): Promise<void> {
    const entry = getModelById(id);
    if (!entry || entry.isComingSoon) return;
    if (id === "custom") {
      const cat = category();
      props.onOpenImport?.(() => ds.openModal(cat));
      close();
      return;
    }
    setChosen(id);
    setPartial(null);
    if (downloaded(id)) {
      setView("info");
      return;
    }
    try {
      setPartial(partialFrom(await mustInvoke("check_partial_download", { modelType: id })));
    } catch (err) {
      console.warn("Failed to check partial download:", err);
      setPartial(null);
    }
    setView("ready");
  }

  async function checkCustomPartial(): Promise<void> {
    const name = customDl()?.modelDirName;
    if (!name) {
      setCustomPartial(null);
      return;
    }
    try {
      setCustomPartial(partialFrom(await mustInvoke("check_custom_model_partial_download", { modelDirName: name })));
    } catch (err) {
      console.warn("Failed to check custom partial download:", err);
      setCustomPartial(null);
    }
  }

  async function startDownload(): Promise<void> {
    const id = chosen();
    setView("downloading");
    setProgress(0);
    setError("");
    setStatus(partial() !== null ? t("modelDownload.resuming") : t("modelDownload.starting"));
    setSpeed("");
    setTimeRemaining("");
    try {
      await mustInvoke("download_whisper_model", { modelType: id });
    } catch (err) {
      console.error("Download error:", err);
      if (hasCancelled(err)) return;
      resetDisplays();
      setError(errorText(err).replace("Error: ", ""));
      setErrorKind("download");
      setView("error");
    }
  }

  async function resumeCustom(): Promise<void> {
    const info = customDl();
    if (!info?.hfUrl || !info.hfFilePath) return;
    setError("");
    try {
      await importCustomModelFromUrl(info.hfUrl, info.hfFilePath);
    } catch (err) {
      if (hasCancelled(err)) return;
      setError(errorText(err));
      setErrorKind("download");
      setView("error");
    }
  }

  async function cancelOrPause(): Promise<void> {
    try {
      await mustInvoke("cancel_model_download");
    } catch (err) {
      console.warn("Failed to cancel download:", err);
    }
    resetDisplays();
    clearCompletion();
    if (chosen() === "custom" || ds.isCustomDownload()) {
      await checkCustomPartial();
      setView("ready");
      return;
    }
    if (downloaded(chosen())) {
      setView("info");
      return;
    }
    try {
      setPartial(partialFrom(await mustInvoke("check_partial_download", { modelType: chosen() })));
    } catch (err) {
      console.warn("Failed to check partial download:", err);
      setPartial(null);
    }
    setView("ready");
  }

  async function tryAgain(): Promise<void> {
    setError("");
    setProgress(0);
    if (chosen() === "custom") await checkCustomPartial();
    else {
      try {
        setPartial(partialFrom(await mustInvoke("check_partial_download", { modelType: chosen() })));
      } catch {
        setPartial(null);
      }
    }
    setView("ready");
  }

  async function deletePartial(): Promise<void> {
    const custom = chosen() === "custom";
    try {
      if (custom) {
        await mustInvoke("delete_custom_model_partial_download", { modelDirName: customDl()?.modelDirName ?? "" });
        setCustomPartial(null);
      } else {
        await mustInvoke("delete_partial_download", { modelType: chosen() });
        setPartial(null);
      }
    } catch (err) {
      console.warn(custom ? "Failed to delete custom partial download:" : "Failed to delete partial:", err);
      setError(errorText(err));
      setErrorKind("delete");
      setView("error");
    }
  }

  async function useModel(): Promise<void> {
    try {
      await active().selectModel(chosen());
    } catch (err) {
      console.warn("Failed to update model settings:", err);
    }
    close();
  }

  async function deleteModel(): Promise<void> {
    const id = chosen();
    const store = active();
    const wasSelected = store.state().selectedModel === id;
    try {
      await mustInvoke("delete_model", { modelType: id });
      await store.refreshDownloadedModels();
      if (wasSelected) {
        // Only a model of the dialog's own category may take the deleted one's place.
        const map = store.state().downloadedModels;
        const candidates = Object.keys(map).filter(
          (m) => m !== id && map[m] && (getModelById(m)?.category ?? "transcription") === category(),
        );
        const rec = modelCatalog.find((m) => m.category === category() && m.isRecommended && candidates.includes(m.id));
        const next = rec?.id ?? candidates[0];
        if (next) {
          await store.selectModel(next);
          setChosen(next);
        }
      }
      setView("selection");
    } catch (err) {
      console.warn("Failed to delete model:", err);
      setError(errorText(err));
      setErrorKind("delete");
      setView("error");
    }
  }

  async function openDownloadFolder(): Promise<void> {
    try {
      const dir = customDl()?.modelDirName;
      const path = ds.isCustomDownload() && dir ? await getCustomModelDirPath(dir) : await mustInvoke<string>("get_models_dir");
      await mustInvoke("open_directory", { path });
    } catch (err) {
      console.warn("Failed to open download directory:", err);
    }
  }

  const copyLink = () => {
    const l = link();
    if (!l) return;
    void clipboard
      .writeText(l)
      .then(() => {
        setCopied(true);
        clearTimeout(copyTimer);
        copyTimer = setTimeout(() => setCopied(false), 2000);
      })
      .catch((err: unknown) => console.warn("Failed to copy link:", err));
  };

  // "Back" after a failed deletion: to the model's page when it is on disk, else to the
  // download view it came from (a partial download has no info page).
  const backFromDeleteError = () => {
    setError("");
    if (chosen() !== "custom" && downloaded(chosen())) setView("info");
    else setView("ready");
  };

  // ------------------------------------------------------------ rendering
  const title = () => {
    switch (view()) {
      case "error":
        return errorKind() === "delete" ? t("modelDownload.deleteFailed") : t("modelDownload.downloadFailed");
      case "success":
        return t("modelDownload.downloadComplete");
      case "downloading":
        return t("modelDownload.downloadingLabel");
      case "ready":
        return chosen() === "custom" ? t("modelDownload.downloadPaused") : t("modelDownload.readyToDownload");
      case "info":
        return t("modelDownload.modelInfo");
      case "confirm-delete":
        return t("modelDownload.deleteModel");
      default:
        return t("modelDownload.selectModel");
    }
  };
  const headerIcon = () => (view() === "error" ? "x-circle" : view() === "success" ? "check-circle" : "monitor");
  const resumeLabel = (bytes: number | null) =>
    bytes === null
      ? t("modelDownload.download")
      : bytes > 0
        ? `${t("modelDownload.resumeDownload")} (${(bytes / 1_000_000_000).toFixed(1)} GB)`
        : t("modelDownload.resumeDownload");

  const SizeBadge = (p: { entry: ModelEntry | undefined; bytes?: number }) => (
    <Show when={(p.bytes ?? p.entry?.sizeBytes ?? 0) > 0}>
      <span class={`md-badge ${SIZE_BADGE_CLASSES[p.entry?.sizeCategory ?? "medium"]}`}>
        {formatModelSize(p.bytes ?? p.entry?.sizeBytes ?? 0)}
      </span>
    </Show>
  );

  const NameButton = (p: { href: string | null; name: string }) => (
    <Show when={p.href} fallback={<h3 class="md-model-name">{p.name}</h3>}>
      {(href) => (
        <button type="button" class="md-model-name md-link" title={href()} onClick={() => void openExternalUrl(href())}>
          {p.name}
          <Icon name="external-link" size={13} />
        </button>
      )}
    </Show>
  );

  const PartialNotice = (p: { bytes: number | null }) => (
    <Show when={p.bytes !== null}>
      <div class="md-partial">
        <span>{p.bytes ? t("modelDownload.partialDownload", { size: formatModelSize(p.bytes) }) : t("modelDownload.resumeDownload")}</span>
        <button type="button" class="md-link md-danger-link" onClick={() => void deletePartial()}>
          {t("modelDownload.deletePartial")}
        </button>
      </div>
    </Show>
  );

  const Figures = (p: { entry: ModelEntry; vramTip?: boolean }) => (
    <div class="md-figures">
      <div class="md-figure">
        <span class="md-figure-label">{t("modelDownload.speed")}</span>
        <span>
          {p.entry.realtimeSpeed} {t("modelDownload.realtime")}
        </span>
      </div>
      <div class="md-figure" title={p.vramTip ? gpuTooltipText(p.entry.minVram, category()) : undefined}>
        <span class="md-figure-label">{t("modelDownload.minVram")}</span>
        <span>{p.entry.minVram}</span>
      </div>
      <div class="md-figure" title={gpuTooltipText(p.entry.gpuRecommendation, category())}>
        <span class="md-figure-label">{t("modelDownload.gpu")}</span>
        <span>{p.entry.gpuRecommendation}</span>
      </div>
      <div class="md-figure" title={p.entry.languagesFull}>
        <span class="md-figure-label">{t("modelDownload.languages")}</span>
        <span>{p.entry.languages ?? t("modelDownload.multi")}</span>
      </div>
    </div>
  );

  const InfoCard = (p: { entry: ModelEntry; info?: boolean }) => (
    <div class="md-card md-info-card">
      <div class="md-info-head">
        <NameButton href={link()} name={chosenName()} />
        <SizeBadge entry={p.entry} />
        <Show when={p.entry.isNew}>
          <span class="md-badge md-badge-new">{t("modelDownload.new")}</span>
        </Show>
      </div>
      <Show when={p.info}>
        <div class="md-status-line">
          <span class="md-ok">{t("modelDownload.downloaded")}</span>
          <Show when={active().state().selectedModel === p.entry.id}>
            <span class="md-active">{t("modelDownload.active")}</span>
          </Show>
        </div>
      </Show>
      <p class="md-description">
        {p.entry.description}
        <Show when={p.entry.hint}>
          {(hint) => (
            <span class="md-hint" title={hint()} aria-label={hint()}>
              ?
            </span>
          )}
        </Show>
      </p>
      <Figures entry={p.entry} vramTip={p.info} />
    </div>
  );

  const progressRight = () => {
    const p = progress();
    if (p >= 1 && p <= 99) return <span class="md-percent">{Math.round(p)}%</span>;
    return <span class="md-status-text">{status() || t("modelDownload.connecting")}</span>;
  };

  const Selection = () => (
    <div class="md-selection">
      <p class="md-tagline">{t("modelDownload.selectModelTagline")}</p>
      <Show when={vram() !== null || category() === "transcription"}>
        <div class="md-filters">
          <Show when={vram() !== null}>
            <label class="md-check">
              <input type="checkbox" checked={hideIncompatible()} onChange={(e) => setHideIncompatible(e.currentTarget.checked)} />
              {t("modelDownload.hideIncompatible")}
            </label>
          </Show>
          <Show when={category() === "transcription"}>
            <label class="md-check" title={t("modelDownload.easternLangFilterTooltip")}>
              <input type="checkbox" checked={easternOnly()} onChange={(e) => setEasternOnly(e.currentTarget.checked)} />
              {t("modelDownload.easternLangFilter")}
            </label>
          </Show>
        </div>
      </Show>
      <div class="md-list" data-testid="model-list">
        <Show when={easternOnly() && category() === "transcription" && shown().length === 0}>
          <p class="md-empty">{t("modelDownload.noEasternModels")}</p>
        </Show>
        <For each={shown()}>
          {(m) => {
            const onDisk = () => downloaded(m.id);
            const isActive = () => onDisk() && active().state().selectedModel === m.id;
            return (
              <button
                type="button"
                class="md-card md-model-card"
                classList={{ dimmed: !compatible(m), current: isActive() }}
                data-model={m.id}
                onClick={() => void choose(m.id)}
              >
                <div class="md-card-main">
                  <div class="md-badges">
                    <Show when={isRecommended(m)}>
                      <span class="md-badge md-badge-rec">{t("modelDownload.recommended")}</span>
                    </Show>
                    <Show when={m.isAlpha}>
                      <span class="md-badge md-badge-alpha">{t("modelDownload.alpha")}</span>
                    </Show>
                  </div>
                  <span class="md-card-name">{m.name}</span>
                  <span class="md-card-desc">{m.description}</span>
                  <Show when={m.languages}>
                    <span class="md-badge md-badge-lang" title={m.languagesFull}>
                      {m.languages}
                    </span>
                  </Show>
                </div>
                <div class="md-card-side">
                  <span class="md-gpu" title={gpuTooltipText(m.gpuRecommendation, category())}>
                    {m.gpuRecommendation}
                  </span>
                  <span class="md-card-status" classList={{ active: isActive(), ok: onDisk() && !isActive() }}>
                    <Icon name={isActive() ? "check-circle" : onDisk() ? "check" : "download"} size={14} />
                    {isActive() ? t("modelDownload.statusActive") : onDisk() ? t("modelDownload.statusDownloaded") : t("modelDownload.statusDownload")}
                  </span>
                </div>
              </button>
            );
          }}
        </For>
        <Show when={comingSoon().length > 0}>
          <div class="md-divider" />
          <For each={comingSoon()}>
            {(m) => (
              <div class="md-card md-model-card md-coming-soon" data-model={m.id} aria-disabled="true">
                <div class="md-card-main">
                  <div class="md-badges">
                    <span class="md-badge md-badge-soon">{t("modelDownload.comingSoon")}</span>
                  </div>
                  <span class="md-card-name">{m.name}</span>
                  <span class="md-card-desc">{m.description}</span>
                </div>
                <div class="md-card-side">
                  <Icon name="lock" size={16} />
                </div>
              </div>
            )}
          </For>
        </Show>
      </div>
      <Show when={gpu()?.displayString}>
        {(g) => <p class="md-footer-note">{t("modelDownload.recommendingFor", { gpu: g() })}</p>}
      </Show>
    </div>
  );

  const Ready = () => (
    <Show
      when={chosen() !== "custom"}
      fallback={
        <div class="md-ready">
          <div class="md-card md-info-card">
            <div class="md-info-head">
              <NameButton href={link()} name={customDl()?.name || t("modelDownload.customModelsName")} />
              <Show when={(customDl()?.totalBytes ?? 0) > 0}>
                <span class={`md-badge ${SIZE_BADGE_CLASSES.medium}`}>{formatModelSize(customDl()?.totalBytes ?? 0)}</span>
              </Show>
            </div>
            <p class="md-description">{t("modelDownload.pausedCustomText")}</p>
          </div>
          <PartialNotice bytes={customPartial()} />
          <div class="md-actions">
            <button type="button" class="btn md-third" onClick={close}>
              {t("modelDownload.close")}
            </button>
            <button type="button" class="btn btn-primary md-two-thirds" data-testid="md-download" onClick={() => void resumeCustom()}>
              {resumeLabel(customPartial())}
            </button>
          </div>
        </div>
      }
    >
      <Show when={chosenEntry()}>
        {(entry) => (
          <div class="md-ready">
            <InfoCard entry={entry()} />
            <PartialNotice bytes={partial()} />
            <div class="md-actions">
              <button type="button" class="btn md-third" onClick={() => setView("selection")}>
                {t("modelDownload.back")}
              </button>
              <button type="button" class="btn btn-primary md-two-thirds" data-testid="md-download" onClick={() => void startDownload()}>
                {resumeLabel(partial())}
              </button>
            </div>
          </div>
        )}
      </Show>
    </Show>
  );

  const Downloading = () => {
    const doneMb = () => Math.round(((progress() / 100) * totalBytes()) / 1_000_000);
    const totalMb = () => Math.round(totalBytes() / 1_000_000);
    return (
      <div class="md-downloading">
        <div class="md-progress-head">
          <button type="button" class="md-link md-folder" onClick={() => void openDownloadFolder()}>
            <Icon name="folder" size={14} />
            {t("modelDownload.openDownloadDir")}
          </button>
          {progressRight()}
        </div>
        <div class="md-bar" classList={{ completing: completing(), fading: fadingOut() }} data-testid="md-bar">
          <div class="md-bar-fill" classList={{ animated: !completing() }} style={{ "clip-path": `inset(0 ${100 - Math.min(100, Math.max(0, progress()))}% 0 0 round 999px)` }} />
        </div>
        <div class="md-progress-foot">
          <span class="md-progress-left">
            <Show
              when={totalBytes() > 0 && progress() >= 1}
              fallback={
                <Show when={progress() < 100 && speed()}>
                  <Icon name="speed" size={13} /> {speed()}
                </Show>
              }
            >
              {doneMb()} / {totalMb()} MB
              <Show when={progress() < 100 && speed()}>
                {" · "}
                {speed()}
              </Show>
            </Show>
          </span>
          <Show when={progress() < 100 && timeRemaining()}>
            <span class="md-eta">
              <Icon name="timer" size={13} /> {t("modelDownload.eta", { time: timeRemaining() })}
            </span>
          </Show>
        </div>
        <div class="md-actions">
          <button type="button" class="btn md-full" data-testid="md-cancel" onClick={() => void cancelOrPause()}>
            {progress() >= 1 ? t("modelDownload.pause") : t("modelDownload.cancel")}
          </button>
        </div>
      </div>
    );
  };

  // A view change re-draws the controls: the card or button that had the focus can be gone,
  // leaving it on nothing. The dialog's first control takes it then, as on opening.
  let dialogRoot: HTMLDivElement | undefined;
  createEffect(
    on(
      view,
      () =>
        requestAnimationFrame(() => {
          const dialog = dialogRoot?.closest<HTMLElement>('[role="dialog"]');
          if (!dialog?.isConnected || !isTopFocusLayer(dialog)) return;
          const active = document.activeElement;
          if (active instanceof HTMLElement && active !== dialog && dialog.contains(active)) return;
          focusables(dialog)[0]?.focus({ preventScroll: true });
        }),
      { defer: true },
    ),
  );

  return (
    <Modal isOpen={ds.isModalOpen()} onClose={close} hideCloseButton zIndex={Z_INDEX.NORMAL} ariaLabelledBy="md-title" maxWidth="max-w-model">
      <div ref={dialogRoot} class="md-dialog" data-testid="model-download-modal" data-view={view()} data-category={category()}>
        <div class="md-header">
          <span class={`md-header-icon ${view()}`}>
            <Icon name={headerIcon()} size={18} />
          </span>
          <h2 class="md-title" id="md-title">
            {title()}
            <Show when={view() === "downloading"}>
              {" "}
              <Show when={link()} fallback={<span class="md-title-name">{chosenName()}</span>}>
                {(l) => (
                  <button type="button" class="md-title-name md-link" title={`${l()}\n${t("modelDownload.clickToCopy")}`} onClick={copyLink}>
                    {copied() ? t("modelDownload.copied") : chosenName()}
                  </button>
                )}
              </Show>
            </Show>
          </h2>
          <Show when={view() === "downloading"}>
            <button type="button" class="btn md-minimize" onClick={close}>
              {t("modelDownload.minimize")}
            </button>
          </Show>
          <Show when={view() !== "downloading"}>
            <button
              type="button"
              class="modal-close-button md-close"
              aria-label={t("common.closeEsc")}
              onClick={() => (view() === "confirm-delete" ? setView("info") : close())}
            >
              <Icon name="close" size={20} />
              <CloseEscTooltip />
            </button>
          </Show>
        </div>
        <Switch>
          <Match when={view() === "selection"}>
            <Selection />
          </Match>
          <Match when={view() === "ready"}>
            <Ready />
          </Match>
          <Match when={view() === "downloading"}>
            <Downloading />
          </Match>
          <Match when={view() === "success"}>
            <div class="md-success">
              <Icon name="check-circle" size={40} />
              <p>{t("modelDownload.modelReady")}</p>
              <button type="button" class="btn btn-primary md-full" onClick={close}>
                {t("modelDownload.done")}
              </button>
            </div>
          </Match>
          <Match when={view() === "error"}>
            <div class="md-error">
              <Show when={error()}>
                <p class="md-error-text" data-testid="md-error">
                  {showLabel(error())}
                </p>
              </Show>
              <Show
                when={errorKind() === "delete"}
                fallback={
                  <button type="button" class="btn btn-primary md-full" onClick={() => void tryAgain()}>
                    {t("modelDownload.tryAgain")}
                  </button>
                }
              >
                <button type="button" class="btn md-full" onClick={backFromDeleteError}>
                  {t("modelDownload.back")}
                </button>
              </Show>
            </div>
          </Match>
          <Match when={view() === "info" && chosenEntry()}>
            {(() => {
              const entry = () => chosenEntry()!;
              const isSelected = () => active().state().selectedModel === chosen();
              return (
                <div class="md-info">
                  <InfoCard entry={entry()} info />
                  <div class="md-actions">
                    <button type="button" class="btn md-third" onClick={() => setView("selection")}>
                      {t("modelDownload.back")}
                    </button>
                    <Show
                      when={!isSelected()}
                      fallback={
                        <button type="button" class="btn md-two-thirds" onClick={close}>
                          {t("modelDownload.close")}
                        </button>
                      }
                    >
                      <button type="button" class="btn btn-primary md-two-thirds" data-testid="md-use" onClick={() => void useModel()}>
                        {t("modelDownload.useModel")}
                      </button>
                    </Show>
                  </div>
                  <button type="button" class="btn btn-danger md-full md-delete" onClick={() => setView("confirm-delete")}>
                    {t("modelDownload.deleteModel")}
                  </button>
                </div>
              );
            })()}
          </Match>
          <Match when={view() === "confirm-delete"}>
            <div class="md-confirm">
              <p>
                <strong>{chosenName()}</strong> ({formatModelSize(chosenEntry()?.sizeBytes ?? 0)})
              </p>
              <div class="md-actions">
                <button type="button" class="btn md-half" onClick={() => setView("info")}>
                  {t("modelDownload.cancel")}
                </button>
                <button type="button" class="btn btn-danger md-half" data-testid="md-confirm-delete" onClick={() => void deleteModel()}>
                  {t("modelDownload.deleteButton")}
                </button>
              </div>
            </div>
          </Match>
        </Switch>
      </div>
    </Modal>
  );
}
