// The account and update layers of the main screen: update pill, login screen, update
// dialog, installing overlay and sign-in status overlay.
import { createEffect, createSignal, on, onCleanup, untrack } from "solid-js";
import { AuthService, browserWaiting } from "../account/authService";
import { authStore } from "../account/authStore";
import { LoginScreen } from "../account/LoginScreen";
import { SignInStatusOverlay } from "../account/SignInStatusOverlay";
import { ModalPriority, modalStack } from "../components/ModalStack";
import { t } from "../i18n";
import { InstallingOverlay, UpdateModal, UpdatePill } from "../online/UpdateViews";
import { updaterStore } from "../online/updater";
import { entrance } from "../lib/entrance";

export const WELCOME_FADE_AFTER_MS = 2000;
export const WELCOME_CLEAR_AFTER_MS = 600;

export interface AccountLayerProps {
  onLoginClose: () => void;
}

/**
 * The account and update layers, as separate pieces: the main screen places each where its
 * composition order puts it, so a layer drawn later (the update dialog opened from inside
 * the settings) comes out in front of one drawn earlier at the same height.
 */
export function createAccountLayers(props: AccountLayerProps) {
  const service = () => AuthService.getInstance();
  const [fadingOut, setFadingOut] = createSignal(false);
  const timers: ReturnType<typeof setTimeout>[] = [];
  onCleanup(() => timers.forEach(clearTimeout));

  // A successful sign-in closes the login screen; the welcome fades, then the success clears.
  createEffect(
    on(authStore.isAuthSuccess, (success) => {
      if (!success) return;
      props.onLoginClose();
      timers.push(
        setTimeout(() => {
          setFadingOut(true);
          timers.push(
            setTimeout(() => {
              authStore.clearSuccess();
              setFadingOut(false);
            }, WELCOME_CLEAR_AFTER_MS),
          );
        }, WELCOME_FADE_AFTER_MS),
      );
    }),
  );

  const waiting = () => authStore.isAuthLoading() && browserWaiting();
  const overlayVisible = () => waiting() || authStore.isAuthSuccess();
  // Escape while the browser sign-in waits cancels the wait (the poll goes on).
  createEffect(() => {
    if (!waiting()) return;
    const id = untrack(() =>
      modalStack.push({ onClose: () => service().cancelLogin(), priority: ModalPriority.BLOCKING }),
    );
    onCleanup(() => modalStack.pop(id));
  });

  const firstName = () => (authStore.currentUser()?.nickname ?? "").trim().split(/\s+/)[0] ?? "";

  return {
    UpdatePillSlot: () => (
      <div class="update-pill-slot fade-part" classList={{ shown: entrance.bannersReady() }}>
        <UpdatePill
          visible={entrance.bannersReady() && updaterStore.isUpdateAvailable()}
          onClick={() => updaterStore.openUpdateModal()}
        />
      </div>
    ),
    Login: (p: { open: boolean }) => (
      <LoginScreen visible={p.open} onClose={() => props.onLoginClose()} />
    ),
    Update: () => (
      <>
        <UpdateModal
          isOpen={updaterStore.showUpdateModal()}
          version={updaterStore.updateVersion()}
          releaseNotes={updaterStore.updateReleaseNotes()}
          onUpdate={() => void updaterStore.downloadAndInstall()}
          onLater={() => updaterStore.resolveUpdatePrompt(false)}
        />
        <InstallingOverlay
          visible={
            updaterStore.updateStatus() === "downloading" || updaterStore.updateStatus() === "ready"
          }
          message={t("update.installing")}
          subtext={t("update.installingSub")}
        />
      </>
    ),
    SignInStatus: () => (
      <SignInStatusOverlay
        visible={overlayVisible()}
        success={authStore.isAuthSuccess()}
        fadingOut={fadingOut()}
        userName={firstName()}
        onTimeout={() => service().cancelLogin()}
      />
    ),
  };
}
