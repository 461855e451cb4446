// Upper-left corner: the maker's service or the internet cannot be reached.
import { Show, createSignal } from "solid-js";
import { t } from "../i18n";
import { buildModeWord } from "../main/dictation/classifyError";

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
    src().isInternetReachable() ? `${buildModeWord()} ${t("offline.serverOffline")}` : t("offline.noConnection");
  const tip = () =>
    src().isInternetReachable()
      ? src().isSignedIn()
        ? t("offline.mostFeaturesWork")
        : t("offline.demoOffline")
      : src().isSignedIn()
        ? t("offline.workingOffline")
        : t("offline.connectionRequired");
  return (
    <Show when={src().isConfirmedOffline()}>
      <div class="offline-banner" data-testid="offline-banner" onMouseEnter={() => setHover(true)} onMouseLeave={() => setHover(false)}>
        <span class="offline-dot" aria-hidden="true" />
        <span>{text()}</span>
        <Show when={hover()}>
          <div class="offline-tooltip" role="tooltip">
            {tip()}
          </div>
        </Show>
      </div>
    </Show>
  );
}
