// The first-start wizard over the main screen: statistics consent, (Mac) permissions, the
// speech model, how to start, and (Linux, where the hotkey needs the window's focus) open mic
// as the recording mode.
import {
  For,
  Match,
  Show,
  Switch,
  createEffect,
  createMemo,
  createSignal,
  on,
  onCleanup,
  onMount,
} from "solid-js";
import { Icon, type IconName } from "../components/Icon";
import { isTopFocusLayer, trapFocus } from "../components/ModalStack";
import { formatHotkey, hotkeyAliases, hotkeyRegisterError, hotkeyStore } from "../hotkeys/hotkeys";
import { detectWsl } from "../hotkeys/platform";
import { t } from "../i18n";
import { LanguageSelector } from "../i18n/LanguageSelector";
import { startupServices } from "../main/startupHooks";
import { accessibility } from "../recording/accessibility";
import { LINKS } from "../services/endpoints";
import { openExternalUrl } from "../services/openExternalUrl";
import { getPlatformInfo } from "../services/platform";
import { useSettings } from "../stores/settings";
import { reportFirstRun, useMicPermission } from "./micPermission";
import {
  onboardingSteps,
  onboardingStore,
  type OnboardingStore,
  type WizardStep,
} from "./onboardingStore";
import "../styles/onboarding.css";

export const onboardingTiming = { pastePollMs: 1500, pastePollLimitMs: 20000 };

export interface OnboardingWizardProps {
  onOpenDownloadModal?: () => void;
  isModalOpen?: boolean;
  isDownloadActive?: boolean;
  /** The web view's platform string; tests pass their own. */
  platform?: string;
  store?: OnboardingStore;
}

const STEP_ICON: Record<WizardStep, [IconName, string]> = {
  welcome: ["mic", "#22d3ee"],
  permissions: ["lock", "#22d3ee"],
  model: ["monitor", "#a78bfa"],
  ready: ["mouse-click", "#34d399"],
  "open-mic": ["mic", "#8b5cf6"],
};

/** Keys from these elements belong to them: Enter on a focused button presses only that button. */
const OWN_KEYS = "input, button, a, textarea, select, [role='button'], [role='switch']";

export function OnboardingWizard(props: OnboardingWizardProps) {
  const store = props.store ?? onboardingStore;
  const settings = useSettings();
  const platform = props.platform ?? navigator.platform ?? "";
  const mac = platform.startsWith("Mac");
  const linux = platform.startsWith("Linux");
  // The WSL answer and the end of a failing registration (its retries run on after start-up)
  // can come while the wizard shows; either only adds the last step, never moves the others.
  const [wsl, setWsl] = createSignal(getPlatformInfo().isWsl);
  const steps = createMemo(() =>
    onboardingSteps(platform, { wsl: wsl(), registrationFailed: hotkeyRegisterError() !== null }),
  );
  const mic = useMicPermission(() => mac);

  const [visible, setVisible] = createSignal(false);
  const [telemetry, setTelemetry] = createSignal(true);
  const [confirmSkip, setConfirmSkip] = createSignal(false);
  const [choseClipboard, setChoseClipboard] = createSignal(false);
  const [restartNote, setRestartNote] = createSignal(false);
  let consentSaved = false;
  let overlay: HTMLDivElement | undefined;
  let pollTimer: ReturnType<typeof setInterval> | null = null;
  let limitTimer: ReturnType<typeof setTimeout> | null = null;

  const index = () => Math.min(store.state().currentStep, steps().length - 1);
  const step = (): WizardStep => steps()[index()] ?? "welcome";
  const isLast = () => index() >= steps().length - 1;
  const hasOpenMicStep = () => steps().includes("open-mic");

  // Every step starts on its primary button, so Enter goes on and never lands on Skip. A
  // dialog opened from a step (the model download) keeps the focus; when it closes, the
  // focus layer below it asks `primary` where to go.
  const primary = () =>
    overlay?.querySelector<HTMLElement>('[data-testid="onboarding-next"]') ?? null;
  createEffect(
    on(
      index,
      () =>
        requestAnimationFrame(() => {
          if (overlay?.isConnected && isTopFocusLayer(overlay))
            primary()?.focus({ preventScroll: true });
        }),
      { defer: true },
    ),
  );
  const back = () => store.prevStep();

  async function saveConsent(): Promise<void> {
    if (consentSaved) return;
    consentSaved = true;
    try {
      await settings.updateSetting("telemetry_enabled", telemetry());
      // The change would travel with the next batch, after the first-run report; an
      // opt-out must be stored before the report is asked for, or its events still go.
      if (!(await settings.flushPendingPatch()))
        throw new Error("the settings patch was not stored");
    } catch (err) {
      console.error("[Onboarding] Failed to persist telemetry consent", err);
      return;
    }
    await reportFirstRun();
  }

  let advancing = false;
  async function next(): Promise<void> {
    if (advancing) return;
    advancing = true;
    try {
      if (step() === "welcome") await saveConsent();
      if (step() === "open-mic")
        await settings.updateSetting("recording_mode", "open_mic").catch(() => undefined);
      if (isLast()) store.complete();
      else store.nextStep();
    } finally {
      advancing = false;
    }
  }

  async function skip(): Promise<void> {
    setConfirmSkip(false);
    await saveConsent();
    store.skip();
  }

  const onKey = (e: KeyboardEvent) => {
    if (props.isModalOpen || confirmSkip()) return;
    if (e.key === "Escape") {
      if (index() > 0) setConfirmSkip(true);
      return;
    }
    if (e.key !== "Enter" && e.key !== " ") return;
    // A chord with Space (the dictation hotkey) is no "Next".
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const from = e.target instanceof Element ? e.target : null;
    if (from?.closest(OWN_KEYS)) return;
    e.preventDefault();
    void next();
  };

  const stopPastePoll = () => {
    if (pollTimer !== null) clearInterval(pollTimer);
    if (limitTimer !== null) clearTimeout(limitTimer);
    pollTimer = null;
    limitTimer = null;
  };

  async function grantPaste(): Promise<void> {
    setRestartNote(false);
    if (await accessibility.requestAccessibilityPermission()) return;
    await accessibility.openAccessibilitySettings();
    stopPastePoll();
    pollTimer = setInterval(() => {
      void accessibility.checkAccessibilityPermission().then((ok) => {
        if (!ok) return;
        stopPastePoll();
        setRestartNote(false);
      });
    }, onboardingTiming.pastePollMs);
    limitTimer = setTimeout(() => {
      stopPastePoll();
      if (!accessibility.isAccessibilityGranted()) setRestartNote(true);
    }, onboardingTiming.pastePollLimitMs);
  }

  async function useClipboard(): Promise<void> {
    await settings.updateSetting("output_to", ["copy_to_clipboard"]).catch(() => undefined);
    setChoseClipboard(true);
  }

  async function grantMic(): Promise<void> {
    const status = await mic.requestMicPermission();
    if (status === "denied" || status === "restricted") await mic.openMicSettings();
  }

  onMount(() => {
    requestAnimationFrame(() => setVisible(true));
    if (linux && !wsl()) void detectWsl().then((answer) => answer && setWsl(true));
    window.addEventListener("keydown", onKey);
    if (mac) {
      void mic.refreshMicPermission();
      void accessibility.checkAccessibilityPermission();
    }
  });
  onCleanup(() => {
    window.removeEventListener("keydown", onKey);
    stopPastePoll();
  });

  const models = () => startupServices().modelStore;
  const selected = () => models().selectedModel();
  // The store's own answer for the selected model, the same the selector and the dialog give;
  // a store that cannot say answers through its presence flag.
  const onDisk = (): boolean | null => {
    const m = models();
    const id = selected();
    if (!m.isOnDisk || !id) return m.modelExists();
    return m.isOnDisk(id);
  };
  const hotkeyText = () =>
    formatHotkey(hotkeyStore.state().currentHotkey, { aliases: hotkeyAliases.aliases() });

  const openDownload = () => {
    props.onOpenDownloadModal?.();
    void next();
  };

  return (
    <div
      ref={(el) => {
        overlay = el;
        // Focus stays in the wizard; once it is done, the record button takes it.
        onCleanup(
          trapFocus(el, {
            initial: primary,
            fallback: () => document.querySelector<HTMLElement>('[data-testid="record-button"]'),
          }),
        );
      }}
      class="onboarding-overlay"
      classList={{ visible: visible() }}
      data-testid="onboarding"
      role="dialog"
      aria-modal="true"
      aria-labelledby="onboarding-title"
    >
      <div class="onboarding-card">
        <Show when={step() === "welcome"}>
          <div class="onboarding-language">
            <LanguageSelector />
          </div>
        </Show>
        <div class="onboarding-dots" aria-hidden="true">
          <For each={steps()}>
            {(_, i) => (
              <span
                class="onboarding-dot"
                classList={{ current: i() === index(), done: i() < index() }}
              />
            )}
          </For>
        </div>

        <div class="onboarding-step" data-step={step()}>
          <Icon name={STEP_ICON[step()][0]} size={32} color={STEP_ICON[step()][1]} />
          <Switch>
            <Match when={step() === "welcome"}>
              <h2 id="onboarding-title">{t("onboarding.welcome")}</h2>
              <p>{t("onboarding.welcomeDescription")}</p>
              <div class="onboarding-telemetry">
                <label>
                  <input
                    type="checkbox"
                    checked={telemetry()}
                    onChange={(e) => setTelemetry(e.currentTarget.checked)}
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
            </Match>

            <Match when={step() === "permissions"}>
              <h2 id="onboarding-title">{t("onboarding.permissionsTitle")}</h2>
              <div class="onboarding-permission">
                <div>
                  <strong>{t("onboarding.micPermissionTitle")}</strong>
                  <p>{t("onboarding.micPermissionDescription")}</p>
                </div>
                <Switch
                  fallback={
                    <button type="button" class="btn btn-primary" onClick={() => void grantMic()}>
                      {t("onboarding.micPermissionGrant")}
                    </button>
                  }
                >
                  <Match when={mic.status() === "authorized"}>
                    <span class="onboarding-badge ok">{t("onboarding.micPermissionGranted")}</span>
                  </Match>
                  <Match when={mic.status() === "denied" || mic.status() === "restricted"}>
                    <span class="onboarding-badge bad">{t("onboarding.micPermissionDenied")}</span>
                    <button type="button" class="btn" onClick={() => void mic.openMicSettings()}>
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
                      <button
                        type="button"
                        class="btn btn-primary"
                        onClick={() => void grantPaste()}
                      >
                        {t("onboarding.axPermissionGrant")}
                      </button>
                      <button type="button" class="btn" onClick={() => void useClipboard()}>
                        {t("onboarding.axUseClipboard")}
                      </button>
                    </div>
                  }
                >
                  <Match when={accessibility.accessibilityGranted()}>
                    <span class="onboarding-badge ok">{t("onboarding.axPermissionGranted")}</span>
                  </Match>
                  <Match when={choseClipboard()}>
                    <span class="onboarding-badge">{t("onboarding.axChoseClipboard")}</span>
                  </Match>
                </Switch>
              </div>
              <Show when={choseClipboard() && !accessibility.accessibilityGranted()}>
                <p class="onboarding-hint">{t("onboarding.axChoseClipboardNote")}</p>
              </Show>
              <Show when={restartNote()}>
                <p class="onboarding-hint warn">{t("onboarding.axNeedsRestart")}</p>
              </Show>
              <Show when={mic.status() === "authorized" && accessibility.accessibilityGranted()}>
                <p class="onboarding-hint">
                  {t("onboarding.managePermissions")}{" "}
                  <button
                    type="button"
                    class="link-button"
                    onClick={() => void mic.openMicSettings()}
                  >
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
            </Match>

            <Match when={step() === "model"}>
              <h2 id="onboarding-title">{t("onboarding.downloadModel")}</h2>
              <p>{t("onboarding.downloadModelDescription")}</p>
              <Switch>
                <Match when={onDisk() === null}>
                  <p class="onboarding-hint" role="status">
                    {t("common.loading")}
                  </p>
                </Match>
                <Match when={onDisk() === false && props.isDownloadActive}>
                  <p class="onboarding-downloading">{t("onboarding.downloadingInProgress")}</p>
                </Match>
                <Match when={onDisk() === false}>
                  <button
                    type="button"
                    class="btn btn-primary"
                    data-testid="onboarding-download"
                    onClick={openDownload}
                  >
                    {t("onboarding.downloadModelButton")}
                  </button>
                </Match>
                <Match when={onDisk()}>
                  <div class="onboarding-model" data-testid="onboarding-model">
                    <Icon name="check-circle" size={16} color="#a3e635" />
                    <span>
                      {(selected() && models().catalogName(selected() ?? "")) || selected()}
                    </span>
                    <Show when={selected() && models().isRecommended?.(selected() ?? "")}>
                      <span class="onboarding-badge ok">{t("onboarding.recommended")}</span>
                    </Show>
                    <button type="button" class="btn" onClick={() => props.onOpenDownloadModal?.()}>
                      {t("onboarding.changeModel")}
                    </button>
                  </div>
                </Match>
              </Switch>
            </Match>

            <Match when={step() === "ready"}>
              <h2 id="onboarding-title">
                {hasOpenMicStep() ? t("onboarding.almostReady") : t("onboarding.readyToGo")}
              </h2>
              <p>{t("onboarding.readyToGoDescription").replace("{hotkey}", hotkeyText())}</p>
            </Match>

            <Match when={step() === "open-mic"}>
              <h2 id="onboarding-title">{t("onboarding.openMicMode")}</h2>
              <p>{t("onboarding.openMicModeDescription")}</p>
              <p class="onboarding-hint">{t("onboarding.openMicModeSub")}</p>
            </Match>
          </Switch>
        </div>

        <div class="onboarding-nav">
          <button
            type="button"
            class="btn btn-ghost"
            data-testid="onboarding-skip"
            onClick={() => void skip()}
          >
            {t("onboarding.skip")}
          </button>
          <div class="onboarding-nav-right">
            <Show when={index() > 0}>
              <button
                type="button"
                class="icon-button onboarding-back"
                aria-label={t("onboarding.back")}
                onClick={back}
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
                  onClick={() => void next()}
                >
                  <Icon name="arrow-right" size={18} />
                </button>
              }
            >
              <Match when={step() === "open-mic"}>
                <button
                  type="button"
                  class="btn btn-primary"
                  data-testid="onboarding-next"
                  onClick={() => void next()}
                >
                  {t("onboarding.iUnderstand")}
                </button>
              </Match>
              <Match when={isLast()}>
                <button
                  type="button"
                  class="btn btn-primary"
                  data-testid="onboarding-next"
                  onClick={() => void next()}
                >
                  {t("onboarding.letsGo")}
                </button>
              </Match>
            </Switch>
          </div>
        </div>
      </div>

      <Show when={confirmSkip()}>
        <div
          class="onboarding-skip-backdrop"
          data-testid="onboarding-skip-confirm"
          onClick={(e) => {
            if (e.target === e.currentTarget) setConfirmSkip(false);
          }}
          ref={(el) => {
            const onEsc = (e: KeyboardEvent) => {
              if (e.key !== "Escape") return;
              e.stopImmediatePropagation();
              setConfirmSkip(false);
            };
            window.addEventListener("keydown", onEsc, true);
            onCleanup(() => window.removeEventListener("keydown", onEsc, true));
            onCleanup(trapFocus(el));
          }}
        >
          <div
            class="onboarding-skip-card"
            role="alertdialog"
            aria-modal="true"
            aria-labelledby="onboarding-skip-text"
          >
            <p id="onboarding-skip-text">{t("onboarding.skipConfirm")}</p>
            <div class="onboarding-skip-actions">
              <button type="button" class="btn" onClick={() => setConfirmSkip(false)}>
                {t("onboarding.skipNo")}
              </button>
              <button
                type="button"
                class="btn btn-amber"
                data-testid="onboarding-skip-yes"
                onClick={() => void skip()}
              >
                {t("onboarding.skipYes")}
              </button>
            </div>
          </div>
        </div>
      </Show>
    </div>
  );
}
