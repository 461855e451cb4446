// Paste permission: only a Mac asks for it; everywhere else pasting is always allowed.
import { createSignal } from "solid-js";
import { rawInvoke } from "../services/ipc";
import { isMac } from "../hotkeys/platform";

const [accessibilityGranted, setGranted] = createSignal(true);
const [showAccessibilityModal, setShowAccessibilityModal] = createSignal(false);

export const accessibility = {
  accessibilityGranted,
  showAccessibilityModal,
  setShowAccessibilityModal,
  async checkAccessibilityPermission(): Promise<boolean> {
    if (!isMac()) {
      setGranted(true);
      return true;
    }
    try {
      const ok = (await rawInvoke<boolean>("get_paste_permission_granted")) === true;
      setGranted(ok);
      return ok;
    } catch (err) {
      console.warn("Paste permission check failed:", err);
      setGranted(true);
      return true;
    }
  },
  async requestAccessibilityPermission(): Promise<boolean> {
    if (!isMac()) return true;
    try {
      const ok = (await rawInvoke<boolean>("request_paste_permission")) === true;
      setGranted(ok);
      return ok;
    } catch {
      return false;
    }
  },
  async openAccessibilitySettings(): Promise<void> {
    if (!isMac()) return;
    await rawInvoke("open_accessibility_system_settings").catch((err: unknown) =>
      console.warn(err),
    );
  },
  isAccessibilityGranted: () => accessibilityGranted(),
};

export const isAccessibilityError = (err: unknown) =>
  (err instanceof Error ? err.message : String(err)).includes("ACCESSIBILITY_REQUIRED");
