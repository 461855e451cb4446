// The two ways into the custom-model import dialog: a local file (dropped or picked, with
// its optional companion) and a hub repository (its candidates, or the address to look up).
import { For, Show } from "solid-js";
import { Icon } from "../components/Icon";
import { t } from "../i18n";
import { HUB_HOST, fileNameOf, formatCandidateSize, variantHintKey } from "./customModels";
import type { CustomImport } from "./customImportStore";

export function LocalPanel(props: { d: CustomImport }) {
  const d = props.d;
  return (
    <>
      <Show
        when={!d.wsl()}
        fallback={
          <div class="byo-wsl-row">
            <button
              type="button"
              class="btn"
              disabled={d.busy()}
              title={d.file() ?? undefined}
              onClick={() => void d.pickFile()}
            >
              {d.file() ? fileNameOf(d.file()!) : t("customModel.browseButton")}
            </button>
            <span title={t("customModel.wslDropTooltip")} tabIndex={0}>
              <Icon name="brand-linux" size={16} />
            </span>
          </div>
        }
      >
        <div
          class="byo-drop"
          classList={{ over: d.dragOver() }}
          role="button"
          tabIndex={0}
          data-testid="byo-drop"
          onClick={() => void d.pickFile()}
          onKeyDown={(e) => {
            if (e.key === "Enter") void d.pickFile();
          }}
        >
          <Show
            when={d.file()}
            fallback={
              <>
                <Icon name="upload" size={22} />
                <span>{t("customModel.dropHint")}</span>
              </>
            }
          >
            <span class="byo-file" data-testid="byo-file">
              {fileNameOf(d.file()!)}
            </span>
          </Show>
          <Show when={d.companion()}>
            <span class="byo-companion" data-testid="byo-companion">
              + {fileNameOf(d.companion()!)}
            </span>
          </Show>
        </div>
      </Show>
      <button
        type="button"
        class="md-link byo-companion-link"
        disabled={d.busy()}
        title={t("customModel.companionTooltip")}
        onClick={() => void d.pickCompanion()}
      >
        {d.companion() ? t("customModel.companionAdded") : t("customModel.addCompanion")}
      </button>
      <Show when={d.file()}>
        <label class="byo-field">
          <span>{t("customModel.modelName")}</span>
          <input
            type="text"
            data-testid="byo-name"
            placeholder={t("customModel.modelNamePlaceholder")}
            value={d.name()}
            disabled={d.busy()}
            onInput={(e) => d.setName(e.currentTarget.value)}
          />
        </label>
        <button
          type="button"
          class="btn btn-primary"
          data-testid="byo-import-file"
          disabled={d.busy()}
          onClick={() => void d.importFile()}
        >
          {d.phase() === "validating"
            ? t("customModel.validating")
            : t("customModel.importModelButton")}
        </button>
      </Show>
    </>
  );
}

export function HubPanel(props: { d: CustomImport }) {
  const d = props.d;
  return (
    <Show
      when={d.candidates().length === 0}
      fallback={
        <div class="byo-candidates">
          <p>{t("customModel.chooseHfFile")}</p>
          <For each={d.candidates()}>
            {(c) => {
              const hint = variantHintKey(c.path);
              return (
                <button
                  type="button"
                  class="byo-candidate"
                  data-testid="byo-candidate"
                  onClick={() => void d.downloadCandidate(c)}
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
      <Show when={d.prefilled()}>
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
          value={d.repo()}
          onInput={(e) => {
            d.setRepo(e.currentTarget.value);
            d.setPrefilled(false);
          }}
          onKeyDown={(e) => {
            if (e.key === "Enter") void d.lookUp();
          }}
        />
        <button
          type="button"
          class="btn btn-primary"
          data-testid="byo-lookup"
          disabled={d.busy() || d.repo().trim() === ""}
          onClick={() => void d.lookUp()}
        >
          {d.phase() === "listing" ? t("customModel.checking") : t("customModel.importButton")}
        </button>
      </div>
    </Show>
  );
}
