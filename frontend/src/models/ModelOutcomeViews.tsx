// The model dialog's closing views: the download done, a failure, a downloaded model's page
// and the question before deleting it.
import { Show } from "solid-js";
import { Icon } from "../components/Icon";
import { showLabel, t } from "../i18n";
import { formatModelSize } from "./catalog";
import { InfoCard } from "./ModelDialogCards";
import type { ModelDialog } from "./modelDialog";

export const SuccessView = ({ d }: { d: ModelDialog }) => (
  <div class="md-success">
    <Icon name="check-circle" size={40} />
    <p>{t("modelDownload.modelReady")}</p>
    <button type="button" class="btn btn-primary md-full" data-autofocus onClick={d.close}>
      {t("modelDownload.done")}
    </button>
  </div>
);

/** A failed download offers another try; a failed deletion goes back. */
export const ErrorView = ({ d }: { d: ModelDialog }) => (
  <div class="md-error">
    <Show when={d.error()}>
      <p class="md-error-text" data-testid="md-error">
        {showLabel(d.error())}
      </p>
    </Show>
    <Show
      when={d.errorKind() === "delete"}
      fallback={
        <button
          type="button"
          class="btn btn-primary md-full"
          data-autofocus
          onClick={() => void d.tryAgain()}
        >
          {t("modelDownload.tryAgain")}
        </button>
      }
    >
      <button type="button" class="btn md-full" data-autofocus onClick={d.backFromDeleteError}>
        {t("modelDownload.back")}
      </button>
    </Show>
  </div>
);

/** A downloaded model: use it, or delete it. */
export function InfoView({ d }: { d: ModelDialog }) {
  const entry = () => d.chosenEntry()!;
  const isSelected = () => d.active().state().selectedModel === d.chosen();
  return (
    <div class="md-info">
      <InfoCard d={d} entry={entry()} info />
      <div class="md-actions">
        <button type="button" class="btn md-third" onClick={() => d.setView("selection")}>
          {t("modelDownload.back")}
        </button>
        <Show
          when={!isSelected()}
          fallback={
            <button type="button" class="btn md-two-thirds" data-autofocus onClick={d.close}>
              {t("modelDownload.close")}
            </button>
          }
        >
          <button
            type="button"
            class="btn btn-primary md-two-thirds"
            data-testid="md-use"
            data-autofocus
            onClick={() => void d.useModel()}
          >
            {t("modelDownload.useModel")}
          </button>
        </Show>
      </div>
      <button
        type="button"
        class="btn btn-danger md-full md-delete"
        onClick={() => d.setView("confirm-delete")}
      >
        {t("modelDownload.deleteModel")}
      </button>
    </div>
  );
}

export const ConfirmDeleteView = ({ d }: { d: ModelDialog }) => (
  <div class="md-confirm">
    <p>
      <strong>{d.chosenName()}</strong> ({formatModelSize(d.chosenEntry()?.sizeBytes ?? 0)})
    </p>
    <div class="md-actions">
      <button type="button" class="btn md-half" data-autofocus onClick={() => d.setView("info")}>
        {t("modelDownload.cancel")}
      </button>
      <button
        type="button"
        class="btn btn-danger md-half"
        data-testid="md-confirm-delete"
        onClick={() => void d.deleteModel()}
      >
        {t("modelDownload.deleteButton")}
      </button>
    </div>
  </div>
);
