// Which large panel of the main page is open: the settings (and the section to open at),
// the sign-in screen, the custom-model import dialog.
import { createSignal } from "solid-js";

export function createUiStateStore() {
  const [showSettingsPanel, setShowSettingsPanel] = createSignal(false);
  const [settingsInitialSection, setSettingsInitialSection] = createSignal<string | null>(null);
  const [showLoginScreen, setShowLoginScreen] = createSignal(false);
  const [showImportCustomModelModal, setShowImport] = createSignal(false);
  let importReturn: (() => void) | null = null;

  return {
    showSettingsPanel,
    settingsInitialSection,
    showLoginScreen,
    showImportCustomModelModal,
    openSettings(section?: string | null) {
      if (section) setSettingsInitialSection(section);
      setShowSettingsPanel(true);
    },
    closeSettings() {
      setShowSettingsPanel(false);
      setSettingsInitialSection(null);
    },
    toggleSettings() {
      const next = !showSettingsPanel();
      setShowSettingsPanel(next);
      if (!next) setSettingsInitialSection(null);
    },
    openLogin: () => setShowLoginScreen(true),
    closeLogin: () => setShowLoginScreen(false),
    openImportCustomModelModal(returnTo?: () => void) {
      importReturn = returnTo ?? null;
      setShowImport(true);
    },
    closeImportCustomModelModal(skipReturn = false) {
      setShowImport(false);
      const back = importReturn;
      importReturn = null;
      if (!skipReturn) back?.();
    },
    getShowSettingsPanel: () => showSettingsPanel(),
    getShowLoginScreen: () => showLoginScreen(),
    isAnyModalOpen: () => showSettingsPanel() || showLoginScreen() || showImportCustomModelModal(),
  };
}

export type UiStateStore = ReturnType<typeof createUiStateStore>;
