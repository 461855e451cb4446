// The page's fixed keys: Escape closes or cancels the topmost activity, F5 and Ctrl+Shift+R
// reload, Ctrl+Shift+I only says that the developer tools are off.
import { clearBrowsingData } from "../services/systemCommands";

export interface KeyboardShortcutOptions {
  cancelRecording: () => void;
  cancelAuth?: () => void;
  backOrCloseImportCustomModelModal?: () => void;
  closeSettings?: () => void;
  closeDownloadModal?: () => void;
  closeLoginScreen?: () => void;
  closeUpdateModal?: () => void;
  modalStates: {
    isRecording: () => boolean;
    isAuthLoading?: () => boolean;
    showImportCustomModelModal?: () => boolean;
    showSettingsPanel?: () => boolean;
    isDownloadingModel?: () => boolean;
    showLoginScreen?: () => boolean;
    showUpdateModal?: () => boolean;
  };
}

export function installKeyboardShortcuts(o: KeyboardShortcutOptions): () => void {
  const m = o.modalStates;
  const chain: [(() => boolean) | undefined, string, (() => void) | undefined][] = [
    [m.isRecording, "[ESC] Cancelling recording", o.cancelRecording],
    [m.isAuthLoading, "[ESC] Cancelling auth", o.cancelAuth],
    [
      m.showImportCustomModelModal,
      "[ESC] Custom model import window - back/close",
      o.backOrCloseImportCustomModelModal,
    ],
    // The model dialog opens over the settings (their change-model buttons), so it goes first.
    [
      m.isDownloadingModel,
      "[ESC] Closing model download dialog (download continues in background)",
      o.closeDownloadModal,
    ],
    // The update dialog opens over the settings (About › Release notes): one Escape, that dialog.
    [m.showUpdateModal, "[ESC] Closing update dialog", o.closeUpdateModal],
    [m.showSettingsPanel, "[ESC] Closing settings", o.closeSettings],
    [m.showLoginScreen, "[ESC] Closing login screen", o.closeLoginScreen],
  ];
  const handler = (e: KeyboardEvent) => {
    const mod = e.ctrlKey || e.metaKey;
    if (e.key === "Escape") {
      e.preventDefault();
      const step = chain.find(([when]) => when?.() === true);
      if (step) {
        console.info(step[1]);
        step[2]?.();
        e.stopImmediatePropagation();
      }
      return;
    }
    if (mod && e.shiftKey && e.key === "I") {
      console.info("[Keyboard] Devtools disabled in production");
      return;
    }
    if (e.key === "F5") {
      e.preventDefault();
      console.info("[Keyboard] F5 - reloading page");
      window.location.reload();
      return;
    }
    if (mod && e.shiftKey && e.key === "R") {
      e.preventDefault();
      console.info("[Keyboard] Ctrl+Shift+R - hard refresh");
      void clearBrowsingData()
        .then(() => console.info("[Keyboard] Cleared browsing data"))
        .catch((err: unknown) => console.warn("[Keyboard] Could not clear browsing data:", err))
        .finally(() => window.location.replace(window.location.href));
    }
  };
  document.addEventListener("keydown", handler);
  console.info("[Keyboard] In-app keyboard shortcuts installed");
  return () => document.removeEventListener("keydown", handler);
}
