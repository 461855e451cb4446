// The product header and its one status line, in which the tagline, "History", the
// recording time and the open-mic badge cross-fade in place.
import { createSignal, onCleanup } from "solid-js";
import { t } from "../../i18n";

export const TAGLINE_MS = 5000;

export interface BrandingHeaderProps {
  isRecording: boolean;
  recordingTime: number;
  formatTime: (seconds: number) => string;
  subtitleReady: boolean;
  isOpenMicActive: boolean;
  isShowingHistory: boolean;
}

export function BrandingHeader(props: BrandingHeaderProps) {
  const [early, setEarly] = createSignal(true);
  const timer = setTimeout(() => setEarly(false), TAGLINE_MS);
  onCleanup(() => clearTimeout(timer));

  const tagline = () =>
    props.subtitleReady && early() && !props.isRecording && !props.isShowingHistory;
  const history = () => props.isShowingHistory && !props.isRecording;
  const time = () => props.isRecording && !props.isOpenMicActive;
  const openMic = () => props.isRecording && props.isOpenMicActive;

  return (
    <header class="branding-header">
      <div class="branding-row">
        <img src="/images/murmurline-logo.svg" alt="" class="branding-logo" height="32" />
        <h1 class="branding-title">Murmurline</h1>
      </div>
      <div class="status-line">
        <span
          class="status-text status-tagline"
          classList={{ shown: tagline() }}
          aria-hidden={!tagline()}
        >
          {t("branding.tagline")}
        </span>
        <span
          class="status-text status-history"
          classList={{ shown: history() }}
          aria-hidden={!history()}
        >
          {t("transcription.history")}
        </span>
        <span
          class="status-text status-time"
          classList={{ shown: time() }}
          aria-hidden={!time()}
          data-testid={time() ? "recording-timer" : undefined}
        >
          {props.formatTime(props.recordingTime)}
        </span>
        <span
          class="status-text status-openmic"
          classList={{ shown: openMic() }}
          aria-hidden={!openMic()}
        >
          {t("audioInput.openMic")}
        </span>
      </div>
    </header>
  );
}
