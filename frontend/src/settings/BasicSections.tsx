// Sections whose full screens belong to later work (account, customize, cloud sync, MCP
// server, data, about). Each shows the plain settings it already can, with the
// section's own title and element id, so search, navigation and highlighting work.
import { Show, createSignal } from "solid-js";
import { t, type TranslationKey } from "../i18n";
import { setVerboseLogs, VERBOSE_LOGS_KEY } from "../services/log";
import { setMcpServerEnabled } from "../stores/settings";
import type { AppSettings } from "../stores/settingsTypes";
import { getSettingsContext } from "./context";
import { SettingRow, SettingsSection, SettingToggle } from "./controls";

type BoolKey = { [K in keyof AppSettings]: AppSettings[K] extends boolean ? K : never }[keyof AppSettings];

function BoolToggle(props: { key: BoolKey; label: TranslationKey; hint?: TranslationKey; defaultOn?: boolean }) {
  const ctx = getSettingsContext();
  const on = () => {
    const v = ctx.settings()?.[props.key];
    return props.defaultOn === false ? v === true : v !== false;
  };
  return (
    <SettingToggle
      label={t(props.label)}
      hint={props.hint ? t(props.hint) : undefined}
      checked={on()}
      onchange={(v) => void ctx.updateSetting(props.key, v).catch(() => undefined)}
    />
  );
}

export function AccountSection() {
  const ctx = getSettingsContext();
  return (
    <SettingsSection title={t("settings.account")} icon="user">
      <SettingRow label={t("settings.account")}>
        <span class="setting-value">{ctx.isAuthenticated() ? t("account.linked") : t("account.anonymous")}</span>
      </SettingRow>
    </SettingsSection>
  );
}


export function CustomModelsSection() {
  return (
    <SettingsSection title={t("customModel.title")} icon="upload">
      <p class="setting-hint-line">{t("customModel.sectionHint")}</p>
    </SettingsSection>
  );
}



export function CustomizeSection() {
  return (
    <SettingsSection title={t("customize.title")} icon="sliders">
      <BoolToggle key="show_realtime_preview" label="customize.showTranscriptionPreview" hint="customize.showTranscriptionPreviewHint" />
      <BoolToggle key="show_output_confirmations" label="customize.showOutputConfirmations" hint="customize.showOutputConfirmationsHint" />
      <BoolToggle key="show_copy_last_button" label="customize.showCopyLastButton" hint="customize.showCopyLastButtonHint" />
      <BoolToggle key="show_hotkey_changer" label="customize.showHotkeyChanger" hint="customize.showHotkeyChangerHint" />
      <BoolToggle key="show_input_changer" label="customize.showInputChanger" hint="customize.showInputChangerHint" />
      <BoolToggle key="show_transcription_speed" label="customize.showTranscriptionSpeed" hint="customize.showTranscriptionSpeedHint" defaultOn={false} />
      <BoolToggle key="minimize_to_tray_on_close" label="customize.minimizeToTrayOnClose" hint="customize.minimizeToTrayOnCloseHint" defaultOn={false} />
    </SettingsSection>
  );
}

export function CloudSyncSection() {
  const ctx = getSettingsContext();
  return (
    <SettingsSection title={t("cloudSync.title")} id="cloud-sync" icon="refresh">
      <Show when={ctx.isAuthenticated()} fallback={<p class="setting-hint-line">{t("cloudSync.setupCaption")}</p>}>
        <BoolToggle key="cloud_sync_enabled" label="cloudSync.label" hint="cloudSync.hint" defaultOn={false} />
      </Show>
    </SettingsSection>
  );
}

export function McpServerSection() {
  const ctx = getSettingsContext();
  return (
    <SettingsSection title={t("mcpServer.title")} id="mcp-server" icon="tool">
      <SettingToggle
        label={t("mcpServer.label")}
        hint={t("mcpServer.hint")}
        checked={ctx.settings()?.mcp_server_enabled === true}
        onchange={(v) => void setMcpServerEnabled(v).catch(() => undefined)}
      />
    </SettingsSection>
  );
}

export function DataSection() {
  return (
    <SettingsSection title={t("data.title")} id="data-section" icon="lock">
      <BoolToggle key="telemetry_enabled" label="data.helpImprove" hint="data.helpImproveHint" />
    </SettingsSection>
  );
}

export function AboutSection(props: { appVersion?: () => string }) {
  const [verbose, setVerbose] = createSignal(
    (() => {
      try {
        return localStorage.getItem(VERBOSE_LOGS_KEY) === "true";
      } catch {
        return false;
      }
    })(),
  );
  return (
    <SettingsSection title={t("about.title")} icon="info">
      <Show when={props.appVersion?.()}>
        {(v) => (
          <SettingRow label="Murmurline">
            <span class="setting-value">v{v()}</span>
          </SettingRow>
        )}
      </Show>
      <SettingToggle label={t("about.verboseLogs")} hint={t("about.verboseLogsHint")} checked={verbose()} onchange={(v) => {
          setVerboseLogs(v);
          setVerbose(v);
        }} />
      <p class="setting-hint-line">{t("about.copyright")}</p>
    </SettingsSection>
  );
}
