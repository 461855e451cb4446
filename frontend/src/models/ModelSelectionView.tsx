// The model dialog's first view: the models of the category, filtered by video memory and
// by Eastern-language support, with the ones still to come below.
import { For, Show } from "solid-js";
import { Icon } from "../components/Icon";
import { t } from "../i18n";
import { gpuTooltipText } from "./ModelDialogCards";
import type { ModelDialog } from "./modelDialog";

/** The card a keyboard user starts on: the model in use, else the first one listed. */
const startCard = (d: ModelDialog) => {
  const list = d.shown();
  return (
    list.find((m) => d.downloaded(m.id) && d.active().state().selectedModel === m.id) ?? list[0]
  )?.id;
};

export const SelectionView = ({ d }: { d: ModelDialog }) => (
  <div class="md-selection">
    <p class="md-tagline">{t("modelDownload.selectModelTagline")}</p>
    <Show when={d.vram() !== null || d.category() === "transcription"}>
      <div class="md-filters">
        <Show when={d.vram() !== null}>
          <label class="md-check">
            <input
              type="checkbox"
              checked={d.hideIncompatible()}
              onChange={(e) => d.setHideIncompatible(e.currentTarget.checked)}
            />
            {t("modelDownload.hideIncompatible")}
          </label>
        </Show>
        <Show when={d.category() === "transcription"}>
          <label class="md-check" title={t("modelDownload.easternLangFilterTooltip")}>
            <input
              type="checkbox"
              checked={d.easternOnly()}
              onChange={(e) => d.setEasternOnly(e.currentTarget.checked)}
            />
            {t("modelDownload.easternLangFilter")}
          </label>
        </Show>
      </div>
    </Show>
    <div class="md-list" data-testid="model-list">
      <Show when={d.easternOnly() && d.category() === "transcription" && d.shown().length === 0}>
        <p class="md-empty">{t("modelDownload.noEasternModels")}</p>
      </Show>
      <For each={d.shown()}>
        {(m) => {
          const onDisk = () => d.downloaded(m.id);
          const isActive = () => onDisk() && d.active().state().selectedModel === m.id;
          return (
            <button
              type="button"
              class="md-card md-model-card"
              classList={{ dimmed: !d.compatible(m), current: isActive() }}
              data-model={m.id}
              data-autofocus={m.id === startCard(d) ? "" : undefined}
              onClick={() => void d.choose(m.id)}
            >
              <div class="md-card-main">
                <div class="md-badges">
                  <Show when={d.isRecommended(m)}>
                    <span class="md-badge md-badge-rec">{t("modelDownload.recommended")}</span>
                  </Show>
                  <Show when={m.isAlpha}>
                    <span class="md-badge md-badge-alpha">{t("modelDownload.alpha")}</span>
                  </Show>
                </div>
                <span class="md-card-name">{m.name}</span>
                <span class="md-card-desc">{m.description}</span>
                <Show when={m.languages}>
                  <span class="md-badge md-badge-lang" title={m.languagesFull}>
                    {m.languages}
                  </span>
                </Show>
              </div>
              <div class="md-card-side">
                <span class="md-gpu" title={gpuTooltipText(m.gpuRecommendation, d.category())}>
                  {m.gpuRecommendation}
                </span>
                <span
                  class="md-card-status"
                  classList={{ active: isActive(), ok: onDisk() && !isActive() }}
                >
                  <Icon
                    name={isActive() ? "check-circle" : onDisk() ? "check" : "download"}
                    size={14}
                  />
                  {isActive()
                    ? t("modelDownload.statusActive")
                    : onDisk()
                      ? t("modelDownload.statusDownloaded")
                      : t("modelDownload.statusDownload")}
                </span>
              </div>
            </button>
          );
        }}
      </For>
      <Show when={d.comingSoon().length > 0}>
        <div class="md-divider" />
        <For each={d.comingSoon()}>
          {(m) => (
            <div
              class="md-card md-model-card md-coming-soon"
              data-model={m.id}
              aria-disabled="true"
            >
              <div class="md-card-main">
                <div class="md-badges">
                  <span class="md-badge md-badge-soon">{t("modelDownload.comingSoon")}</span>
                </div>
                <span class="md-card-name">{m.name}</span>
                <span class="md-card-desc">{m.description}</span>
              </div>
              <div class="md-card-side">
                <Icon name="lock" size={16} />
              </div>
            </div>
          )}
        </For>
      </Show>
    </div>
    <Show when={d.gpu()?.displayString}>
      {(g) => <p class="md-footer-note">{t("modelDownload.recommendingFor", { gpu: g() })}</p>}
    </Show>
  </div>
);
