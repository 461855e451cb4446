// The model dialog's state machine over its state (modelDialogState.ts): how the views follow
// each other, the native events and the download store that move them, and every action of
// the views. The dialog (ModelDownloadModal.tsx) stays mounted while the window lives, so a
// download keeps its view while the dialog is closed.
import { createEffect, on, onCleanup, onMount, untrack } from "solid-js";
import { label, t } from "../i18n";
import { listen } from "../services/bridge";
import { getSystemContext } from "../stores/systemContext";
import { getModelById } from "./catalog";
import { customModelChanged, getCustomModelInfo, importCustomModelFromUrl } from "./customModels";
import type { DownloadStore } from "./downloadStore";
import {
  cancelModelDownload,
  checkCustomPartialDownload,
  checkPartialDownload,
  downloadModel,
  errorText,
  isCancelledDownload,
} from "../services/modelCommands";
import { createDialogList } from "./modelDialogList";
import {
  backFromDeleteError,
  deleteModel,
  deletePartial,
  openDownloadFolder,
} from "./modelDialogDelete";
import type { DialogView, ModelDialog } from "./modelDialog";
import { createDialogState, type DialogState } from "./modelDialogState";

/** Delays of the completion look; tests may shorten them. */
export const completionTiming = { glowMs: 700, fadeMs: 1000, successMs: 400 };

/** The system context, and the native download events that change the dialog. */
function watchNative(st: DialogState): void {
  const offs: (() => void)[] = [];
  onMount(() => {
    void (async () => {
      try {
        const ctx = await getSystemContext();
        st.setSystem(ctx);
        offs.push(
          await listen<string>("model-download-complete", (e) => {
            const id = String(e.payload ?? "");
            const entry = getModelById(id);
            if (entry && entry.category !== st.category()) return;
            const store = st.active();
            void store.selectModel(id);
            store.markModelDownloaded(id);
            st.setChosen(id);
          }),
        );
        offs.push(
          await listen<string | null>("model-download-error", (e) => {
            const msg = typeof e.payload === "string" ? e.payload : "";
            st.fail(msg || label("modelDownload.genericDownloadError"), "download");
            st.resetDisplays();
          }),
        );
      } catch (err) {
        console.error("Failed to initialize model dialog:", err);
      }
    })();
  });
  onCleanup(() => {
    for (const off of offs.splice(0)) off();
  });
}

/** Opening the dialog: back to a running download, else to the list. */
function watchOpening(st: DialogState): void {
  const ds = st.ds;
  createEffect(
    on(ds.isModalOpen, (open, wasOpen) => {
      if (!open || wasOpen) return;
      untrack(() => {
        if (!ds.isCustomDownload()) {
          const p = st.progress();
          const s = st.status();
          if ((p >= 1 && p <= 99) || (s !== "" && s !== "Complete")) {
            st.setView("downloading");
          } else {
            st.setView("selection");
            st.setChosen(st.active().state().selectedModel);
          }
        }
        void st.active().refreshDownloadedModels();
      });
    }),
  );
  createEffect(() => {
    if (ds.isCustomDownload()) {
      st.setView("downloading");
      st.setChosen("custom");
    }
  });
  const readCustomInfo = () =>
    getCustomModelInfo()
      .then((info) => st.setCustomInfo(info))
      .catch(() => st.setCustomInfo(null));
  createEffect(on(customModelChanged, () => ds.isModalOpen() && void readCustomInfo()));
  createEffect(on(ds.isModalOpen, (open) => open && void readCustomInfo()));
}

/** The completion look once the progress reaches 100: glow, fade, then the Success view. */
function watchCompletion(st: DialogState): () => void {
  let timers: ReturnType<typeof setTimeout>[] = [];
  const clear = () => {
    for (const id of timers) clearTimeout(id);
    timers = [];
    st.setFinish(null);
  };
  const after = (ms: number, fn: () => void) => timers.push(setTimeout(fn, ms));
  createEffect(
    on(st.progress, (p) => {
      if (p < 100 || untrack(st.view) !== "downloading" || timers.length > 0) return;
      const id = untrack(st.chosen);
      const store = untrack(st.active);
      store.markModelDownloaded(id);
      void store.selectModel(id);
      after(completionTiming.glowMs, () => {
        st.setFinish("glow");
        after(completionTiming.fadeMs, () => {
          st.setFinish("fade");
          after(completionTiming.successMs, () => {
            clear();
            st.setView("success");
          });
        });
      });
    }),
  );
  onCleanup(clear);
  return clear;
}

/** The partial file of a catalogue model; `warn` logs a failed check. */
async function checkPartial(st: DialogState, id: string, warn: boolean): Promise<void> {
  try {
    st.setPartial(await checkPartialDownload(id));
  } catch (err) {
    if (warn) console.warn("Failed to check partial download:", err);
    st.setPartial(null);
  }
}

/** The partial download of the custom model in the download state. */
async function checkCustomPartial(st: DialogState): Promise<void> {
  const name = st.customDl()?.modelDirName;
  if (!name) {
    st.setCustomPartial(null);
    return;
  }
  try {
    st.setCustomPartial(await checkCustomPartialDownload(name));
  } catch (err) {
    console.warn("Failed to check custom partial download:", err);
    st.setCustomPartial(null);
  }
}

async function startDownload(st: DialogState): Promise<void> {
  const id = st.chosen();
  st.setView("downloading");
  st.setProgress(0);
  st.setStatus(st.partial() !== null ? t("modelDownload.resuming") : t("modelDownload.starting"));
  st.setSpeed("");
  st.setTimeRemaining("");
  try {
    await downloadModel(id);
  } catch (err) {
    console.error("Download error:", err);
    if (isCancelledDownload(err)) return;
    st.resetDisplays();
    st.fail(errorText(err).replace("Error: ", ""), "download");
  }
}

async function resumeCustom(st: DialogState): Promise<void> {
  const info = st.customDl();
  if (!info?.hfUrl || !info.hfFilePath) return;
  st.clearError();
  try {
    await importCustomModelFromUrl(info.hfUrl, info.hfFilePath);
  } catch (err) {
    if (isCancelledDownload(err)) return;
    st.fail(errorText(err), "download");
  }
}

async function cancelOrPause(st: DialogState, clearCompletion: () => void): Promise<void> {
  try {
    await cancelModelDownload();
  } catch (err) {
    console.warn("Failed to cancel download:", err);
  }
  st.resetDisplays();
  clearCompletion();
  if (st.chosen() === "custom" || st.ds.isCustomDownload()) {
    await checkCustomPartial(st);
    st.setView("ready");
    return;
  }
  if (st.downloaded(st.chosen())) {
    st.setView("info");
    return;
  }
  await checkPartial(st, st.chosen(), true);
  st.setView("ready");
}

export function createModelDialogStore(
  ds: DownloadStore,
  onOpenImport?: (returnTo: () => void) => void,
): ModelDialog & { view: () => DialogView } {
  const st = createDialogState(ds);
  const list = createDialogList(st);
  watchNative(st);
  watchOpening(st);
  const clearCompletion = watchCompletion(st);
  const close = () => ds.closeModal();

  async function choose(id: string): Promise<void> {
    const entry = getModelById(id);
    if (!entry || entry.isComingSoon) return;
    if (id === "custom") {
      const cat = st.category();
      onOpenImport?.(() => ds.openModal(cat));
      close();
      return;
    }
    st.setChosen(id);
    st.setPartial(null);
    if (st.downloaded(id)) {
      st.setView("info");
      return;
    }
    await checkPartial(st, id, true);
    st.setView("ready");
  }

  async function tryAgain(): Promise<void> {
    st.clearError();
    st.setProgress(0);
    if (st.chosen() === "custom") await checkCustomPartial(st);
    else await checkPartial(st, st.chosen(), false);
    st.setView("ready");
  }

  async function useModel(): Promise<void> {
    try {
      await st.active().selectModel(st.chosen());
    } catch (err) {
      console.warn("Failed to update model settings:", err);
    }
    close();
  }

  return {
    ...st,
    ...list,
    vram: () => st.gpu()?.vramMb ?? null,
    setView: st.setView,
    close,
    choose,
    startDownload: () => startDownload(st),
    resumeCustom: () => resumeCustom(st),
    cancelOrPause: () => cancelOrPause(st, clearCompletion),
    tryAgain,
    deletePartial: () => deletePartial(st),
    useModel,
    deleteModel: () => deleteModel(st),
    openDownloadFolder: () => openDownloadFolder(st),
    backFromDeleteError: () => backFromDeleteError(st),
  };
}
