// The first-start wizard over the main screen: statistics consent, (Mac) permissions, the
// speech model, how to start, and (Linux, where the hotkey needs the window's focus) open mic
// as the recording mode. Its state is wizardStore.ts, its steps WizardSteps.tsx.
import { For, Match, Show, Switch, createEffect, on, onCleanup } from "solid-js";
import { Icon, type IconName } from "../components/Icon";
import { isTopFocusLayer, trapFocus } from "../components/ModalStack";
import { t } from "../i18n";
import { LanguageSelector } from "../components/LanguageSelector";
import type { OnboardingStore, WizardStep } from "./onboardingStore";
import { createWizard, type Wizard } from "./wizardStore";
import {
  ModelStep,
  OpenMicStep,
  PermissionsStep,
  ReadyStep,
  WelcomeStep,
  WizardNav,
} from "./WizardSteps";
import "../styles/onboarding.css";

export { onboardingTiming } from "./wizardStore";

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

export function OnboardingWizard(props: OnboardingWizardProps) {
  const w = createWizard({
    onOpenDownloadModal: () => props.onOpenDownloadModal?.(),
    isModalOpen: () => !!props.isModalOpen,
    platform: props.platform ?? navigator.platform ?? "",
    store: props.store,
  });
  let overlay: HTMLDivElement | undefined;

  // Every step starts on its primary button, so Enter goes on and never lands on Skip. A
  // dialog opened from a step (the model download) keeps the focus; when it closes, the
  // focus layer below it asks `primary` where to go.
  const primary = () =>
    overlay?.querySelector<HTMLElement>('[data-testid="onboarding-next"]') ?? null;
  createEffect(
    on(
      w.index,
      () =>
        requestAnimationFrame(() => {
          if (overlay?.isConnected && isTopFocusLayer(overlay))
            primary()?.focus({ preventScroll: true });
        }),
      { defer: true },
    ),
  );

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
      classList={{ visible: w.visible() }}
      data-testid="onboarding"
      role="dialog"
      aria-modal="true"
      aria-labelledby="onboarding-title"
    >
      <div class="onboarding-card">
        <Show when={w.step() === "welcome"}>
          <div class="onboarding-language">
            <LanguageSelector />
          </div>
        </Show>
        <div class="onboarding-dots" aria-hidden="true">
          <For each={w.steps()}>
            {(_, i) => (
              <span
                class="onboarding-dot"
                classList={{ current: i() === w.index(), done: i() < w.index() }}
              />
            )}
          </For>
        </div>

        <div class="onboarding-step" data-step={w.step()}>
          <Icon name={STEP_ICON[w.step()][0]} size={32} color={STEP_ICON[w.step()][1]} />
          <Switch>
            <Match when={w.step() === "welcome"}>
              <WelcomeStep w={w} />
            </Match>
            <Match when={w.step() === "permissions"}>
              <PermissionsStep w={w} />
            </Match>
            <Match when={w.step() === "model"}>
              <ModelStep w={w} downloading={!!props.isDownloadActive} />
            </Match>
            <Match when={w.step() === "ready"}>
              <ReadyStep w={w} />
            </Match>
            <Match when={w.step() === "open-mic"}>
              <OpenMicStep />
            </Match>
          </Switch>
        </div>

        <WizardNav w={w} />
      </div>

      <Show when={w.confirmSkip()}>
        <SkipConfirm w={w} />
      </Show>
    </div>
  );
}

/** "Skip the set-up?": Escape or the backdrop says no. */
function SkipConfirm(props: { w: Wizard }) {
  const w = props.w;
  return (
    <div
      class="onboarding-skip-backdrop"
      data-testid="onboarding-skip-confirm"
      onClick={(e) => {
        if (e.target === e.currentTarget) w.setConfirmSkip(false);
      }}
      ref={(el) => {
        const onEsc = (e: KeyboardEvent) => {
          if (e.key !== "Escape") return;
          e.stopImmediatePropagation();
          w.setConfirmSkip(false);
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
          <button type="button" class="btn" onClick={() => w.setConfirmSkip(false)}>
            {t("onboarding.skipNo")}
          </button>
          <button
            type="button"
            class="btn btn-amber"
            data-testid="onboarding-skip-yes"
            onClick={() => void w.skip()}
          >
            {t("onboarding.skipYes")}
          </button>
        </div>
      </div>
    </div>
  );
}
