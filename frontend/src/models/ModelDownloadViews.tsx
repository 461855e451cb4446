// The model dialog's download views: ready to download (or to resume a paused one), and the
// download under way with its progress, speed and time left.
import { Show } from "solid-js";
import { Icon } from "../components/Icon";
import { t } from "../i18n";
import { SIZE_BADGE_CLASSES, formatModelSize } from "./catalog";
import { InfoCard, NameButton, PartialNotice, resumeLabel } from "./ModelDialogCards";
import type { ModelDialog } from "./modelDialog";

export const ReadyView = ({ d }: { d: ModelDialog }) => (
  <Show
    when={d.chosen() !== "custom"}
    fallback={
      <div class="md-ready">
        <div class="md-card md-info-card">
          <div class="md-info-head">
            <NameButton
              href={d.link()}
              name={d.customDl()?.name || t("modelDownload.customModelsName")}
            />
            <Show when={(d.customDl()?.totalBytes ?? 0) > 0}>
              <span class={`md-badge ${SIZE_BADGE_CLASSES.medium}`}>
                {formatModelSize(d.customDl()?.totalBytes ?? 0)}
              </span>
            </Show>
          </div>
          <p class="md-description">{t("modelDownload.pausedCustomText")}</p>
        </div>
        <PartialNotice d={d} bytes={d.customPartial()} />
        <div class="md-actions">
          <button type="button" class="btn md-third" onClick={d.close}>
            {t("modelDownload.close")}
          </button>
          <button
            type="button"
            class="btn btn-primary md-two-thirds"
            data-testid="md-download"
            data-autofocus
            onClick={() => void d.resumeCustom()}
          >
            {resumeLabel(d.customPartial())}
          </button>
        </div>
      </div>
    }
  >
    <Show when={d.chosenEntry()}>
      {(entry) => (
        <div class="md-ready">
          <InfoCard d={d} entry={entry()} />
          <PartialNotice d={d} bytes={d.partial()} />
          <div class="md-actions">
            <button type="button" class="btn md-third" onClick={() => d.setView("selection")}>
              {t("modelDownload.back")}
            </button>
            <button
              type="button"
              class="btn btn-primary md-two-thirds"
              data-testid="md-download"
              data-autofocus
              onClick={() => void d.startDownload()}
            >
              {resumeLabel(d.partial())}
            </button>
          </div>
        </div>
      )}
    </Show>
  </Show>
);

function progressRight(d: ModelDialog) {
  const p = d.progress();
  if (p >= 1 && p <= 99) return <span class="md-percent">{Math.round(p)}%</span>;
  return <span class="md-status-text">{d.status() || t("modelDownload.connecting")}</span>;
}

export function DownloadingView({ d }: { d: ModelDialog }) {
  const doneMb = () => Math.round(((d.progress() / 100) * d.totalBytes()) / 1_000_000);
  const totalMb = () => Math.round(d.totalBytes() / 1_000_000);
  return (
    <div class="md-downloading">
      <div class="md-progress-head">
        <button type="button" class="md-link md-folder" onClick={() => void d.openDownloadFolder()}>
          <Icon name="folder" size={14} />
          {t("modelDownload.openDownloadDir")}
        </button>
        {progressRight(d)}
      </div>
      <div
        class="md-bar"
        classList={{ completing: d.completing(), fading: d.fadingOut() }}
        data-testid="md-bar"
      >
        <div
          class="md-bar-fill"
          classList={{ animated: !d.completing() }}
          style={{
            "clip-path": `inset(0 ${100 - Math.min(100, Math.max(0, d.progress()))}% 0 0 round 999px)`,
          }}
        />
      </div>
      <div class="md-progress-foot">
        <span class="md-progress-left">
          <Show
            when={d.totalBytes() > 0 && d.progress() >= 1}
            fallback={
              <Show when={d.progress() < 100 && d.speed()}>
                <Icon name="speed" size={13} /> {d.speed()}
              </Show>
            }
          >
            {doneMb()} / {totalMb()} MB
            <Show when={d.progress() < 100 && d.speed()}>
              {" · "}
              {d.speed()}
            </Show>
          </Show>
        </span>
        <Show when={d.progress() < 100 && d.timeRemaining()}>
          <span class="md-eta">
            <Icon name="timer" size={13} /> {t("modelDownload.eta", { time: d.timeRemaining() })}
          </span>
        </Show>
      </div>
      <div class="md-actions">
        <button
          type="button"
          class="btn md-full"
          data-testid="md-cancel"
          onClick={() => void d.cancelOrPause()}
        >
          {d.progress() >= 1 ? t("modelDownload.pause") : t("modelDownload.cancel")}
        </button>
      </div>
    </div>
  );
}
