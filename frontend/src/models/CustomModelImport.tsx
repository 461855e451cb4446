// The custom-model import dialog: the list of imported models, or the way in (a local .onnx
// file, dropped or picked, or one file of a hub repository). Its state is customImportStore.ts.
import { Show } from "solid-js";
import { Icon } from "../components/Icon";
import { Modal } from "../components/Modal";
import { showLabel, t } from "../i18n";
import { openExternalUrl } from "../services/openExternalUrl";
import { DocsButton, HUB_SEARCH, ModelCards } from "./CustomModels";
import { HubPanel, LocalPanel } from "./CustomModelImportPanels";
import { HUB_HOST, type CustomModelInfo } from "./customModels";
import { createCustomImport, type CustomImport } from "./customImportStore";
import { modelStore } from "./modelStore";
import "../styles/models.css";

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
  const d = createCustomImport({
    isOpen: () => props.isOpen,
    onClose: () => props.onClose(),
    onImported: (info) => props.onImported(info),
  });
  props.registerClose?.(d.backOrClose);
  const backLabel = () => t("customModel.backToLabel", { target: d.backTarget() });

  return (
    <Modal
      isOpen={props.isOpen}
      maxWidth="max-w-lg"
      fadeMs={0}
      hideCloseButton
      onClose={d.backOrClose}
      zIndex={300}
      ariaLabelledBy="byo-title"
    >
      <div class="byo-dialog" data-testid="custom-model-import">
        <div class="byo-header">
          <Show when={d.canStepBack()}>
            <button
              type="button"
              class="icon-button byo-back"
              title={backLabel()}
              aria-label={backLabel()}
              onClick={d.stepBack}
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
            onClick={d.closeNow}
          >
            <Icon name="close" size={20} />
          </button>
        </div>
        <Tabs d={d} />
        <Show
          when={d.tab() === "transcribe"}
          fallback={<p class="setting-hint-line">{t("customModel.transformComingSoon")}</p>}
        >
          <Show
            when={d.showList()}
            fallback={
              <>
                <ImportPanel d={d} />
                <Compatibility d={d} />
              </>
            }
          >
            <ModelCards list={d.list} />
            <div class="md-actions">
              <button type="button" class="btn md-half" onClick={d.importAnotherModel}>
                {t("customModel.importAnother")}
              </button>
              <Show when={modelStore.state().selectedModel === "custom"}>
                <button type="button" class="btn btn-primary md-half" onClick={d.backOrClose}>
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

function Tabs(props: { d: CustomImport }) {
  const tab = (id: "transcribe" | "transform", text: string) => (
    <button
      type="button"
      role="tab"
      aria-selected={props.d.tab() === id}
      classList={{ active: props.d.tab() === id }}
      onClick={() => props.d.setTab(id)}
    >
      {text}
    </button>
  );
  return (
    <div class="byo-tabs" role="tablist">
      {tab("transcribe", t("customModel.tabTranscribe"))}
      {tab("transform", t("customModel.tabTransform"))}
    </div>
  );
}

function ImportPanel(props: { d: CustomImport }) {
  const d = props.d;
  return (
    <div class="byo-panel">
      <Show when={d.mode() === "choose"}>
        <div class="byo-choose">
          <button type="button" class="btn byo-choice" onClick={() => d.setMode("local")}>
            <Icon name="file-text" size={18} />
            {t("customModel.browseLocalFile")}
          </button>
          <button type="button" class="btn byo-choice" onClick={() => d.setMode("hf")}>
            <Icon name="download" size={18} />
            {t("customModel.downloadFromHf")}
          </button>
        </div>
      </Show>
      <Show when={d.mode() === "local"}>
        <LocalPanel d={d} />
      </Show>
      <Show when={d.mode() === "hf"}>
        <HubPanel d={d} />
      </Show>
      <Show when={d.error()}>
        <p class="byo-error" role="alert" data-testid="byo-error">
          {showLabel(d.error() ?? "")}
        </p>
      </Show>
    </div>
  );
}

function Compatibility(props: { d: CustomImport }) {
  const d = props.d;
  return (
    <div class="byo-compat">
      <button
        type="button"
        class="byo-compat-head"
        aria-expanded={d.compatOpen()}
        onClick={() => d.setCompatOpen(!d.compatOpen())}
      >
        <Icon name="warning" size={14} />
        {t("customModel.compatWarningTitle")}
        <Icon
          name="chevron-down"
          size={14}
          class={`chevron ${d.compatOpen() ? "open" : "collapsed"}`}
        />
      </button>
      <Show when={d.compatOpen()}>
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
}
