// The model dialog: pick a speech or transform model, read about it, download it (with
// pause, resume and cancel), use it or delete it. Its state and actions are
// modelDialogStore.ts; each view is drawn from that one record.
import { Match, Show, Switch, createEffect, createSignal, on, onCleanup } from "solid-js";
import { Icon } from "../components/Icon";
import { Modal } from "../components/Modal";
import { CloseEscTooltip } from "../components/ModalCloseButton";
import { Z_INDEX, focusables, isTopFocusLayer } from "../components/ModalStack";
import { t } from "../i18n";
import { writeClipboardText } from "../services/systemCommands";
import { downloadStore as defaultDownloadStore, type DownloadStore } from "./downloadStore";
import { ConfirmDeleteView, ErrorView, InfoView, SuccessView } from "./ModelOutcomeViews";
import { DownloadingView, ReadyView } from "./ModelDownloadViews";
import { SelectionView } from "./ModelSelectionView";
import { createModelDialogStore } from "./modelDialogStore";
import "../styles/models.css";

export type { DialogView } from "./modelDialog";
export { completionTiming } from "./modelDialogStore";

export interface ModelDownloadModalProps {
  store?: DownloadStore;
  /** Opens the custom-model import dialog; `returnTo` reopens this dialog when it closes. */
  onOpenImport?: (returnTo: () => void) => void;
}

type Dialog = ReturnType<typeof createModelDialogStore>;

export function ModelDownloadModal(props: ModelDownloadModalProps) {
  const ds = props.store ?? defaultDownloadStore;
  const d = createModelDialogStore(ds, props.onOpenImport);
  const view = d.view;

  // The control a view is for: its primary button, or in the list the card of the model in
  // use; else the dialog's first control. It takes the focus when the dialog opens, and after
  // a view change, which re-draws the controls (the card or button that had the focus can be
  // gone, leaving it on nothing).
  let dialogRoot: HTMLDivElement | undefined;
  const viewControl = (dialog: HTMLElement) => {
    const primary = dialog.querySelector<HTMLElement>("[data-autofocus]");
    return primary && focusables(dialog).includes(primary) ? primary : focusables(dialog)[0];
  };
  createEffect(
    on(
      view,
      () =>
        requestAnimationFrame(() => {
          const dialog = dialogRoot?.closest<HTMLElement>('[role="dialog"]');
          if (!dialog?.isConnected || !isTopFocusLayer(dialog)) return;
          const active = document.activeElement;
          if (active instanceof HTMLElement && active !== dialog && dialog.contains(active)) return;
          viewControl(dialog)?.focus({ preventScroll: true });
        }),
      { defer: true },
    ),
  );

  return (
    <Modal
      isOpen={ds.isModalOpen()}
      onClose={d.close}
      hideCloseButton
      zIndex={Z_INDEX.NORMAL}
      ariaLabelledBy="md-title"
      maxWidth="max-w-model"
      initialFocus={() => {
        const dialog = dialogRoot?.closest<HTMLElement>('[role="dialog"]');
        return dialog ? viewControl(dialog) : undefined;
      }}
    >
      <div
        ref={dialogRoot}
        class="md-dialog"
        data-testid="model-download-modal"
        data-view={view()}
        data-category={d.category()}
      >
        <DialogHeader d={d} />
        <Switch>
          <Match when={view() === "selection"}>
            <SelectionView d={d} />
          </Match>
          <Match when={view() === "ready"}>
            <ReadyView d={d} />
          </Match>
          <Match when={view() === "downloading"}>
            <DownloadingView d={d} />
          </Match>
          <Match when={view() === "success"}>
            <SuccessView d={d} />
          </Match>
          <Match when={view() === "error"}>
            <ErrorView d={d} />
          </Match>
          <Match when={view() === "info" && d.chosenEntry()}>
            <InfoView d={d} />
          </Match>
          <Match when={view() === "confirm-delete"}>
            <ConfirmDeleteView d={d} />
          </Match>
        </Switch>
      </div>
    </Modal>
  );
}

function title(d: Dialog): string {
  switch (d.view()) {
    case "error":
      return d.errorKind() === "delete"
        ? t("modelDownload.deleteFailed")
        : t("modelDownload.downloadFailed");
    case "success":
      return t("modelDownload.downloadComplete");
    case "downloading":
      return t("modelDownload.downloadingLabel");
    case "ready":
      return d.chosen() === "custom"
        ? t("modelDownload.downloadPaused")
        : t("modelDownload.readyToDownload");
    case "info":
      return t("modelDownload.modelInfo");
    case "confirm-delete":
      return t("modelDownload.deleteModel");
    default:
      return t("modelDownload.selectModel");
  }
}

/** The header: icon, title (with the downloading model's link to copy) and the way out. */
function DialogHeader(props: { d: Dialog }) {
  const d = props.d;
  const view = d.view;
  const [copied, setCopied] = createSignal(false);
  let copyTimer: ReturnType<typeof setTimeout> | undefined;
  onCleanup(() => clearTimeout(copyTimer));
  const copyLink = () => {
    const l = d.link();
    if (!l) return;
    void writeClipboardText(l)
      .then(() => {
        setCopied(true);
        clearTimeout(copyTimer);
        copyTimer = setTimeout(() => setCopied(false), 2000);
      })
      .catch((err: unknown) => console.warn("Failed to copy link:", err));
  };
  const headerIcon = () =>
    view() === "error" ? "x-circle" : view() === "success" ? "check-circle" : "monitor";

  return (
    <div class="md-header">
      <span class={`md-header-icon ${view()}`}>
        <Icon name={headerIcon()} size={18} />
      </span>
      <h2 class="md-title" id="md-title">
        {title(d)}
        <Show when={view() === "downloading"}>
          {" "}
          <Show when={d.link()} fallback={<span class="md-title-name">{d.chosenName()}</span>}>
            {(l) => (
              <button
                type="button"
                class="md-title-name md-link"
                title={`${l()}\n${t("modelDownload.clickToCopy")}`}
                onClick={copyLink}
              >
                {copied() ? t("modelDownload.copied") : d.chosenName()}
              </button>
            )}
          </Show>
        </Show>
      </h2>
      <Show when={view() === "downloading"}>
        <button type="button" class="btn md-minimize" data-autofocus onClick={d.close}>
          {t("modelDownload.minimize")}
        </button>
      </Show>
      <Show when={view() !== "downloading"}>
        <button
          type="button"
          class="modal-close-button md-close"
          aria-label={t("common.closeEsc")}
          onClick={() => (view() === "confirm-delete" ? d.setView("info") : d.close())}
        >
          <Icon name="close" size={20} />
          <CloseEscTooltip />
        </button>
      </Show>
    </div>
  );
}
