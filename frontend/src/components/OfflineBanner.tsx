// Upper-left corner: the maker's service or the internet cannot be reached.
import { Show, createSignal, onCleanup } from "solid-js";
import { t } from "../i18n";
import { buildModeWord } from "../config";
import { steppedPulse } from "../lib/steppedPulse";

/** What the banner reads; the server-status and account stores replace the defaults. */
export interface OfflineSources {
  /** Checked at least once and not online. */
  isConfirmedOffline(): boolean;
  isInternetReachable(): boolean;
  isSignedIn(): boolean;
}

const [sources, setSources] = createSignal<OfflineSources>({
  isConfirmedOffline: () => false,
  isInternetReachable: () => true,
  isSignedIn: () => false,
});
export const setOfflineSources = (s: OfflineSources) => setSources(() => s);

export function OfflineBanner() {
  const [hover, setHover] = createSignal(false);
  const src = () => sources();
  const text = () =>
    src().isInternetReachable()
      ? `${buildModeWord()} ${t("offline.serverOffline")}`
      : t("offline.noConnection");
  const tip = () =>
    src().isInternetReachable()
      ? src().isSignedIn()
        ? t("offline.mostFeaturesWork")
        : t("offline.demoOffline")
      : src().isSignedIn()
        ? t("offline.workingOffline")
        : t("offline.connectionRequired");
  // The explanation shows on hover and on keyboard focus, and Escape puts it away.
  return (
    <Show when={src().isConfirmedOffline()}>
      <div
        class="offline-banner"
        data-testid="offline-banner"
        tabIndex={0}
        aria-describedby="offline-banner-tip"
        onMouseEnter={() => setHover(true)}
        onMouseLeave={() => setHover(false)}
        onFocus={() => setHover(true)}
        onBlur={() => setHover(false)}
        onKeyDown={(e) => e.key === "Escape" && hover() && (e.stopPropagation(), setHover(false))}
      >
        <span
          class="offline-dot"
          aria-hidden="true"
          ref={(el) => onCleanup(steppedPulse(el, "ping"))}
        />
        <span>{text()}</span>
        <Show
          when={hover()}
          fallback={
            <span id="offline-banner-tip" class="sr-only">
              {tip()}
            </span>
          }
        >
          <div id="offline-banner-tip" class="offline-tooltip" role="tooltip">
            {tip()}
          </div>
        </Show>
      </div>
    </Show>
  );
}
