// The custom-model import dialog's state machine: the way in (a local .onnx file, dropped or
// picked, or one file of a hub repository), the steps back, the busy phases and the import.
import { createEffect, createSignal, on, onCleanup } from "solid-js";
import { detectWsl } from "../hotkeys/platform";
import { label, t, type Label } from "../i18n";
import { dialog, listen } from "../services/bridge";
import { isInShell } from "../services/ipc";
import { getSettings } from "../services/settingsCommands";
import {
  customModelErrorKey,
  fileNameOf,
  importCustomModelFromFile,
  importCustomModelFromUrl,
  isRepoForm,
  listHfOnnxFiles,
  stripOnnx,
  type CustomModelInfo,
  type HfOnnxFile,
} from "./customModels";
import { createModelList } from "./CustomModels";
import { downloadStore } from "./downloadStore";
import { isCancelledDownload } from "../services/modelCommands";
import { modelStore } from "./modelStore";

export type ImportPhase = "idle" | "listing" | "validating" | "downloading";
export type ImportMode = "choose" | "local" | "hf";

export interface CustomImportOptions {
  isOpen: () => boolean;
  /** Closes and runs the opener's return action. */
  onClose: () => void;
  /** Closes after a finished import, without the return action. */
  onImported: (info: CustomModelInfo) => void;
}

/** The dialog's signals, and the two ways back to an empty form. */
function createImportState() {
  const [tab, setTab] = createSignal<"transcribe" | "transform">("transcribe");
  const [mode, setMode] = createSignal<ImportMode>("choose");
  const [phase, setPhase] = createSignal<ImportPhase>("idle");
  const [error, setError] = createSignal<Label | null>(null);
  const [file, setFile] = createSignal<string | null>(null);
  const [companion, setCompanion] = createSignal<string | null>(null);
  const [name, setName] = createSignal("");
  const [repo, setRepo] = createSignal("");
  const [prefilled, setPrefilled] = createSignal(false);
  const [dragOver, setDragOver] = createSignal(false);
  const [candidates, setCandidates] = createSignal<HfOnnxFile[]>([]);
  const [importAnother, setImportAnother] = createSignal(false);
  const [compatOpen, setCompatOpen] = createSignal(true);
  const [wsl, setWsl] = createSignal(false);
  void detectWsl()
    .then(setWsl)
    .catch(() => setWsl(false));

  /** The way in is chosen again: the form is emptied. */
  const clearForm = () => {
    setMode("choose");
    setFile(null);
    setCompanion(null);
    setName("");
    setRepo("");
    setCandidates([]);
    setPrefilled(false);
    setError(null);
  };
  const reset = () => {
    setPhase("idle");
    clearForm();
    setImportAnother(false);
  };
  return {
    tab,
    setTab,
    mode,
    setMode,
    phase,
    setPhase,
    error,
    setError,
    file,
    setFile,
    companion,
    setCompanion,
    name,
    setName,
    repo,
    setRepo,
    prefilled,
    setPrefilled,
    dragOver,
    setDragOver,
    candidates,
    setCandidates,
    importAnother,
    setImportAnother,
    compatOpen,
    setCompatOpen,
    wsl,
    busy: () => phase() !== "idle",
    clearForm,
    reset,
  };
}
type ImportState = ReturnType<typeof createImportState>;

/** Takes a dropped or picked path: a model file, or the `.onnx.data` companion. */
function acceptPath(s: ImportState, path: string): void {
  if (s.busy()) return;
  if (/\.onnx\.data$/i.test(path)) {
    s.setCompanion(path);
    return;
  }
  const dot = path.lastIndexOf(".");
  const ext = dot >= 0 ? path.slice(dot + 1).toLowerCase() : "";
  if (ext !== "onnx") {
    s.setError(label("customModel.errors.UnsupportedFormat"));
    return;
  }
  s.setError(null);
  s.setFile(path);
  if (s.name() === "") s.setName(stripOnnx(fileNameOf(path)));
}

/** Drag and drop of files as the shell reports it (paths, not browser File objects). */
function watchDragDrop(s: ImportState, isOpen: () => boolean): void {
  let offDrag: (() => void) | null = null;
  createEffect(() => {
    const wanted = isOpen() && s.tab() === "transcribe" && !s.wsl() && isInShell();
    if (!wanted) {
      offDrag?.();
      offDrag = null;
      return;
    }
    if (offDrag) return;
    void listen<{ type: string; paths?: string[] }>("shell://drag-drop", (e) => {
      const p = e.payload;
      if (p?.type === "over") s.setDragOver(true);
      else s.setDragOver(false);
      if (p?.type === "drop") for (const path of p.paths ?? []) acceptPath(s, path);
    }).then((off) => {
      if (offDrag === null && isOpen()) offDrag = off;
      else off();
    });
  });
  onCleanup(() => offDrag?.());
}

/** The file dialog for one extension; the chosen path, or null. */
async function pickPath(filterName: string, extension: string): Promise<string | null> {
  try {
    const chosen = await dialog.open({
      multiple: false,
      filters: [{ name: filterName, extensions: [extension] }],
    });
    return typeof chosen === "string" ? chosen : null;
  } catch (err) {
    console.warn("[byo] File dialog failed:", err);
    return null;
  }
}

export function createCustomImport(opts: CustomImportOptions) {
  const list = createModelList();
  const s = createImportState();

  const canStepBack = () => s.candidates().length > 0 || s.importAnother() || s.mode() !== "choose";
  const stepBack = () => {
    if (s.candidates().length > 0) s.setCandidates([]);
    else if (s.mode() === "choose") s.setImportAnother(false);
    else s.clearForm();
  };
  const checking = () => s.phase() === "listing" || s.phase() === "validating";
  const backOrClose = () => {
    if (checking()) return;
    if (s.phase() === "downloading") return opts.onClose();
    if (canStepBack()) return stepBack();
    s.reset();
    opts.onClose();
  };
  const closeNow = () => {
    if (checking()) return;
    if (s.phase() === "downloading") return opts.onClose();
    s.reset();
    opts.onClose();
  };

  // Opening: a running repository download is shown by the download dialog instead.
  createEffect(on(opts.isOpen, (open) => open && void opened()));
  async function opened(): Promise<void> {
    if (s.phase() === "downloading") {
      downloadStore.openModal("transcription");
      opts.onClose();
      return;
    }
    await list.refresh();
    if (list.models().length > 0 || s.repo() !== "") return;
    try {
      const settings = await getSettings();
      if (settings?.custom_model_url) {
        s.setRepo(settings.custom_model_url);
        s.setPrefilled(true);
        s.setMode("hf");
      }
    } catch {
      // no prefill
    }
  }
  watchDragDrop(s, opts.isOpen);

  const finished = async (info: CustomModelInfo) => {
    try {
      await modelStore.selectModel("custom");
    } catch (err) {
      console.warn("Failed to select custom model:", err);
    }
    await list.refresh().catch(() => undefined);
    s.reset();
    opts.onImported(info);
  };

  async function pickFile(): Promise<void> {
    if (s.busy()) return;
    const path = await pickPath(t("customModel.filterOnnx"), "onnx");
    if (path !== null) acceptPath(s, path);
  }
  async function pickCompanion(): Promise<void> {
    if (s.busy()) return;
    const path = await pickPath(t("customModel.filterData"), "data");
    if (path !== null) s.setCompanion(path);
  }

  async function importFile(): Promise<void> {
    const path = s.file();
    if (!path || s.busy()) return;
    s.setError(null);
    s.setPhase("validating");
    try {
      const display = s.name().trim() || stripOnnx(fileNameOf(path));
      await finished(await importCustomModelFromFile(path, display, s.companion()));
    } catch (err) {
      s.setError(label(customModelErrorKey(err)));
      s.setPhase("idle");
    }
  }

  async function downloadCandidate(candidate: HfOnnxFile): Promise<void> {
    const input = s.repo().trim();
    // One download at a time: the running one keeps the download dialog and its state.
    if (downloadStore.isDownloadActive()) {
      s.setError(label("customModel.errors.DownloadInProgress"));
      return;
    }
    s.setCandidates([]);
    s.setPhase("downloading");
    downloadStore.beginCustomDownload({
      name: fileNameOf(candidate.path),
      totalBytes: candidate.sizeBytes,
      hfUrl: input,
      hfFilePath: candidate.path,
    });
    opts.onClose();
    try {
      await finished(await importCustomModelFromUrl(input, candidate.path));
    } catch (err) {
      s.setPhase("idle");
      if (customModelErrorKey(err) === "customModel.errors.DownloadInProgress")
        downloadStore.refuseCustomDownload();
      // A paused download is resumed from the download dialog: nothing to report here.
      if (isCancelledDownload(err)) s.setError(null);
      else s.setError(label(customModelErrorKey(err)));
    }
  }

  async function lookUp(): Promise<void> {
    const input = s.repo().trim();
    if (s.busy() || input === "") return;
    if (!isRepoForm(input)) {
      s.setError(label("customModel.errors.HfRepoNotFound"));
      return;
    }
    s.setError(null);
    s.setCandidates([]);
    s.setPhase("listing");
    try {
      const files = await listHfOnnxFiles(input);
      if (files.length === 1) {
        s.setPhase("idle");
        return await downloadCandidate(files[0]!);
      }
      s.setCandidates(files);
      s.setPhase("idle");
    } catch (err) {
      s.setPhase("idle");
      s.setError(label(customModelErrorKey(err)));
    }
  }

  const backTarget = () =>
    s.candidates().length > 0
      ? t("customModel.backTargetSearch")
      : s.mode() === "choose"
        ? t("customModel.backTargetModels")
        : t("customModel.backTargetChoice");
  const showList = () =>
    s.tab() === "transcribe" &&
    list.models().length > 0 &&
    !s.importAnother() &&
    s.mode() === "choose";

  return {
    ...s,
    list,
    canStepBack,
    stepBack,
    backOrClose,
    closeNow,
    pickFile,
    pickCompanion,
    importFile,
    downloadCandidate,
    lookUp,
    backTarget,
    showList,
    /** "Import another": an empty form in front of the list. */
    importAnotherModel: () => {
      s.reset();
      s.setImportAnother(true);
    },
  };
}

export type CustomImport = ReturnType<typeof createCustomImport>;
