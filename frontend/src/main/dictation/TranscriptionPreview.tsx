// Under the record button: the live preview bubble (with an expanded view for long texts),
// or, when no preview is on show, the text of the last-run chip under the pointer.
import { For, Show, createSignal, onCleanup } from "solid-js";
import { Icon } from "../../components/Icon";
import { ModalPriority, modalStack } from "../../components/ModalStack";
import { t } from "../../i18n";
import { getPlatformInfo } from "../../services/platform";
import { rightProjection } from "./lastRunChips";
import type { PreviewStore } from "./previewStore";

export const PREVIEW_CUT = 280;

/** Font size class by the length of the text on show. */
export function previewSizeClass(text: string): string {
  if (text.length > 220) return "text-xs";
  if (text.length > 140) return "text-13";
  return "text-sm";
}

function Words(props: { text: string }) {
  return (
    <For each={props.text.split(" ")}>
      {(word, i) => (
        <>
          {i() > 0 ? " " : ""}
          <span class="preview-word" style={{ "animation-delay": `${i() * 30}ms` }}>
            {word}
          </span>
        </>
      )}
    </For>
  );
}

export interface TranscriptionPreviewProps {
  preview: PreviewStore;
  /** `show_realtime_preview` is not false. */
  enabled: boolean;
  onOpenMicSettings?: () => void;
}

export function TranscriptionPreview(props: TranscriptionPreviewProps) {
  const p = props.preview;
  const [expanded, setExpanded] = createSignal(false);
  let layer: string | null = null;
  let popover: HTMLDivElement | undefined;
  let bubble: HTMLDivElement | undefined;

  const close = () => {
    if (layer) modalStack.pop(layer);
    layer = null;
    setExpanded(false);
    document.removeEventListener("pointerdown", outside, true);
  };
  const outside = (e: Event) => {
    const target = e.target as Node;
    if (popover?.contains(target) || bubble?.contains(target)) return;
    close();
  };
  const open = () => {
    if (expanded()) return;
    layer = modalStack.push({ onClose: close, priority: ModalPriority.BACKGROUND });
    setExpanded(true);
    document.addEventListener("pointerdown", outside, true);
  };
  onCleanup(close);

  const shown = () => props.enabled && p.isVisible() && p.text() !== "";
  const long = () => p.text().length > PREVIEW_CUT;
  const cut = () => (long() ? `${p.text().slice(0, PREVIEW_CUT)}...` : p.text());

  return (
    <div role="region" aria-label={t("transcription.title")} class="preview-region">
      <Show
        when={shown()}
        fallback={
          <Show when={rightProjection()} fallback={<div aria-hidden="true" />}>
            {(proj) => (
              <div class="history-projection" data-testid="history-projection">
                <div class="projection-label">{proj().label}</div>
                <div class={`projection-text ${previewSizeClass(proj().text)}`}>{proj().text}</div>
              </div>
            )}
          </Show>
        }
      >
        <Show
          when={!p.isSilenceResult()}
          fallback={
            <div class="preview-bubble silence text-sm" data-testid="preview-bubble">
              {t("audioInput.noSoundDetectedPrefix")}{" "}
              <button type="button" class="link-button" onClick={() => props.onOpenMicSettings?.()}>
                {t("audioInput.micSettingsLink")}
              </button>
              {t("audioInput.noSoundDetectedSuffix")}
              <Show when={getPlatformInfo().isWsl}>
                <br />
                <span class="preview-wsl">{t("audioInput.wslPassthroughTooltip")}</span>
              </Show>
            </div>
          }
        >
          <div
            ref={bubble}
            class={`preview-bubble ${previewSizeClass(cut())}`}
            classList={{
              fading: p.isFading(),
              original: p.isShowingOriginal(),
              transforming: p.isTransforming(),
              expandable: long(),
            }}
            data-testid="preview-bubble"
            role={long() ? "button" : undefined}
            tabIndex={long() ? 0 : undefined}
            onClick={() => long() && open()}
            onKeyDown={(e) => {
              if (long() && e.key === "Enter") {
                e.preventDefault();
                open();
              }
            }}
          >
            <Words text={cut()} />
          </div>
          <Show when={expanded()}>
            <div
              ref={popover}
              class="preview-popover"
              role="dialog"
              aria-label={t("transcription.title")}
              style={{ "z-index": String(modalStack.getZIndex(layer ?? "") ?? 100) }}
            >
              <div class="preview-popover-head">
                <span>{t("transcription.title")}</span>
                <button
                  type="button"
                  class="icon-button"
                  aria-label={t("common.close")}
                  title={t("common.close")}
                  onClick={close}
                >
                  <Icon name="close" size={16} />
                </button>
              </div>
              <div class="preview-popover-text">{p.fullText() || p.text()}</div>
            </div>
          </Show>
        </Show>
      </Show>
    </div>
  );
}
