// The main page's state and wiring: the start-up sequence, the recording service, the panels,
// the account layers, the settings' sections, and what the page installs while it is mounted.
import { createEffect, createSignal, on, onCleanup, onMount, untrack, type JSX } from "solid-js";
import { getUiScaleService } from "../components/uiScale";
import { interceptExternalLinks } from "../services/openExternalUrl";
import { applyLogPolicy } from "../services/log";
import { isUnsupportedMacStore } from "../services/platform";
import { executionProviderStore } from "../stores/executionProvider";
import { useSettings } from "../stores/settings";
import { createAppInitService } from "./AppInitService";
import { startEntrance } from "../lib/entrance";
import { registerStartupServices, startupServices } from "../stores/startupHooks";
import { createRecordingService, type RecordingService } from "../recording/RecordingService";
import { transcription } from "../recording/transcriptionStore";
import { copyWithFeedback as pipelineCopy } from "../recording/textPipeline";
import { setCopyWithFeedback } from "../components/timed";
import { useHotkeys } from "../hotkeys/hotkeys";
import { createPreviewStore } from "./dictation/previewStore";
import { installKeyboardShortcuts } from "../hotkeys/keyboard";
import { rightProjection } from "./dictation/lastRunChips";
import { createUiStateStore, type UiStateStore } from "../stores/uiState";
import { wrapScreenFocus } from "../components/ModalStack";
import { modelStoreHook } from "../models";
import { downloadStore } from "../models/downloadStore";
import { cloudSync } from "../sync/cloudSync";
import { selectorTiming } from "../models/ModelScreens";
import { authStore } from "../account/authStore";
import { updaterStore } from "../online/updater";
import { createAccountLayers } from "./AccountLayer";
import { installOnlineServices, reconcileIfStale } from "./onlineServices";
import { formatGpuLines } from "../stores/systemContext";
import { buildDiagnosticsText } from "../settings/ModelSections";
import type { SectionOptions } from "../settings/sections";

export const PAGE_TITLE = "Murmurline - Privacy-1st gpu speech→text";

export function createMainPage() {
  applyLogPolicy();
  document.title = PAGE_TITLE;
  installOnlineServices();
  const app = createAppInitService();
  const diagnostics = () => diagnosticsOf(app);
  const settings = useSettings();
  const uiScale = getUiScaleService(settings.settings);
  const unsupportedMac = isUnsupportedMacStore;

  setCopyWithFeedback((text) => pipelineCopy(text));
  registerStartupServices({ modelStore: modelStoreHook() });
  const models = () => startupServices().modelStore;
  const openModelDialog = () => downloadStore.openModal("transcription");
  const recording = createRecordingService({
    modelExists: () => models().modelExists(),
    openDownloadModal: openModelDialog,
  });
  const selectorGlow = createSelectorGlow();
  let importBackOrClose: () => void = () => undefined;
  registerHotkeys();
  const preview = createPreviewStore();
  const ui = createUiStateStore();
  const account = createAccountLayers({ onLoginClose: () => ui.closeLogin() });
  cancelOnPanels(recording, ui);
  // Opening the settings reconciles the cloud copy when the last run is a day old.
  createEffect(() => {
    if (ui.showSettingsPanel()) reconcileIfStale();
  });
  const [chipsVisible, setChipsVisible] = createSignal(false);
  const [copyHover, setCopyHover] = createSignal(false);
  const isShowingHistory = () => chipsVisible() || copyHover() || rightProjection() !== null;
  const toggle = () => {
    transcription.clearCurrentResult();
    preview.reset();
    void recording.toggleRecording();
  };
  const hotkeyDisabled = () =>
    recording.isProcessing() || recording.serverStatus() === "connecting";

  const { sections, loadSections } = createSectionLoader({
    uiScale,
    appVersion: app.appVersion,
    openModelDialog: (c) => downloadStore.openModal(c),
    openImport: () => ui.openImportCustomModelModal(),
    importOpen: ui.showImportCustomModelModal,
  });
  createEffect(() => {
    if (ui.showSettingsPanel()) loadSections();
  });

  const modelLoading = () =>
    startupServices().modelStore.isPreloading() || executionProviderStore.isLoading();
  const showLoadingCard = () => !unsupportedMac() && modelLoading() && !app.isInitializing();

  let stopPageWide = () => {};
  let stopKeys = () => {};
  let root!: HTMLElement;
  let initCleanup: (() => void) | null = null;
  let destroyed = false;

  onMount(() => {
    // Synced settings that name a model this device lacks offer its download.
    cloudSync.setPendingCloudModelHandler((model, transformModel) =>
      downloadStore.setPendingCloudModels(model, transformModel),
    );
    stopPageWide = installPageWide(root, uiScale);
    void app
      .init({
        setupDownloadListeners: (listen) => downloadStore.setupListeners(listen),
        onTranscriptionSegment: (text, isFinal, flags) =>
          preview.handleSegment(text, isFinal, flags),
        onHotkeyToggle: toggle,
        isHotkeyDisabled: hotkeyDisabled,
        onDownloadComplete: () => undefined,
        loadSettings: () => settings.loadSettings(),
      })
      .then((cleanup) => {
        loadSections();
        stopKeys = installPageShortcuts(recording, ui, () => importBackOrClose());
        if (destroyed) cleanup();
        else initCleanup = cleanup;
      });
  });

  onCleanup(() => {
    destroyed = true;
    cloudSync.setPendingCloudModelHandler(null);
    selectorGlow.cleanup();
    initCleanup?.();
    recording.cleanup();
    preview.cleanup();
    stopKeys();
    stopPageWide();
  });

  return {
    ...{ app, ui, account, unsupportedMac, recording, isShowingHistory, models, modelLoading },
    ...{ toggle, preview, setChipsVisible, openModelDialog, setCopyHover, selectorGlow },
    ...{ showLoadingCard, sections, diagnostics },
    registerImportClose: (close: () => void) => (importBackOrClose = close),
    setRoot: (el: HTMLElement) => (root = el),
  };
}

function diagnosticsOf(app: ReturnType<typeof createAppInitService>): Promise<string> {
  return buildDiagnosticsText({
    version: app.appVersion() ?? "",
    osDisplay: app.osInfo().displayString,
    gpuLines: formatGpuLines(app.gpuInfo()),
    selectedModel: startupServices().modelStore.selectedModel(),
    settings: useSettings().settings(),
    signedIn: authStore.isAuthenticated(),
  });
}

/** The model selector's glow after a finished download, which also applies synced models. */
function createSelectorGlow() {
  const [glow, setGlow] = createSignal(false);
  let glowTimer: ReturnType<typeof setTimeout> | undefined;
  downloadStore.setOnDownloadComplete(() => {
    setGlow(true);
    clearTimeout(glowTimer);
    glowTimer = setTimeout(() => setGlow(false), selectorTiming.glowMs);
    void downloadStore.applyPendingCloudModel("transcription");
    void downloadStore.applyPendingCloudModel("transform");
  });
  return { glow, cleanup: () => clearTimeout(glowTimer) };
}

/** The hotkeys join the start-up through its hook. */
function registerHotkeys(): void {
  const hotkeys = useHotkeys();
  registerStartupServices({
    hotkeys: {
      async initializeHotkeys(onToggle, isDisabled) {
        const unsubscribe = await hotkeys.initializeHotkeys(onToggle, isDisabled);
        return { unregister: unsubscribe, cleanup: hotkeys.cleanup };
      },
    },
  });
}

function cancelOnPanels(recording: RecordingService, ui: UiStateStore): void {
  cancelWhenOpened(
    recording,
    ui.showSettingsPanel,
    "[Page] Settings opened while recording -cancelling",
  );
  cancelWhenOpened(
    recording,
    ui.showLoginScreen,
    "[Page] Login screen opened while recording - cancelling",
  );
}

// A panel opened over a running dictation ends it: its text would otherwise be pasted
// wherever the focus is by then, inside the panel or behind it.
function cancelWhenOpened(recording: RecordingService, open: () => boolean, line: string) {
  createEffect(
    on(open, (now, before) => {
      if (!now || before) return;
      if (
        untrack(
          () => recording.isRecording() || recording.isOpenMicActive() || recording.isProcessing(),
        )
      ) {
        console.info(line);
        recording.cancelRecording();
      }
    }),
  );
}

// The section bodies (and the headless controls they use) are not part of the first
// screen: their module loads once start-up has shown the window, or at the first opening
// of the settings if that comes sooner, so the page's first script stays small.
function createSectionLoader(deps: SectionOptions) {
  const [sections, setSections] = createSignal<Partial<Record<string, () => JSX.Element>>>({});
  let sectionsRequested = false;
  const loadSections = () => {
    if (sectionsRequested) return;
    sectionsRequested = true;
    import("../settings/sections")
      .then((m) => setSections(m.settingsSections(deps)))
      .catch((err) => {
        sectionsRequested = false;
        console.warn("[MainPage] settings sections failed to load:", err);
      });
  };
  return { sections, loadSections };
}

function installPageShortcuts(
  recording: RecordingService,
  ui: UiStateStore,
  backOrCloseImport: () => void,
): () => void {
  return installKeyboardShortcuts({
    cancelRecording: () => recording.cancelRecording(),
    closeSettings: () => ui.closeSettings(),
    closeDownloadModal: () => downloadStore.closeModal(),
    closeLoginScreen: () => ui.closeLogin(),
    closeUpdateModal: () => updaterStore.resolveUpdatePrompt(false),
    backOrCloseImportCustomModelModal: backOrCloseImport,
    modalStates: {
      isRecording: () => recording.isRecording() || recording.isOpenMicActive(),
      showSettingsPanel: ui.showSettingsPanel,
      isDownloadingModel: () => downloadStore.isModalOpen(),
      showLoginScreen: ui.showLoginScreen,
      showImportCustomModelModal: ui.showImportCustomModelModal,
      showUpdateModal: updaterStore.showUpdateModal,
    },
  });
}

/** The page-wide rules while the page lives: no context menu, external links to the browser,
 * the focus kept on the screen, the entrance and the interface scale. */
function installPageWide(root: HTMLElement, uiScale: ReturnType<typeof getUiScaleService>) {
  const noContextMenu = (e: Event) => e.preventDefault();
  document.addEventListener("contextmenu", noContextMenu);
  const stops = [
    interceptExternalLinks(document),
    wrapScreenFocus(root),
    startEntrance(),
    uiScale.start(),
  ];
  return () => {
    document.removeEventListener("contextmenu", noContextMenu);
    for (const stop of stops) stop();
  };
}
