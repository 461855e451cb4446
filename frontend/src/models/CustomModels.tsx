// Bring-your-own speech models: the list of imported models with their cards, shared by the
// "Custom Models" settings section and the import dialog (CustomModelImport.tsx).
import { For, Show, createSignal } from "solid-js";
import { ConfirmDialog } from "../components/ConfirmDialog";
import { Icon } from "../components/Icon";
import { HUB_ORIGIN, MAKER_DOCS_ORIGIN } from "../config";
import { isMac, isWindows } from "../hotkeys/platform";
import { t } from "../i18n";
import { getSettings } from "../services/settingsCommands";
import { openExternalUrl } from "../services/openExternalUrl";
import {
  formatCardSize,
  listCustomModels,
  removeCustomModel,
  selectCustomModel,
  type CustomModelEntry,
  type CustomModelInfo,
} from "./customModels";
import { openDirectory } from "../services/modelCommands";
import { modelStore } from "./modelStore";
import "../styles/models.css";

const DOCS_URL = `${MAKER_DOCS_ORIGIN}/features/custom-models`;
const DOCS_HOST = MAKER_DOCS_ORIGIN.replace(/^https?:\/\//i, "");
export const HUB_SEARCH = `${HUB_ORIGIN}/models?pipeline_tag=automatic-speech-recognition&library=onnx`;

/** The list both screens show, with the active model and the remove confirmation. */
export function createModelList() {
  const [models, setModels] = createSignal<CustomModelEntry[]>([]);
  const [activePath, setActivePath] = createSignal<string | null>(null);
  const [pendingRemoval, setPendingRemoval] = createSignal<CustomModelEntry | null>(null);
  const [removeError, setRemoveError] = createSignal(false);

  async function refresh(): Promise<void> {
    try {
      const list = await listCustomModels();
      const settings = await getSettings();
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
    openDirectory(props.entry.path).catch((err: unknown) =>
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
        <span class="byo-card-name" title={info().originalFilename} tabIndex={0}>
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
