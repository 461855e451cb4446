// The pieces the model dialog's views share: the model's card with its figures, its name
// as a link to its page, the size badge and the partial-download notice.
import { Show } from "solid-js";
import { Icon } from "../components/Icon";
import { t } from "../i18n";
import { openExternalUrl } from "../services/openExternalUrl";
import { HintTooltip } from "../components/controls";
import {
  SIZE_BADGE_CLASSES,
  formatModelSize,
  gpuTooltipFor,
  type ModelCategory,
  type ModelEntry,
} from "./catalog";
import type { ModelDialog } from "./modelDialog";

export function gpuTooltipText(text: string, category: ModelCategory): string | undefined {
  const tip = gpuTooltipFor(text, category);
  if (!tip) return undefined;
  return tip.key === "models.gpuRecTierHint" ? t(tip.key, { gpu: tip.gpu }) : t(tip.key);
}

export const resumeLabel = (bytes: number | null) =>
  bytes === null
    ? t("modelDownload.download")
    : bytes > 0
      ? `${t("modelDownload.resumeDownload")} (${(bytes / 1_000_000_000).toFixed(1)} GB)`
      : t("modelDownload.resumeDownload");

export const SizeBadge = (p: { entry: ModelEntry | undefined; bytes?: number }) => (
  <Show when={(p.bytes ?? p.entry?.sizeBytes ?? 0) > 0}>
    <span class={`md-badge ${SIZE_BADGE_CLASSES[p.entry?.sizeCategory ?? "medium"]}`}>
      {formatModelSize(p.bytes ?? p.entry?.sizeBytes ?? 0)}
    </span>
  </Show>
);

export const NameButton = (p: { href: string | null; name: string }) => (
  <Show when={p.href} fallback={<h3 class="md-model-name">{p.name}</h3>}>
    {(href) => (
      <button
        type="button"
        class="md-model-name md-link"
        title={href()}
        onClick={() => void openExternalUrl(href())}
      >
        {p.name}
        <Icon name="external-link" size={13} />
      </button>
    )}
  </Show>
);

export const PartialNotice = (p: { d: ModelDialog; bytes: number | null }) => (
  <Show when={p.bytes !== null}>
    <div class="md-partial">
      <span>
        {p.bytes
          ? t("modelDownload.partialDownload", { size: formatModelSize(p.bytes) })
          : t("modelDownload.resumeDownload")}
      </span>
      <button type="button" class="md-link md-danger-link" onClick={() => void p.d.deletePartial()}>
        {t("modelDownload.deletePartial")}
      </button>
    </div>
  </Show>
);

/** A figure with a tooltip is a Tab stop, so the keyboard reaches its tooltip too. */
const tipStop = (tip: string | undefined) => (tip ? 0 : undefined);

export const Figures = (p: { d: ModelDialog; entry: ModelEntry; vramTip?: boolean }) => (
  <div class="md-figures">
    <div class="md-figure">
      <span class="md-figure-label">{t("modelDownload.speed")}</span>
      <span>
        {p.entry.realtimeSpeed} {t("modelDownload.realtime")}
      </span>
    </div>
    <div
      class="md-figure"
      title={p.vramTip ? gpuTooltipText(p.entry.minVram, p.d.category()) : undefined}
      tabIndex={tipStop(p.vramTip ? gpuTooltipText(p.entry.minVram, p.d.category()) : undefined)}
    >
      <span class="md-figure-label">{t("modelDownload.minVram")}</span>
      <span>{p.entry.minVram}</span>
    </div>
    <div
      class="md-figure"
      title={gpuTooltipText(p.entry.gpuRecommendation, p.d.category())}
      tabIndex={tipStop(gpuTooltipText(p.entry.gpuRecommendation, p.d.category()))}
    >
      <span class="md-figure-label">{t("modelDownload.gpu")}</span>
      <span>{p.entry.gpuRecommendation}</span>
    </div>
    <div class="md-figure" title={p.entry.languagesFull} tabIndex={tipStop(p.entry.languagesFull)}>
      <span class="md-figure-label">{t("modelDownload.languages")}</span>
      <span>{p.entry.languages ?? t("modelDownload.multi")}</span>
    </div>
  </div>
);

export const InfoCard = (p: { d: ModelDialog; entry: ModelEntry; info?: boolean }) => (
  <div class="md-card md-info-card">
    <div class="md-info-head">
      <NameButton href={p.d.link()} name={p.d.chosenName()} />
      <SizeBadge entry={p.entry} />
      <Show when={p.entry.isNew}>
        <span class="md-badge md-badge-new">{t("modelDownload.new")}</span>
      </Show>
    </div>
    <Show when={p.info}>
      <div class="md-status-line">
        <span class="md-ok">{t("modelDownload.downloaded")}</span>
        <Show when={p.d.active().state().selectedModel === p.entry.id}>
          <span class="md-active">{t("modelDownload.active")}</span>
        </Show>
      </div>
    </Show>
    <p class="md-description">
      {p.entry.description}
      <Show when={p.entry.hint}>{(hint) => <HintTooltip hint={hint()} class="md-hint" />}</Show>
    </p>
    <Figures d={p.d} entry={p.entry} vramTip={p.info} />
  </div>
);
