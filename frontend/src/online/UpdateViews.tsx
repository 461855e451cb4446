// The update dialog, the installing overlay, the update pill and the version indicator.
import { Show, createSignal } from "solid-js";
import { Icon } from "../components/Icon";
import { Modal } from "../components/Modal";
import { Z_INDEX } from "../components/ModalStack";
import { useCopyFeedback } from "../components/timed";
import { t } from "../i18n";
import { endpointStore, isDevelopment, isLocalApi } from "../services/endpoints";
import { renderReleaseNotes, versionLabel } from "./markdown";

export function UpdateModal(props: {
  isOpen?: boolean;
  version?: string | null;
  releaseNotes?: string | null;
  onUpdate: () => void;
  onLater: () => void;
}) {
  return (
    <Modal
      isOpen={props.isOpen}
      maxWidth="max-w-lg"
      onClose={() => props.onLater()}
      ariaLabelledBy="update-title"
    >
      <div class="update-modal" data-testid="update-modal">
        <div class="update-modal-header">
          <Icon name="update-available" size={22} color="#38bdf8" />
          <div>
            <h2 id="update-title">{t("update.updateAvailable")}</h2>
            <div class="update-version">
              {t("update.versionLabel", { version: props.version ?? "" })}
            </div>
          </div>
        </div>
        <Show when={(props.releaseNotes ?? "") !== ""}>
          {/* Escaped first, then only headings, bold, code, lists and line breaks are added. */}
          <div class="release-notes" innerHTML={renderReleaseNotes(props.releaseNotes ?? "")} />
        </Show>
        <div class="update-actions">
          <button type="button" class="btn" onClick={() => props.onLater()}>
            {t("update.later")}
          </button>
          <button type="button" class="btn btn-primary" onClick={() => props.onUpdate()}>
            <Icon name="update-available" size={14} /> {t("update.updateNow")}
          </button>
        </div>
      </div>
    </Modal>
  );
}

export function InstallingOverlay(props: {
  visible?: boolean;
  message?: string;
  subtext?: string;
}) {
  return (
    <Show when={props.visible}>
      <div
        class="installing-overlay"
        role="status"
        aria-live="polite"
        aria-label={props.message ?? "Loading..."}
        style={{ "z-index": String(Z_INDEX.BLOCKING) }}
      >
        <div class="two-ring-spinner" aria-hidden="true">
          <span class="ring outer" />
          <span class="ring inner" />
        </div>
        <p>{props.message ?? "Loading..."}</p>
        <Show when={props.subtext}>
          <p class="installing-sub">{props.subtext}</p>
        </Show>
      </div>
    </Show>
  );
}

export function UpdatePill(props: { visible: boolean; onClick: () => void }) {
  return (
    <Show when={props.visible}>
      <button
        type="button"
        class="update-pill"
        data-testid="update-pill"
        onClick={() => props.onClick()}
      >
        <Icon name="update-available" size={13} /> {t("update.update")}
      </button>
    </Show>
  );
}

export interface VersionIndicatorProps {
  appVersion: string | null;
  buildDiagnostics: () => Promise<string>;
  /** Development builds: sign out before the API endpoint changes. */
  signOut?: () => Promise<void>;
  recheckServer?: () => Promise<void>;
}

export function VersionIndicator(props: VersionIndicatorProps) {
  const [hover, setHover] = createSignal(false);
  const copy = useCopyFeedback({ feedbackDuration: 2000 });
  const label = () => {
    if (copy.isCopied()) return t("common.copied");
    if (hover()) return t("versionIndicator.copyDebugInfo");
    return versionLabel(props.appVersion ?? "");
  };
  const toggleEndpoint = async () => {
    const next = endpointStore.get() === "staging" ? "development" : "staging";
    await props.signOut?.().catch(() => undefined);
    endpointStore.set(next);
    await props.recheckServer?.();
  };
  return (
    <Show when={props.appVersion}>
      <span class="version-indicator-inner">
        <Show when={isDevelopment()}>
          <button
            type="button"
            class="api-toggle"
            title={t("versionIndicator.toggleApiEndpoint")}
            onClick={() => void toggleEndpoint()}
          >
            ({isLocalApi() ? t("versionIndicator.apiLocal") : t("versionIndicator.apiRemote")})
          </button>
        </Show>
        <button
          type="button"
          class="version-button"
          classList={{ copied: copy.isCopied() }}
          data-testid="version-indicator"
          onMouseEnter={() => setHover(true)}
          onMouseLeave={() => setHover(false)}
          onClick={() => void props.buildDiagnostics().then((text) => copy.copy(text))}
        >
          {label()}
        </button>
      </span>
    </Show>
  );
}
