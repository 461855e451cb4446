// The About section of the settings: version, updates, verbose logging and links.
import { For, Show, createSignal, onCleanup, onMount } from "solid-js";
import { Icon, type IconName } from "../components/Icon";
import { t } from "../i18n";
import { LINKS, isDevelopment } from "../services/endpoints";
import { VERBOSE_LOGS_KEY, setVerboseLogs } from "../services/log";
import { openExternalUrl } from "../services/openExternalUrl";
import { displayAddress } from "./markdown";
import { updaterStore, type UpdaterStore } from "./updater";
import { SettingToggle } from "../components/controls";

const verboseOn = () => {
  try {
    return window.localStorage.getItem(VERBOSE_LOGS_KEY) === "true";
  } catch {
    return false;
  }
};

export function AboutBody(props: { updater?: UpdaterStore }) {
  const u = () => props.updater ?? updaterStore;
  const [badge, setBadge] = createSignal<"latest" | "failed" | null>(null);
  const [verbose, setVerbose] = createSignal(verboseOn());
  let badgeTimer: ReturnType<typeof setTimeout> | null = null;
  onMount(() => void u().initUpdater());
  onCleanup(() => badgeTimer !== null && clearTimeout(badgeTimer));

  const check = async () => {
    const result = await u().checkForUpdates(false);
    setBadge(result === true ? null : result === false ? "latest" : "failed");
    if (badgeTimer !== null) clearTimeout(badgeTimer);
    badgeTimer = setTimeout(() => setBadge(null), 2500);
  };
  const links: { key: string; icon: IconName; url: string }[] = [
    { key: "about.website", icon: "globe", url: LINKS.home },
    { key: "about.support", icon: "message", url: LINKS.support },
    { key: "about.docs", icon: "book", url: LINKS.docs },
    { key: "about.discord", icon: "brand-discord", url: LINKS.discord },
  ];

  return (
    <div class="about-section" data-testid="about-section">
      <div class="settings-row">
        <span class="settings-row-label">{t("version.version")}</span>
        <span class="about-version">
          {u().currentVersion() || "..."}
          <Show when={isDevelopment()}> (Dev)</Show>
        </span>
        <button
          type="button"
          class="icon-button"
          aria-label={t("update.viewReleaseNotes")}
          title={t("update.viewReleaseNotes")}
          onClick={() => u().openReleaseNotes()}
        >
          <Icon name="release-notes" size={16} />
        </button>
      </div>
      <div class="settings-row">
        <Show when={badge() === "latest"}>
          <span class="about-badge latest">{t("about.latest")}</span>
        </Show>
        <Show when={badge() === "failed"}>
          <span class="about-badge failed" role="alert">
            {t("about.updateCheckFailed")}
          </span>
        </Show>
        <button
          type="button"
          class="btn"
          disabled={u().isChecking()}
          onClick={() => void check()}
          data-testid="check-updates"
        >
          <Show
            when={u().isChecking()}
            fallback={
              u().updateStatus() === "available"
                ? t("about.updateTo", { version: u().updateVersion() ?? "" })
                : t("version.checkForUpdates")
            }
          >
            <span class="spinner-sm" aria-hidden="true" /> {t("about.checking")}
          </Show>
        </button>
      </div>
      <SettingToggle
        label={t("about.verboseLogs")}
        hint={t("about.verboseLogsHint")}
        checked={verbose()}
        onchange={(on) => {
          setVerboseLogs(on);
          setVerbose(on);
        }}
      />
      <div class="about-links">
        <For each={links}>
          {(l) => (
            <button
              type="button"
              class="btn"
              title={displayAddress(l.url)}
              onClick={() => void openExternalUrl(l.url)}
            >
              <Icon name={l.icon} size={14} color="currentColor" /> {t(l.key)}
            </button>
          )}
        </For>
      </div>
      <p class="about-footer">
        <a
          href={LINKS.company}
          role="link"
          tabIndex={0}
          onClick={(e) => (e.preventDefault(), void openExternalUrl(LINKS.company))}
          onKeyDown={(e) =>
            (e.key === "Enter" || e.key === " ") &&
            (e.preventDefault(), void openExternalUrl(LINKS.company))
          }
        >
          {t("about.copyright")}
        </a>{" "}
        ·{" "}
        <button
          type="button"
          class="link-button"
          onClick={() => void openExternalUrl(`${LINKS.home}/attribution`)}
        >
          {t("about.licenses")}
        </button>
      </p>
    </div>
  );
}
