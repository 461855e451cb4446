// Bring-your-own speech models: the "Custom Models" settings section and the import dialog
// (a local .onnx file, dropped or picked, or one file of a hub repository).
import { For, Show, createEffect, createSignal, on, onCleanup, type JSX } from "solid-js";
import { ConfirmDialog } from "../components/ConfirmDialog";
import { Icon } from "../components/Icon";
import { Modal } from "../components/Modal";
import { HUB_ORIGIN, MAKER_DOCS_ORIGIN } from "../config";
import { detectWsl, isMac, isWindows } from "../hotkeys/platform";
import { label, showLabel, t, type Label } from "../i18n";
import { dialog, listen } from "../lib/bridge";
import { isInShell, mustInvoke } from "../services/ipc";
import { openExternalUrl } from "../services/openExternalUrl";
import type { AppSettings } from "../stores/settingsTypes";
import {
  HUB_HOST,
  customModelErrorKey,
  fileNameOf,
  formatCandidateSize,
  formatCardSize,
  importCustomModelFromFile,
  importCustomModelFromUrl,
  isRepoForm,
  listCustomModels,
  listHfOnnxFiles,
  removeCustomModel,
  selectCustomModel,
  stripOnnx,
  variantHintKey,
  type CustomModelEntry,
  type CustomModelInfo,
  type HfOnnxFile,
} from "./customModels";
import { downloadStore } from "./downloadStore";
import { modelStore } from "./modelStore";
import "../styles/models.css";

const DOCS_URL = `${MAKER_DOCS_ORIGIN}/features/custom-models`;
const DOCS_HOST = MAKER_DOCS_ORIGIN.replace(/^https?:\/\//i, "");
const HUB_SEARCH = `${HUB_ORIGIN}/models?pipeline_tag=automatic-speech-recognition&library=onnx`;

/** The list both screens show, with the active model and the remove confirmation. */
export function createModelList() {
  const [models, setModels] = createSignal<CustomModelEntry[]>([]);
  const [activePath, setActivePath] = createSignal<string | null>(null);
  const [pendingRemoval, setPendingRemoval] = createSignal<CustomModelEntry | null>(null);
  const [removeError, setRemoveError] = createSignal(false);

  async function refresh(): Promise<void> {
    try {
      const list = await listCustomModels();
      const settings = await mustInvoke<AppSettings>("get_settings");
      setModels(list);
      setActivePath(settings?.custom_model_path ?? null);
    } catch (err) {
      console.warn("[byo] Failed to list custom models:", err);
      setModels([]);
    }
  }

  async function use(entry: CustomModelEntry): Promise<void> {
    try {
      await selectCustomModel(entry.path);
      setActivePath(entry.path);
      await modelStore.selectModel("custom");
    } catch (err) {
      console.warn("Failed to select custom model:", err);
    }
  }

  async function confirmRemove(): Promise<void> {
    const entry = pendingRemoval();
    setPendingRemoval(null);
    if (!entry) return;
    setRemoveError(false);
    const before = models();
    const activeBefore = activePath();
    setModels(before.filter((m) => m.path !== entry.path));
    if (activeBefore === entry.path) setActivePath(null);
    try {
      await removeCustomModel(entry.path);
      await refresh();
    } catch (err) {
      console.warn("Failed to remove custom model:", err);
      // Both the list and the active model come back: nothing was removed.
      setModels(before);
      setActivePath(activeBefore);
      setRemoveError(true);
    }
  }

  const isActive = (entry: CustomModelEntry) =>
    modelStore.state().selectedModel === "custom" && activePath() === entry.path;
  return {
    models,
    activePath,
    isActive,
    refresh,
    use,
    pendingRemoval,
    setPendingRemoval,
    confirmRemove,
    removeError,
  };
}

function revealLabel(): string {
  if (isMac()) return t("customModel.revealFinder");
  if (isWindows()) return t("customModel.revealExplorer");
  return t("customModel.revealFiles");
}

export function CustomModelCard(props: {
  entry: CustomModelEntry;
  active: boolean;
  onUse: () => void;
  onRemove: () => void;
}) {
  const info = (): CustomModelInfo => props.entry.info;
  const reveal = () => {
    mustInvoke("open_directory", { path: props.entry.path }).catch((err: unknown) =>
      console.warn("[byo] Failed to reveal model directory:", err),
    );
  };
  return (
    <div
      class="byo-card"
      classList={{ active: props.active }}
      data-testid="custom-model-card"
      data-path={props.entry.path}
    >
      <div class="byo-card-main">
        <span class="byo-card-name" title={info().originalFilename}>
          {info().name}
        </span>
        <span class="byo-card-badges">
          <span class="md-badge md-badge-lang">{(info().format || "onnx").toUpperCase()}</span>
          <span class="md-badge md-badge-lang">{formatCardSize(info().sizeBytes)}</span>
          <Show when={props.active}>
            <span class="md-badge md-badge-rec">{t("customModel.active")}</span>
          </Show>
        </span>
        <Show when={info().source && info().source !== "file"}>
          <span class="byo-card-source">{info().source}</span>
        </Show>
        <Show when={props.entry.hasTokenizer === false}>
          <span class="byo-card-warning" data-testid="custom-model-no-tokenizer">
            {t("customModel.noTokenizer")}
          </span>
        </Show>
      </div>
      <div class="byo-card-actions">
        <Show when={!props.active}>
          <button type="button" class="btn btn-primary" onClick={() => props.onUse()}>
            {t("customModel.useThisModel")}
          </button>
        </Show>
        <button
          type="button"
          class="icon-button byo-icon"
          title={revealLabel()}
          aria-label={revealLabel()}
          onClick={reveal}
        >
          <Icon name="folder" size={15} />
        </button>
        <button type="button" class="btn btn-danger" onClick={() => props.onRemove()}>
          {t("customModel.remove")}
        </button>
      </div>
    </div>
  );
}

function RemoveConfirm(props: { list: ReturnType<typeof createModelList> }) {
  return (
    <ConfirmDialog
      isOpen={props.list.pendingRemoval() !== null}
      danger
      icon="warning"
      zIndex={400}
      title={t("customModel.removeConfirmTitle")}
      message={t("customModel.removeConfirmBody")}
      confirmText={t("customModel.remove")}
      cancelText={t("customModel.cancel")}
      onConfirm={() => void props.list.confirmRemove()}
      onCancel={() => props.list.setPendingRemoval(null)}
    />
  );
}

export function ModelCards(props: { list: ReturnType<typeof createModelList> }) {
  return (
    <>
      <For each={props.list.models()}>
        {(entry) => (
          <CustomModelCard
            entry={entry}
            active={props.list.isActive(entry)}
            onUse={() => void props.list.use(entry)}
            onRemove={() => props.list.setPendingRemoval(entry)}
          />
        )}
      </For>
      <Show when={props.list.removeError()}>
        <p class="byo-error" role="alert">
          {t("customModel.removeError")}
        </p>
      </Show>
      <RemoveConfirm list={props.list} />
    </>
  );
}

export const DocsButton = () => (
  <button
    type="button"
    class="icon-button model-section-extra"
    title={t("customModel.docsTooltip", { host: DOCS_HOST })}
    aria-label={t("customModel.docsTooltip", { host: DOCS_HOST })}
    onClick={() => void openExternalUrl(DOCS_URL)}
  >
    <Icon name="book" size={15} />
  </button>
);

type Phase = "idle" | "listing" | "validating" | "downloading";
type Mode = "choose" | "local" | "hf";

export interface ImportModalProps {
  isOpen: boolean;
  /** Closes and runs the opener's return action. */
  onClose: () => void;
  /** Closes after a finished import, without the return action. */
  onImported: (info: CustomModelInfo) => void;
  /** Hands out the step-back-or-close action for the Escape chain. */
  registerClose?: (close: () => void) => void;
}

export function CustomModelImportModal(props: ImportModalProps) {
  const list = createModelList();
  const [tab, setTab] = createSignal<"transcribe" | "transform">("transcribe");
  const [mode, setMode] = createSignal<Mode>("choose");
  const [phase, setPhase] = createSignal<Phase>("idle");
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
  const busy = () => phase() !== "idle";
  void detectWsl()
    .then(setWsl)
    .catch(() => setWsl(false));

  const reset = () => {
    setPhase("idle");
    setMode("choose");
    setError(null);
    setFile(null);
    setCompanion(null);
    setName("");
    setRepo("");
    setPrefilled(false);
    setCandidates([]);
    setImportAnother(false);
  };
  const canStepBack = () => candidates().length > 0 || importAnother() || mode() !== "choose";
  const stepBack = () => {
    if (candidates().length > 0) setCandidates([]);
    else if (mode() === "choose") setImportAnother(false);
    else {
      setMode("choose");
      setFile(null);
      setCompanion(null);
      setName("");
      setRepo("");
      setCandidates([]);
      setPrefilled(false);
      setError(null);
    }
  };
  const backOrClose = () => {
    if (phase() === "listing" || phase() === "validating") return;
    if (phase() === "downloading") return props.onClose();
    if (canStepBack()) return stepBack();
    reset();
    props.onClose();
  };
  const closeNow = () => {
    if (phase() === "listing" || phase() === "validating") return;
    if (phase() === "downloading") return props.onClose();
    reset();
    props.onClose();
  };
  props.registerClose?.(backOrClose);

  // Opening: a running repository download is shown by the download dialog instead.
  createEffect(
    on(
      () => props.isOpen,
      (open) => {
        if (!open) return;
        if (phase() === "downloading") {
          downloadStore.openModal("transcription");
          props.onClose();
          return;
        }
        void (async () => {
          await list.refresh();
          if (list.models().length === 0 && repo() === "") {
            try {
              const s = await mustInvoke<AppSettings>("get_settings");
              if (s?.custom_model_url) {
                setRepo(s.custom_model_url);
                setPrefilled(true);
                setMode("hf");
              }
            } catch {
              // no prefill
            }
          }
        })();
      },
    ),
  );

  const accept = (path: string) => {
    if (busy()) return;
    if (/\.onnx\.data$/i.test(path)) {
      setCompanion(path);
      return;
    }
    const dot = path.lastIndexOf(".");
    const ext = dot >= 0 ? path.slice(dot + 1).toLowerCase() : "";
    if (ext !== "onnx") {
      setError(label("customModel.errors.UnsupportedFormat"));
      return;
    }
    setError(null);
    setFile(path);
    if (name() === "") setName(stripOnnx(fileNameOf(path)));
  };

  // Drag and drop of files as the shell reports it (paths, not browser File objects).
  let offDrag: (() => void) | null = null;
  createEffect(() => {
    const wanted = props.isOpen && tab() === "transcribe" && !wsl() && isInShell();
    if (!wanted) {
      offDrag?.();
      offDrag = null;
      return;
    }
    if (offDrag) return;
    void listen<{ type: string; paths?: string[] }>("shell://drag-drop", (e) => {
      const p = e.payload;
      if (p?.type === "over") setDragOver(true);
      else setDragOver(false);
      if (p?.type === "drop") for (const path of p.paths ?? []) accept(path);
    }).then((off) => {
      if (offDrag === null && props.isOpen) offDrag = off;
      else off();
    });
  });
  onCleanup(() => offDrag?.());

  const pickFile = async () => {
    if (busy()) return;
    try {
      const chosen = await dialog.open({
        multiple: false,
        filters: [{ name: t("customModel.filterOnnx"), extensions: ["onnx"] }],
      });
      if (typeof chosen === "string") accept(chosen);
    } catch (err) {
      console.warn("[byo] File dialog failed:", err);
    }
  };
  const pickCompanion = async () => {
    if (busy()) return;
    try {
      const chosen = await dialog.open({
        multiple: false,
        filters: [{ name: t("customModel.filterData"), extensions: ["data"] }],
      });
      if (typeof chosen === "string") setCompanion(chosen);
    } catch (err) {
      console.warn("[byo] File dialog failed:", err);
    }
  };

  const finished = async (info: CustomModelInfo) => {
    try {
      await modelStore.selectModel("custom");
    } catch (err) {
      console.warn("Failed to select custom model:", err);
    }
    await list.refresh().catch(() => undefined);
    reset();
    props.onImported(info);
  };

  const importFile = async () => {
    const path = file();
    if (!path || busy()) return;
    setError(null);
    setPhase("validating");
    try {
      const display = name().trim() || stripOnnx(fileNameOf(path));
      const info = await importCustomModelFromFile(path, display, companion());
      await finished(info);
    } catch (err) {
      setError(label(customModelErrorKey(err)));
      setPhase("idle");
    }
  };

  const downloadCandidate = async (candidate: HfOnnxFile) => {
    const input = repo().trim();
    // One download at a time: the running one keeps the download dialog and its state.
    if (downloadStore.isDownloadActive()) {
      setError(label("customModel.errors.DownloadInProgress"));
      return;
    }
    setCandidates([]);
    setPhase("downloading");
    downloadStore.beginCustomDownload({
      name: fileNameOf(candidate.path),
      totalBytes: candidate.sizeBytes,
      hfUrl: input,
      hfFilePath: candidate.path,
    });
    props.onClose();
    try {
      const info = await importCustomModelFromUrl(input, candidate.path);
      await finished(info);
    } catch (err) {
      setPhase("idle");
      const message = err instanceof Error ? err.message : String(err);
      if (customModelErrorKey(err) === "customModel.errors.DownloadInProgress")
        downloadStore.refuseCustomDownload();
      // A paused download is resumed from the download dialog: nothing to report here.
      if (message.toLowerCase().includes("cancelled")) setError(null);
      else setError(label(customModelErrorKey(err)));
    }
  };

  const lookUp = async () => {
    const input = repo().trim();
    if (busy() || input === "") return;
    if (!isRepoForm(input)) {
      setError(label("customModel.errors.HfRepoNotFound"));
      return;
    }
    setError(null);
    setCandidates([]);
    setPhase("listing");
    try {
      const files = await listHfOnnxFiles(input);
      if (files.length === 1) {
        setPhase("idle");
        await downloadCandidate(files[0]!);
        return;
      }
      setCandidates(files);
      setPhase("idle");
    } catch (err) {
      setPhase("idle");
      setError(label(customModelErrorKey(err)));
    }
  };

  const backTarget = () =>
    candidates().length > 0
      ? t("customModel.backTargetSearch")
      : mode() === "choose"
        ? t("customModel.backTargetModels")
        : t("customModel.backTargetChoice");
  const showList = () =>
    tab() === "transcribe" && list.models().length > 0 && !importAnother() && mode() === "choose";

  const ImportPanel = (): JSX.Element => (
    <div class="byo-panel">
      <Show when={mode() === "choose"}>
        <div class="byo-choose">
          <button type="button" class="btn byo-choice" onClick={() => setMode("local")}>
            <Icon name="file-text" size={18} />
            {t("customModel.browseLocalFile")}
          </button>
          <button type="button" class="btn byo-choice" onClick={() => setMode("hf")}>
            <Icon name="download" size={18} />
            {t("customModel.downloadFromHf")}
          </button>
        </div>
      </Show>
      <Show when={mode() === "local"}>
        <Show
          when={!wsl()}
          fallback={
            <div class="byo-wsl-row">
              <button
                type="button"
                class="btn"
                disabled={busy()}
                title={file() ?? undefined}
                onClick={() => void pickFile()}
              >
                {file() ? fileNameOf(file()!) : t("customModel.browseButton")}
              </button>
              <span title={t("customModel.wslDropTooltip")}>
                <Icon name="brand-linux" size={16} />
              </span>
            </div>
          }
        >
          <div
            class="byo-drop"
            classList={{ over: dragOver() }}
            role="button"
            tabIndex={0}
            data-testid="byo-drop"
            onClick={() => void pickFile()}
            onKeyDown={(e) => {
              if (e.key === "Enter") void pickFile();
            }}
          >
            <Show
              when={file()}
              fallback={
                <>
                  <Icon name="upload" size={22} />
                  <span>{t("customModel.dropHint")}</span>
                </>
              }
            >
              <span class="byo-file" data-testid="byo-file">
                {fileNameOf(file()!)}
              </span>
            </Show>
            <Show when={companion()}>
              <span class="byo-companion" data-testid="byo-companion">
                + {fileNameOf(companion()!)}
              </span>
            </Show>
          </div>
        </Show>
        <button
          type="button"
          class="md-link byo-companion-link"
          disabled={busy()}
          title={t("customModel.companionTooltip")}
          onClick={() => void pickCompanion()}
        >
          {companion() ? t("customModel.companionAdded") : t("customModel.addCompanion")}
        </button>
        <Show when={file()}>
          <label class="byo-field">
            <span>{t("customModel.modelName")}</span>
            <input
              type="text"
              data-testid="byo-name"
              placeholder={t("customModel.modelNamePlaceholder")}
              value={name()}
              disabled={busy()}
              onInput={(e) => setName(e.currentTarget.value)}
            />
          </label>
          <button
            type="button"
            class="btn btn-primary"
            data-testid="byo-import-file"
            disabled={busy()}
            onClick={() => void importFile()}
          >
            {phase() === "validating"
              ? t("customModel.validating")
              : t("customModel.importModelButton")}
          </button>
        </Show>
      </Show>
      <Show when={mode() === "hf"}>
        <Show
          when={candidates().length === 0}
          fallback={
            <div class="byo-candidates">
              <p>{t("customModel.chooseHfFile")}</p>
              <For each={candidates()}>
                {(c) => {
                  const hint = variantHintKey(c.path);
                  return (
                    <button
                      type="button"
                      class="byo-candidate"
                      data-testid="byo-candidate"
                      onClick={() => void downloadCandidate(c)}
                    >
                      <span>{fileNameOf(c.path)}</span>
                      <Show when={hint}>
                        {(h) => (
                          <span class="md-hint" title={t(h())}>
                            ?
                          </span>
                        )}
                      </Show>
                      <span class="byo-candidate-size">{formatCandidateSize(c.sizeBytes)}</span>
                    </button>
                  );
                }}
              </For>
            </div>
          }
        >
          <Show when={prefilled()}>
            <span
              class="md-badge md-badge-new"
              title={t("customModel.fromCloudSyncTooltip")}
              data-testid="byo-cloud-sync"
            >
              {t("customModel.fromCloudSync")}
            </span>
          </Show>
          <div class="byo-hf-row">
            <input
              type="text"
              data-testid="byo-repo"
              placeholder={t("customModel.hfPlaceholder", { host: HUB_HOST })}
              value={repo()}
              onInput={(e) => {
                setRepo(e.currentTarget.value);
                setPrefilled(false);
              }}
              onKeyDown={(e) => {
                if (e.key === "Enter") void lookUp();
              }}
            />
            <button
              type="button"
              class="btn btn-primary"
              data-testid="byo-lookup"
              disabled={busy() || repo().trim() === ""}
              onClick={() => void lookUp()}
            >
              {phase() === "listing" ? t("customModel.checking") : t("customModel.importButton")}
            </button>
          </div>
        </Show>
      </Show>
      <Show when={error()}>
        <p class="byo-error" role="alert" data-testid="byo-error">
          {showLabel(error() ?? "")}
        </p>
      </Show>
    </div>
  );

  const Compatibility = () => (
    <div class="byo-compat">
      <button
        type="button"
        class="byo-compat-head"
        aria-expanded={compatOpen()}
        onClick={() => setCompatOpen(!compatOpen())}
      >
        <Icon name="warning" size={14} />
        {t("customModel.compatWarningTitle")}
        <Icon
          name="chevron-down"
          size={14}
          class={`chevron ${compatOpen() ? "open" : "collapsed"}`}
        />
      </button>
      <Show when={compatOpen()}>
        <div class="byo-compat-cols">
          <ul class="works">
            <li>{t("customModel.compatWorks1")}</li>
            <li>{t("customModel.compatWorks2")}</li>
            <li>{t("customModel.compatWorks3")}</li>
            <li>{t("customModel.compatWorks4")}</li>
          </ul>
          <ul class="wont">
            <li>{t("customModel.compatWont1")}</li>
            <li>{t("customModel.compatWont2")}</li>
            <li>{t("customModel.compatWont3")}</li>
          </ul>
        </div>
      </Show>
      <p class="byo-find">
        {t("customModel.whereToFind")}{" "}
        <button
          type="button"
          class="md-link"
          title={HUB_HOST}
          onClick={() => void openExternalUrl(HUB_SEARCH)}
        >
          {t("customModel.browseHf")}
        </button>
      </p>
    </div>
  );

  return (
    <Modal
      isOpen={props.isOpen}
      maxWidth="max-w-lg"
      fadeMs={0}
      hideCloseButton
      onClose={backOrClose}
      zIndex={300}
      ariaLabelledBy="byo-title"
    >
      <div class="byo-dialog" data-testid="custom-model-import">
        <div class="byo-header">
          <Show when={canStepBack()}>
            <button
              type="button"
              class="icon-button byo-back"
              title={t("customModel.backToLabel", { target: backTarget() })}
              aria-label={t("customModel.backToLabel", { target: backTarget() })}
              onClick={stepBack}
            >
              <Icon name="arrow-left" size={16} />
            </button>
          </Show>
          <h2 id="byo-title" class="md-title">
            {t("customModel.title")}
          </h2>
          <DocsButton />
          <button
            type="button"
            class="modal-close-button md-close"
            aria-label={t("common.closeEsc")}
            title={t("common.closeEsc")}
            onClick={closeNow}
          >
            <Icon name="close" size={20} />
          </button>
        </div>
        <div class="byo-tabs" role="tablist">
          <button
            type="button"
            role="tab"
            aria-selected={tab() === "transcribe"}
            classList={{ active: tab() === "transcribe" }}
            onClick={() => setTab("transcribe")}
          >
            {t("customModel.tabTranscribe")}
          </button>
          <button
            type="button"
            role="tab"
            aria-selected={tab() === "transform"}
            classList={{ active: tab() === "transform" }}
            onClick={() => setTab("transform")}
          >
            {t("customModel.tabTransform")}
          </button>
        </div>
        <Show
          when={tab() === "transcribe"}
          fallback={<p class="setting-hint-line">{t("customModel.transformComingSoon")}</p>}
        >
          <Show
            when={showList()}
            fallback={
              <>
                <ImportPanel />
                <Compatibility />
              </>
            }
          >
            <ModelCards list={list} />
            <div class="md-actions">
              <button
                type="button"
                class="btn md-half"
                onClick={() => {
                  reset();
                  setImportAnother(true);
                }}
              >
                {t("customModel.importAnother")}
              </button>
              <Show when={modelStore.state().selectedModel === "custom"}>
                <button type="button" class="btn btn-primary md-half" onClick={backOrClose}>
                  {t("customModel.done")}
                </button>
              </Show>
            </div>
          </Show>
        </Show>
      </div>
    </Modal>
  );
}
