// Explains why pasting at the cursor needs the system's accessibility permission, opened
// by the paste route when the keystroke was refused; it can take the user to the setting
// and closes by itself once the permission is there.
import { For, Show, createEffect, createSignal, onCleanup } from "solid-js";
import { Icon } from "../../components/Icon";
import { Modal } from "../../components/Modal";
import { t } from "../../i18n";
import { accessibility } from "../../recording/accessibility";

export const permissionTiming = { pollMs: 1500, limitMs: 20_000 };

export function AccessibilityPermissionModal() {
  const [restartHint, setRestartHint] = createSignal(false);
  let poll: ReturnType<typeof setInterval> | undefined;
  let limit: ReturnType<typeof setTimeout> | undefined;

  const stopChecks = () => {
    clearInterval(poll);
    clearTimeout(limit);
    poll = limit = undefined;
  };
  const close = () => {
    stopChecks();
    accessibility.setShowAccessibilityModal(false);
  };
  onCleanup(stopChecks);
  createEffect(() => {
    if (accessibility.accessibilityGranted() && poll !== undefined) stopChecks();
  });

  const openSettings = async () => {
    setRestartHint(false);
    if (await accessibility.requestAccessibilityPermission()) {
      close();
      return;
    }
    await accessibility.openAccessibilitySettings();
    stopChecks();
    poll = setInterval(() => {
      void accessibility.checkAccessibilityPermission().then((ok) => {
        if (ok && poll !== undefined) close();
      });
    }, permissionTiming.pollMs);
    limit = setTimeout(() => {
      stopChecks();
      if (!accessibility.accessibilityGranted()) setRestartHint(true);
    }, permissionTiming.limitMs);
  };

  return (
    <Modal
      isOpen={accessibility.showAccessibilityModal()}
      maxWidth="max-w-md"
      onClose={close}
      ariaLabelledBy="paste-permission-title"
      zIndex={200}
    >
      <div class="permission-modal" data-testid="paste-permission">
        <Icon name="keyboard" size={32} class="permission-icon" />
        <h2 id="paste-permission-title" class="permission-title">
          {t("accessibilityPermission.title")}
        </h2>
        <p class="permission-subtitle">{t("accessibilityPermission.subtitle")}</p>
        <div class="permission-info">
          <p>{t("accessibilityPermission.why")}</p>
          <p>{t("accessibilityPermission.privacy")}</p>
        </div>
        <ol class="permission-steps">
          <For each={["step1", "step2", "step3"] as const}>
            {(step, i) => (
              <li>
                <span class="step-number">{i() + 1}</span>
                {t(`accessibilityPermission.${step}`)}
              </li>
            )}
          </For>
        </ol>
        <div class="permission-actions">
          <button type="button" class="btn btn-primary" onClick={() => void openSettings()}>
            {t("accessibilityPermission.openSettings")}
            <Icon name="external-link" size={14} />
          </button>
          <button type="button" class="btn btn-secondary" onClick={close}>
            {t("accessibilityPermission.notNow")}
          </button>
        </div>
        <Show when={restartHint()}>
          <p class="permission-restart" role="note">
            {t("accessibilityPermission.needsRestart")}
          </p>
        </Show>
        <p class="permission-fallback">{t("accessibilityPermission.clipboardFallback")}</p>
      </div>
    </Modal>
  );
}
