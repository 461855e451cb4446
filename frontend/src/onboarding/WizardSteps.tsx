// The first-start wizard's steps as views, each drawn from the wizard's state (wizardStore.ts).
import { Match, Show, Switch } from "solid-js";
import { Icon } from "../components/Icon";
import { t } from "../i18n";
import { accessibility } from "../recording/accessibility";
import { LINKS } from "../services/endpoints";
import { openExternalUrl } from "../services/openExternalUrl";
import type { Wizard } from "./wizardStore";

export function WelcomeStep(props: { w: Wizard }) {
  const w = props.w;
  return (
    <>
      <h2 id="onboarding-title">{t("onboarding.welcome")}</h2>
      <p>{t("onboarding.welcomeDescription")}</p>
      <div class="onboarding-telemetry">
        <label>
          <input
            type="checkbox"
            checked={w.telemetry()}
            onChange={(e) => w.setTelemetry(e.currentTarget.checked)}
          />
          <span>{t("onboarding.telemetryLabel")}</span>
        </label>
        <button
          type="button"
          class="icon-button onboarding-docs"
          title={t("onboarding.telemetryDocsTooltip")}
          aria-label={t("onboarding.telemetryDocsTooltip")}
          onClick={() => void openExternalUrl(LINKS.telemetryDocs)}
        >
          <Icon name="book" size={13} />
        </button>
      </div>
      <p class="onboarding-hint">{t("onboarding.telemetryHint")}</p>
    </>
  );
}

export function PermissionsStep(props: { w: Wizard }) {
  const w = props.w;
  return (
    <>
      <h2 id="onboarding-title">{t("onboarding.permissionsTitle")}</h2>
      <div class="onboarding-permission">
        <div>
          <strong>{t("onboarding.micPermissionTitle")}</strong>
          <p>{t("onboarding.micPermissionDescription")}</p>
        </div>
        <Switch
          fallback={
            <button type="button" class="btn btn-primary" onClick={() => void w.grantMic()}>
              {t("onboarding.micPermissionGrant")}
            </button>
          }
        >
          <Match when={w.mic.status() === "authorized"}>
            <span class="onboarding-badge ok">{t("onboarding.micPermissionGranted")}</span>
          </Match>
          <Match when={w.mic.status() === "denied" || w.mic.status() === "restricted"}>
            <span class="onboarding-badge bad">{t("onboarding.micPermissionDenied")}</span>
            <button type="button" class="btn" onClick={() => void w.mic.openMicSettings()}>
              {t("onboarding.micPermissionOpenSettings")}
            </button>
          </Match>
        </Switch>
      </div>
      <div class="onboarding-permission">
        <div>
          <strong>{t("onboarding.axPermissionTitle")}</strong>
          <p>{t("onboarding.axPermissionDescription")}</p>
        </div>
        <Switch
          fallback={
            <div class="onboarding-permission-actions">
              <button type="button" class="btn btn-primary" onClick={() => void w.grantPaste()}>
                {t("onboarding.axPermissionGrant")}
              </button>
              <button type="button" class="btn" onClick={() => void w.useClipboard()}>
                {t("onboarding.axUseClipboard")}
              </button>
            </div>
          }
        >
          <Match when={accessibility.accessibilityGranted()}>
            <span class="onboarding-badge ok">{t("onboarding.axPermissionGranted")}</span>
          </Match>
          <Match when={w.choseClipboard()}>
            <span class="onboarding-badge">{t("onboarding.axChoseClipboard")}</span>
          </Match>
        </Switch>
      </div>
      <Show when={w.choseClipboard() && !accessibility.accessibilityGranted()}>
        <p class="onboarding-hint">{t("onboarding.axChoseClipboardNote")}</p>
      </Show>
      <Show when={w.restartNote()}>
        <p class="onboarding-hint warn">{t("onboarding.axNeedsRestart")}</p>
      </Show>
      <Show when={w.mic.status() === "authorized" && accessibility.accessibilityGranted()}>
        <p class="onboarding-hint">
          {t("onboarding.managePermissions")}{" "}
          <button type="button" class="link-button" onClick={() => void w.mic.openMicSettings()}>
            {t("onboarding.managePermissionsMic")}
          </button>{" "}
          <button
            type="button"
            class="link-button"
            onClick={() => void accessibility.openAccessibilitySettings()}
          >
            {t("onboarding.managePermissionsAx")}
          </button>
        </p>
      </Show>
      <button
        type="button"
        class="link-button onboarding-docs-link"
        onClick={() => void openExternalUrl(`${LINKS.docs}/troubleshooting/permissions`)}
      >
        <Icon name="book" size={13} /> {t("onboarding.permissionsDocsLink")}
      </button>
    </>
  );
}

export function ModelStep(props: { w: Wizard; downloading: boolean }) {
  const w = props.w;
  return (
    <>
      <h2 id="onboarding-title">{t("onboarding.downloadModel")}</h2>
      <p>{t("onboarding.downloadModelDescription")}</p>
      <Switch>
        <Match when={w.onDisk() === null}>
          <p class="onboarding-hint" role="status">
            {t("common.loading")}
          </p>
        </Match>
        <Match when={w.onDisk() === false && props.downloading}>
          <p class="onboarding-downloading">{t("onboarding.downloadingInProgress")}</p>
        </Match>
        <Match when={w.onDisk() === false}>
          <button
            type="button"
            class="btn btn-primary"
            data-testid="onboarding-download"
            onClick={w.openDownload}
          >
            {t("onboarding.downloadModelButton")}
          </button>
        </Match>
        <Match when={w.onDisk()}>
          <div class="onboarding-model" data-testid="onboarding-model">
            <Icon name="check-circle" size={16} color="#a3e635" />
            <span>
              {(w.selected() && w.models().catalogName(w.selected() ?? "")) || w.selected()}
            </span>
            <Show when={w.selected() && w.models().isRecommended?.(w.selected() ?? "")}>
              <span class="onboarding-badge ok">{t("onboarding.recommended")}</span>
            </Show>
            <button type="button" class="btn" onClick={w.openDownloadModal}>
              {t("onboarding.changeModel")}
            </button>
          </div>
        </Match>
      </Switch>
    </>
  );
}

export function ReadyStep(props: { w: Wizard }) {
  const w = props.w;
  return (
    <>
      <h2 id="onboarding-title">
        {w.hasOpenMicStep() ? t("onboarding.almostReady") : t("onboarding.readyToGo")}
      </h2>
      <p>{t("onboarding.readyToGoDescription").replace("{hotkey}", w.hotkeyText())}</p>
    </>
  );
}

export function OpenMicStep() {
  return (
    <>
      <h2 id="onboarding-title">{t("onboarding.openMicMode")}</h2>
      <p>{t("onboarding.openMicModeDescription")}</p>
      <p class="onboarding-hint">{t("onboarding.openMicModeSub")}</p>
    </>
  );
}

export function WizardNav(props: { w: Wizard }) {
  const w = props.w;
  return (
    <div class="onboarding-nav">
      <button
        type="button"
        class="btn btn-ghost"
        data-testid="onboarding-skip"
        onClick={() => void w.skip()}
      >
        {t("onboarding.skip")}
      </button>
      <div class="onboarding-nav-right">
        <Show when={w.index() > 0}>
          <button
            type="button"
            class="icon-button onboarding-back"
            aria-label={t("onboarding.back")}
            onClick={w.back}
          >
            <Icon name="arrow-left" size={18} />
          </button>
        </Show>
        <Switch
          fallback={
            <button
              type="button"
              class="onboarding-next"
              aria-label={t("onboarding.next")}
              data-testid="onboarding-next"
              onClick={() => void w.next()}
            >
              <Icon name="arrow-right" size={18} />
            </button>
          }
        >
          <Match when={w.step() === "open-mic"}>
            <button
              type="button"
              class="btn btn-primary"
              data-testid="onboarding-next"
              onClick={() => void w.next()}
            >
              {t("onboarding.iUnderstand")}
            </button>
          </Match>
          <Match when={w.isLast()}>
            <button
              type="button"
              class="btn btn-primary"
              data-testid="onboarding-next"
              onClick={() => void w.next()}
            >
              {t("onboarding.letsGo")}
            </button>
          </Match>
        </Switch>
      </div>
    </div>
  );
}
