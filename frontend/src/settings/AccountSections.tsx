// Settings sections of the account and its data: Account, Customize, Cloud Sync, MCP
// Server, Data and About.
import { For, Show, createSignal, onCleanup, type JSX } from "solid-js";
import { AccountSection as AccountBody } from "../account/AccountSection";
import { Icon } from "../components/Icon";
import { Modal } from "../components/Modal";
import { useCopyFeedback } from "../components/timed";
import { t, type TranslationKey } from "../i18n";
import { AboutBody } from "../online/AboutSection";
import { LINKS } from "../services/endpoints";
import { openExternalUrl } from "../services/openExternalUrl";
import { refreshSettingsFromBackend, setMcpServerEnabled } from "../stores/settings";
import type { AppSettings } from "../services/settingsTypes";
import { cloudSync, type SyncResult } from "../sync/cloudSync";
import { getSettingsContext } from "./context";
import { SettingRow, SettingsSection, SettingToggle } from "../components/controls";
import { MCP_SETUP_PROMPT } from "./mcpPrompt";
import { MAKER_DOCS_ORIGIN } from "../config";
import { createDataSection, type DataSectionState } from "./dataSectionStore";

type BoolKey = {
  [K in keyof AppSettings]: AppSettings[K] extends boolean ? K : never;
}[keyof AppSettings];

export const CUSTOMIZE_ROWS: {
  key: BoolKey;
  label: TranslationKey;
  hint: TranslationKey;
  default: boolean;
}[] = [
  {
    key: "show_hotkey_changer",
    label: "customize.showHotkeyChanger",
    hint: "customize.showHotkeyChangerHint",
    default: true,
  },
  {
    key: "show_realtime_preview",
    label: "customize.showTranscriptionPreview",
    hint: "customize.showTranscriptionPreviewHint",
    default: true,
  },
  {
    key: "show_output_confirmations",
    label: "customize.showOutputConfirmations",
    hint: "customize.showOutputConfirmationsHint",
    default: true,
  },
  {
    key: "show_copy_last_button",
    label: "customize.showCopyLastButton",
    hint: "customize.showCopyLastButtonHint",
    default: true,
  },
  {
    key: "show_input_changer",
    label: "customize.showInputChanger",
    hint: "customize.showInputChangerHint",
    default: true,
  },
  {
    key: "show_model_switcher",
    label: "customize.showModelSwitcher",
    hint: "customize.showModelSwitcherHint",
    default: true,
  },
  {
    key: "show_transcription_speed",
    label: "customize.showTranscriptionSpeed",
    hint: "customize.showTranscriptionSpeedHint",
    default: false,
  },
  {
    key: "show_last_on_hover",
    label: "customize.showLastOnHover",
    hint: "customize.showLastOnHoverHint",
    default: true,
  },
  {
    key: "minimize_to_tray_on_close",
    label: "customize.minimizeToTrayOnClose",
    hint: "customize.minimizeToTrayOnCloseHint",
    default: true,
  },
];

export function AccountSettingsSection() {
  return (
    <AccountBody
      frame={(p) => (
        <SettingsSection title={p.title} icon="user">
          {p.children}
        </SettingsSection>
      )}
    />
  );
}

export function CustomizeSection() {
  const ctx = getSettingsContext();
  return (
    <SettingsSection title={t("customize.title")} icon="sliders">
      <For each={CUSTOMIZE_ROWS}>
        {(row) => (
          <SettingToggle
            label={t(row.label)}
            hint={t(row.hint)}
            checked={(ctx.settings()?.[row.key] ?? row.default) === true}
            onchange={(v) => void ctx.updateSetting(row.key, v).catch(() => undefined)}
          />
        )}
      </For>
    </SettingsSection>
  );
}

export function McpServerSection() {
  const ctx = getSettingsContext();
  const [error, setError] = createSignal<string | null>(null);
  const [hint, setHint] = createSignal(false);
  const copy = useCopyFeedback({ feedbackDuration: 2000 });
  let errorTimer: ReturnType<typeof setTimeout> | null = null;
  let hintTimer: ReturnType<typeof setTimeout> | null = null;
  onCleanup(() => {
    if (errorTimer !== null) clearTimeout(errorTimer);
    if (hintTimer !== null) clearTimeout(hintTimer);
    copy.cleanup();
  });
  const change = async (v: boolean) => {
    setError(null);
    try {
      await setMcpServerEnabled(v);
    } catch (err) {
      setError(err instanceof Error && err.message ? err.message : t("mcpServer.errorGeneric"));
      if (errorTimer !== null) clearTimeout(errorTimer);
      errorTimer = setTimeout(() => setError(null), 4000);
      // The backend may have saved the key although the server did not start: show what is stored.
      void refreshSettingsFromBackend().catch(() => undefined);
    }
  };
  const copyPrompt = async () => {
    await copy.copy(MCP_SETUP_PROMPT);
    setHint(true);
    if (hintTimer !== null) clearTimeout(hintTimer);
    hintTimer = setTimeout(() => setHint(false), 2500);
  };
  const doc = (path: string, label: string) => (
    <button
      type="button"
      class="link-button inline"
      title={t("mcpServer.openDoc")}
      onClick={() => void openExternalUrl(`${MAKER_DOCS_ORIGIN}${path}`)}
    >
      {label}
    </button>
  );
  return (
    <SettingsSection title={t("mcpServer.title")} id="mcp-server" icon="tool">
      <SettingToggle
        label={t("mcpServer.label")}
        hint={t("mcpServer.hint")}
        checked={ctx.settings()?.mcp_server_enabled === true}
        onchange={(v) => void change(v)}
      />
      <Show when={error()}>
        <p class="setting-error" role="alert">
          {error()}
        </p>
      </Show>
      <div class="setting-row">
        <button
          type="button"
          class="btn"
          data-testid="copy-mcp-prompt"
          onClick={() => void copyPrompt()}
        >
          <Icon name={copy.isCopied() ? "check" : "copy"} size={14} />{" "}
          {copy.isCopied() ? t("mcpServer.copyPromptCopied") : t("mcpServer.copyPrompt")}
        </button>
        <Show when={hint()}>
          <span class="setting-hint-line">{t("mcpServer.copyPromptHint")}</span>
        </Show>
      </div>
      <p class="setting-hint-line">
        {t("mcpServer.noteCliPre")}
        {doc("/cli", t("mcpServer.noteCli"))}
        {t("mcpServer.noteMid")}
        {doc("/mcp", t("mcpServer.noteMcp"))}
        {t("mcpServer.notePost")}
      </p>
    </SettingsSection>
  );
}

export function DataSection() {
  const ctx = getSettingsContext();
  const d = createDataSection();
  return (
    <SettingsSection title={t("data.title")} id="data-section" icon="lock">
      <SettingToggle
        label={t("data.helpImprove")}
        hint={t("data.helpImproveHint")}
        docsUrl={LINKS.telemetryDocs}
        docsTooltip={t("data.telemetryDocsTooltip")}
        checked={ctx.settings()?.telemetry_enabled !== false}
        onchange={(v) => void ctx.updateSetting("telemetry_enabled", v).catch(() => undefined)}
      />
      <ExportRow d={d} />
      <DeleteRow d={d} />
      <DeleteConfirm d={d} />
      <p class="setting-hint-line legal-links">
        <button type="button" class="link-button" onClick={() => void openExternalUrl(LINKS.terms)}>
          {t("data.termsOfService")}
        </button>{" "}
        ·{" "}
        <button
          type="button"
          class="link-button"
          onClick={() => void openExternalUrl(LINKS.privacy)}
        >
          {t("data.privacyPolicy")}
        </button>
      </p>
    </SettingsSection>
  );
}

function ExportRow(props: { d: DataSectionState }) {
  const d = props.d;
  // While the button cannot be pressed its row says why, and takes the focus so that the
  // keyboard reaches the reason too (a disabled button is no Tab stop).
  const rowTip = () => (!d.signedIn() || d.forbidden() ? d.buttonTitle() : undefined);
  return (
    <div
      classList={{ "disabled-row": !d.signedIn() }}
      title={rowTip()}
      tabIndex={rowTip() ? 0 : undefined}
      data-testid="export-row"
    >
      <SettingRow label={t("data.yourData")} hint={t("data.exportHint")}>
        <Show when={d.saved()}>
          <span class="saved-tag">{t("data.saved")}</span>
        </Show>
        <button
          type="button"
          class="btn"
          data-testid="export-button"
          title={d.buttonTitle()}
          disabled={!d.signedIn() || d.checking() || d.exporting() || d.forbidden()}
          onClick={() => void d.exportData()}
        >
          {d.buttonText()}
        </button>
      </SettingRow>
      <Show when={d.exportError()}>
        <p class="setting-error" role="alert">
          {d.exportError()}
        </p>
      </Show>
    </div>
  );
}

function DeleteRow(props: { d: DataSectionState }) {
  const d = props.d;
  return (
    <div
      classList={{ "disabled-row": !d.signedIn() }}
      title={d.signedIn() ? undefined : t("data.deleteNotLoggedIn")}
      tabIndex={d.signedIn() ? undefined : 0}
    >
      <SettingRow label={t("data.deleteAccount")}>
        <Show
          when={d.signedIn() && d.unlocked()}
          fallback={
            <button
              type="button"
              class="btn"
              disabled={!d.signedIn()}
              title={d.signedIn() ? undefined : t("data.deleteNotLoggedIn")}
              onClick={() => d.setConfirmOpen(true)}
              data-testid="unlock-delete"
            >
              <Icon name="lock" size={13} /> {t("data.unlock")}
            </button>
          }
        >
          <Show
            when={!d.deleting()}
            fallback={
              <button
                type="button"
                class="btn btn-danger"
                aria-label={t("data.deletingAccount")}
                disabled
              >
                <span class="spinner-sm" aria-hidden="true" />
              </button>
            }
          >
            <button
              type="button"
              class="btn btn-danger"
              data-testid="delete-account"
              onClick={() => void d.deleteAccount()}
            >
              {t("data.deleteButton")}
            </button>
          </Show>
        </Show>
      </SettingRow>
      <Show when={d.deleteError()}>
        <p class="setting-error" role="alert">
          {d.deleteError()}
        </p>
      </Show>
    </div>
  );
}

function DeleteConfirm(props: { d: DataSectionState }) {
  const d = props.d;
  return (
    <Modal
      isOpen={d.confirmOpen()}
      maxWidth="max-w-md"
      onClose={() => d.setConfirmOpen(false)}
      ariaLabelledBy="delete-account-title"
      zIndex={60}
    >
      <div class="confirm-dialog">
        <Icon name="warning" size={32} color="#F87171" />
        <h2 class="confirm-title" id="delete-account-title">
          {t("data.deleteModalTitle")}
        </h2>
        <p class="confirm-message">
          {t("data.deleteModalBody")} <strong>{t("data.deleteModalPermanently")}</strong>{" "}
          {t("data.deleteModalYourAccount")}
        </p>
        <ol class="confirm-list">
          <li>{t("data.deleteModalItem1")}</li>
          <li>{t("data.deleteModalItem2")}</li>
        </ol>
        <div class="confirm-actions">
          <button type="button" class="btn btn-secondary" onClick={() => d.setConfirmOpen(false)}>
            {t("data.deleteModalCancel")}
          </button>
          <button
            type="button"
            class="btn btn-danger"
            onClick={() => {
              d.setConfirmOpen(false);
              d.setUnlocked(true);
            }}
          >
            {t("data.deleteModalConfirm")}
          </button>
        </div>
      </div>
    </Modal>
  );
}

const RESULT_TEXT = (r: SyncResult): { text: string; error: boolean } => {
  switch (r.status) {
    case "ok":
      if (r.pendingModel || r.pendingTransformModel)
        return { text: t("cloudSync.resultPendingModel"), error: false };
      return {
        text: r.changed ? t("cloudSync.resultOk") : t("cloudSync.resultNoChange"),
        error: false,
      };
    case "nothing-stored":
      return { text: t("cloudSync.resultNothingStored"), error: false };
    case "offline":
      return { text: t("cloudSync.resultOffline"), error: true };
    default:
      return { text: t("cloudSync.resultError"), error: true };
  }
};

/** The two ways a sync can go: the cloud copy onto this device, or this device's onto it. */
function SyncDirections(props: { inFlight: boolean; onPick: (d: "pull" | "push") => void }) {
  return (
    <div class="sync-directions">
      <button
        type="button"
        class="sync-direction"
        disabled={!cloudSync.cloudHasServerData() || props.inFlight}
        title={cloudSync.cloudHasServerData() ? undefined : t("cloudSync.noData")}
        onClick={() => props.onPick("pull")}
      >
        <Icon name="download" size={18} />
        <strong>{t("cloudSync.pullTitle")}</strong>
        <span>
          {cloudSync.cloudHasServerData() ? t("cloudSync.pullHint") : t("cloudSync.noData")}
        </span>
      </button>
      <button
        type="button"
        class="sync-direction"
        disabled={props.inFlight}
        onClick={() => props.onPick("push")}
      >
        <Icon name="upload" size={18} />
        <strong>{t("cloudSync.pushTitle")}</strong>
        <span>{t("cloudSync.pushHint")}</span>
      </button>
    </div>
  );
}

export function CloudSyncSection() {
  const ctx = getSettingsContext();
  const [open, setOpen] = createSignal(false);
  const [direction, setDirection] = createSignal<"pull" | "push" | null>(null);
  const [result, setResult] = createSignal<SyncResult | null>(null);
  const enabled = () => ctx.settings()?.cloud_sync_enabled === true;
  const inFlight = cloudSync.cloudSyncInFlight;
  const confirm = async () => {
    const d = direction();
    const r =
      d === "pull" ? await cloudSync.pullCloudSettings() : await cloudSync.pushCloudSettings();
    setResult(r);
    setDirection(null);
  };
  return (
    <SettingsSection title={t("cloudSync.title")} id="cloud-sync" icon="refresh">
      <SettingRow label={t("cloudSync.label")} hint={t("cloudSync.hint")}>
        <button
          type="button"
          class="btn"
          data-testid="cloud-sync-button"
          onClick={() => {
            setResult(null);
            setDirection(null);
            setOpen(true);
          }}
        >
          <Icon name="refresh" size={14} />{" "}
          {enabled() ? t("cloudSync.button") : t("cloudSync.setupButton")}
        </button>
      </SettingRow>
      <Modal
        isOpen={open()}
        maxWidth="max-w-md"
        zIndex={60}
        ariaLabelledBy="cloud-sync-title"
        onClose={() => {
          setOpen(false);
          setDirection(null);
        }}
      >
        <div class="cloud-sync-dialog" data-testid="cloud-sync-dialog">
          <h2 id="cloud-sync-title" class="confirm-title">
            {t("cloudSync.modalTitle")}
          </h2>
          <Show
            when={enabled()}
            fallback={
              <>
                <p class="confirm-message">{t("cloudSync.setupCaption")}</p>
                <button
                  type="button"
                  class="btn btn-primary"
                  onClick={() =>
                    void cloudSync.enableCloudSync(() =>
                      ctx.updateSetting("cloud_sync_enabled", true),
                    )
                  }
                >
                  {t("cloudSync.enable")}
                </button>
              </>
            }
          >
            <Show when={!direction() && !result()}>
              <p class="confirm-message">{t("cloudSync.modalPrompt")}</p>
            </Show>
            <Show when={result()}>
              {(r) => (
                <p class="sync-result" classList={{ error: RESULT_TEXT(r()).error }} role="status">
                  {RESULT_TEXT(r()).text}
                </p>
              )}
            </Show>
            <Show when={!result() && !direction()}>
              <SyncDirections inFlight={inFlight()} onPick={setDirection} />
            </Show>
            <Show when={direction()}>
              {(d) => (
                <>
                  <p class="confirm-message">
                    {d() === "pull" ? t("cloudSync.confirmPull") : t("cloudSync.confirmPush")}
                  </p>
                  <div class="confirm-actions">
                    <button
                      type="button"
                      class="btn"
                      disabled={inFlight()}
                      onClick={() => setDirection(null)}
                    >
                      {t("common.back")}
                    </button>
                    <button
                      type="button"
                      class="btn btn-primary"
                      disabled={inFlight()}
                      onClick={() => void confirm()}
                    >
                      {inFlight() ? t("cloudSync.syncing") : t("cloudSync.confirmAction")}
                    </button>
                  </div>
                </>
              )}
            </Show>
          </Show>
        </div>
      </Modal>
    </SettingsSection>
  );
}

export function AboutSettingsSection(): JSX.Element {
  return (
    <SettingsSection title={t("about.title")} icon="info">
      <AboutBody />
    </SettingsSection>
  );
}
