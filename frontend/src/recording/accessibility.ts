// Paste permission: only a Mac asks for it; everywhere else pasting is always allowed.
import { createSignal } from "solid-js";
import { pastePermission } from "../services/systemCommands";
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
      const ok = (await pastePermission.granted()) === true;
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
      const ok = (await pastePermission.request()) === true;
      setGranted(ok);
      return ok;
    } catch {
      return false;
    }
  },
  async openAccessibilitySettings(): Promise<void> {
    if (!isMac()) return;
    await pastePermission.openSettings().catch((err: unknown) => console.warn(err));
  },
  isAccessibilityGranted: () => accessibilityGranted(),
};

export const isAccessibilityError = (err: unknown) =>
  (err instanceof Error ? err.message : String(err)).includes("ACCESSIBILITY_REQUIRED");
