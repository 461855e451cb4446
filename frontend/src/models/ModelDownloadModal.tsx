// The model dialog: pick a speech or transform model, read about it, download it (with
// pause, resume and cancel), use it or delete it. It stays mounted while the window lives,
// so a download keeps its view while the dialog is closed.
import {
  Match,
  Show,
  Switch,
  createEffect,
  createMemo,
  createSignal,
  on,
  onCleanup,
  onMount,
  untrack,
} from "solid-js";
import { Icon } from "../components/Icon";
import { Modal } from "../components/Modal";
import { CloseEscTooltip } from "../components/ModalCloseButton";
import { Z_INDEX, focusables, isTopFocusLayer } from "../components/ModalStack";
import { label, t, type Label } from "../i18n";
import { clipboard, listen } from "../lib/bridge";
import { mustInvoke } from "../services/ipc";
import { getSystemContext, type GpuInfo, type ModelRecommendation } from "../main/systemContext";
import {
  getModelById,
  hubFileLink,
  hubModelLink,
  isModelCompatible,
  listSelectableModels,
  modelCatalog,
  type ModelEntry,
} from "./catalog";
import {
  customModelChanged,
  getCustomModelDirPath,
  getCustomModelInfo,
  importCustomModelFromUrl,
  type CustomModelInfo,
} from "./customModels";
import { downloadStore as defaultDownloadStore, type DownloadStore } from "./downloadStore";
import { modelOnDisk, storeFor } from "./modelStore";
import { ConfirmDeleteView, ErrorView, InfoView, SuccessView } from "./ModelOutcomeViews";
import { DownloadingView, ReadyView } from "./ModelDownloadViews";
import { SelectionView } from "./ModelSelectionView";
import type { DialogView, ModelDialog } from "./modelDialog";
import "../styles/models.css";

export type { DialogView } from "./modelDialog";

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
        ? {
            ...m,
            name: info.name,
            sizeBytes: info.sizeBytes,
            description: t("models.customImportedDesc"),
            gpuRecommendation: t("models.customBadge"),
          }
        : { ...m, name: t("modelDownload.customModelsName"), description: t("models.customDesc") };
    }),
  );
  const vram = () => gpu()?.vramMb ?? null;
  const compatible = (m: ModelEntry) => isModelCompatible(m, vram(), ortAvailable());
  const shown = createMemo(() =>
    entries().filter(
      (m) =>
        (!hideIncompatible() || vram() === null || compatible(m)) &&
        (!easternOnly() ||
          category() !== "transcription" ||
          m.backend === "hosted" ||
          m.supportsEasternLanguages === true),
    ),
  );
  const comingSoon = () => modelCatalog.filter((m) => m.category === category() && m.isComingSoon);
  const isRecommended = (m: ModelEntry) =>
    m.isRecommended === true || recommendation()?.model_id === m.id;

  const chosenEntry = createMemo<ModelEntry | undefined>(() => {
    const id = chosen();
    if (id === "custom") return entries().find((m) => m.id === "custom") ?? getModelById("custom");
    return getModelById(id);
  });
  const chosenName = () => {
    if (chosen() === "custom")
      return customDl()?.name || chosenEntry()?.name || t("modelDownload.customModelsName");
    return chosenEntry()?.name ?? chosen();
  };
  const link = () => {
    if (chosen() === "custom") return hubFileLink(customDl()?.hfUrl, customDl()?.hfFilePath);
    return hubModelLink(chosenEntry());
  };
  const totalBytes = () =>
    chosen() === "custom" ? (customDl()?.totalBytes ?? 0) : (chosenEntry()?.sizeBytes ?? 0);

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
      setCustomPartial(
        partialFrom(
          await mustInvoke("check_custom_model_partial_download", { modelDirName: name }),
        ),
      );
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
        setPartial(
          partialFrom(await mustInvoke("check_partial_download", { modelType: chosen() })),
        );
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
        await mustInvoke("delete_custom_model_partial_download", {
          modelDirName: customDl()?.modelDirName ?? "",
        });
        setCustomPartial(null);
      } else {
        await mustInvoke("delete_partial_download", { modelType: chosen() });
        setPartial(null);
      }
    } catch (err) {
      console.warn(
        custom ? "Failed to delete custom partial download:" : "Failed to delete partial:",
        err,
      );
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
          (m) =>
            m !== id && map[m] && (getModelById(m)?.category ?? "transcription") === category(),
        );
        const rec = modelCatalog.find(
          (m) => m.category === category() && m.isRecommended && candidates.includes(m.id),
        );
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
      const path =
        ds.isCustomDownload() && dir
          ? await getCustomModelDirPath(dir)
          : await mustInvoke<string>("get_models_dir");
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
        return errorKind() === "delete"
          ? t("modelDownload.deleteFailed")
          : t("modelDownload.downloadFailed");
      case "success":
        return t("modelDownload.downloadComplete");
      case "downloading":
        return t("modelDownload.downloadingLabel");
      case "ready":
        return chosen() === "custom"
          ? t("modelDownload.downloadPaused")
          : t("modelDownload.readyToDownload");
      case "info":
        return t("modelDownload.modelInfo");
      case "confirm-delete":
        return t("modelDownload.deleteModel");
      default:
        return t("modelDownload.selectModel");
    }
  };
  const headerIcon = () =>
    view() === "error" ? "x-circle" : view() === "success" ? "check-circle" : "monitor";

  // What the views read and do; each view is drawn from this one record.
  const dialog: ModelDialog = {
    category,
    active,
    setView,
    chosen,
    chosenEntry,
    chosenName,
    link,
    customDl,
    partial,
    customPartial,
    error,
    errorKind,
    gpu,
    vram,
    hideIncompatible,
    setHideIncompatible,
    easternOnly,
    setEasternOnly,
    shown,
    comingSoon,
    downloaded,
    compatible,
    isRecommended,
    progress,
    speed,
    timeRemaining,
    status,
    totalBytes,
    completing,
    fadingOut,
    close,
    choose,
    startDownload,
    resumeCustom,
    cancelOrPause,
    tryAgain,
    deletePartial,
    useModel,
    deleteModel,
    openDownloadFolder,
    backFromDeleteError,
  };

  // A view change re-draws the controls: the card or button that had the focus can be gone,
  // leaving it on nothing. The control the new view is for takes it then (its primary
  // button, or in the list the card of the model in use), else the dialog's first control.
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
          const primary = dialog.querySelector<HTMLElement>("[data-autofocus]");
          (primary && focusables(dialog).includes(primary)
            ? primary
            : focusables(dialog)[0]
          )?.focus({ preventScroll: true });
        }),
      { defer: true },
    ),
  );

  return (
    <Modal
      isOpen={ds.isModalOpen()}
      onClose={close}
      hideCloseButton
      zIndex={Z_INDEX.NORMAL}
      ariaLabelledBy="md-title"
      maxWidth="max-w-model"
    >
      <div
        ref={dialogRoot}
        class="md-dialog"
        data-testid="model-download-modal"
        data-view={view()}
        data-category={category()}
      >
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
                  <button
                    type="button"
                    class="md-title-name md-link"
                    title={`${l()}\n${t("modelDownload.clickToCopy")}`}
                    onClick={copyLink}
                  >
                    {copied() ? t("modelDownload.copied") : chosenName()}
                  </button>
                )}
              </Show>
            </Show>
          </h2>
          <Show when={view() === "downloading"}>
            <button type="button" class="btn md-minimize" data-autofocus onClick={close}>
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
            <SelectionView d={dialog} />
          </Match>
          <Match when={view() === "ready"}>
            <ReadyView d={dialog} />
          </Match>
          <Match when={view() === "downloading"}>
            <DownloadingView d={dialog} />
          </Match>
          <Match when={view() === "success"}>
            <SuccessView d={dialog} />
          </Match>
          <Match when={view() === "error"}>
            <ErrorView d={dialog} />
          </Match>
          <Match when={view() === "info" && chosenEntry()}>
            <InfoView d={dialog} />
          </Match>
          <Match when={view() === "confirm-delete"}>
            <ConfirmDeleteView d={dialog} />
          </Match>
        </Switch>
      </div>
    </Modal>
  );
}
