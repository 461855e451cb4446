// The model dialog's state: one value says what the dialog shows and why (`Screen`); beside
// it the chosen model, its partial files, the list's filters and the completion look. What
// other stores own (the download's progress and texts, the system context) is read from them,
// not copied.
import { createMemo, createSignal, untrack, type Accessor } from "solid-js";
import type { Label } from "../i18n";
import type { CustomModelInfo } from "./customModels";
import type { DownloadStore } from "./downloadStore";
import type { DialogView } from "./modelDialog";
import { modelOnDisk, storeFor } from "./modelStore";
import type { SystemContext } from "../stores/systemContext";

/** What the dialog shows: a view, and for the Error view the text and what failed. */
export type Screen =
  | { view: Exclude<DialogView, "error"> }
  | { view: "error"; error: Label; kind: "download" | "delete" };

/** The completion look once a download reaches 100: the glow, then the fade. */
export type Finish = "glow" | "fade" | null;

/**
 * A value the download store owns that the dialog may show reset for a while (a download it
 * starts, one it stops): the dialog's own value holds until the store's next changes.
 */
function shownOf<T>(source: Accessor<T>): [Accessor<T>, (value: T) => void] {
  const [own, setOwn] = createSignal<{ value: T; seq: number } | null>(null);
  let seq = 0;
  const shown = createMemo<{ source: T; value: T; seq: number }>(
    (prev) => {
      const s = source();
      const o = own();
      if (o && o.seq !== prev.seq) return { source: s, value: o.value, seq: o.seq };
      if (!Object.is(s, prev.source)) return { source: s, value: s, seq: prev.seq };
      return prev;
    },
    { source: untrack(source), value: untrack(source), seq: 0 },
  );
  return [() => shown().value, (value: T) => setOwn({ value, seq: ++seq })];
}

export function createDialogState(ds: DownloadStore) {
  const category = () => ds.currentCategory();
  const active = () => storeFor(category());
  const [screen, setScreen] = createSignal<Screen>({ view: "selection" });
  const [chosen, setChosen] = createSignal<string>(untrack(() => active().state().selectedModel));
  const [partial, setPartial] = createSignal<number | null>(null);
  const [customPartial, setCustomPartial] = createSignal<number | null>(null);
  const [system, setSystem] = createSignal<SystemContext | null>(null);
  const [hideIncompatible, setHideIncompatible] = createSignal(true);
  const [easternOnly, setEasternOnly] = createSignal(false);
  const [customInfo, setCustomInfo] = createSignal<CustomModelInfo | null>(null);
  const [finish, setFinish] = createSignal<Finish>(null);
  const [progress, setProgress] = shownOf(ds.progress);
  const [speed, setSpeed] = shownOf(ds.speed);
  const [timeRemaining, setTimeRemaining] = shownOf(ds.timeRemaining);
  const [status, setStatus] = shownOf(ds.status);
  const resetDisplays = () => {
    setProgress(0);
    setSpeed("");
    setTimeRemaining("");
    setStatus("");
  };
  const view = () => screen().view;
  const setView = (v: Exclude<DialogView, "error">) => setScreen({ view: v });
  /** The Error view with a text of the download or of a deletion. */
  const fail = (error: Label, kind: "download" | "delete") =>
    setScreen({ view: "error", error, kind });
  const current = () => screen();
  /** The Error view's text cleared while it stays (a retry that has not answered yet). */
  const clearError = () => {
    const s = current();
    if (s.view === "error") setScreen({ ...s, error: "" });
  };
  return {
    ds,
    category,
    active,
    ...{ screen, view, setView, fail, clearError, chosen, setChosen },
    error: (): Label => {
      const s = current();
      return s.view === "error" ? s.error : "";
    },
    errorKind: (): "download" | "delete" => {
      const s = current();
      return s.view === "error" ? s.kind : "download";
    },
    ...{ partial, setPartial, customPartial, setCustomPartial },
    ...{ system, setSystem },
    gpu: () => system()?.gpuInfo ?? null,
    recommendation: () => system()?.recommendation ?? null,
    ortAvailable: () => system()?.ortAvailable ?? true,
    ...{ hideIncompatible, setHideIncompatible, easternOnly, setEasternOnly },
    ...{ customInfo, setCustomInfo, finish, setFinish },
    completing: () => finish() !== null,
    fadingOut: () => finish() === "fade",
    ...{ progress, setProgress, speed, setSpeed, timeRemaining, setTimeRemaining },
    ...{ status, setStatus, resetDisplays },
    downloaded: (id: string) => modelOnDisk(active().state(), id) === true,
    customDl: () => ds.customDownloadInfo(),
  };
}
export type DialogState = ReturnType<typeof createDialogState>;
