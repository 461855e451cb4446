// The one page of the window. Later parts of the pages mount their screens in the
// places marked below; the start-up sequence and page-wide rules live here.
import {
  Show,
  createEffect,
  createSignal,
  lazy,
  on,
  onCleanup,
  onMount,
  untrack,
  type JSX,
} from "solid-js";
import { getUiScaleService } from "../components/uiScale";
import { t } from "../i18n";
import { interceptExternalLinks } from "../services/openExternalUrl";
import { applyLogPolicy } from "../services/log";
import { isUnsupportedMacStore } from "../services/platform";
import { executionProviderStore } from "../stores/executionProvider";
import { useSettings } from "../stores/settings";
import { createAppInitService } from "./AppInitService";
import { entrance, startEntrance } from "../lib/entrance";
import { registerStartupServices, startupServices } from "../stores/startupHooks";
import { createRecordingService, type RecordingService } from "../recording/RecordingService";
import { transcription } from "../recording/transcriptionStore";
import { copyWithFeedback as pipelineCopy } from "../recording/textPipeline";
import { setCopyWithFeedback } from "../components/timed";
import { useHotkeys } from "../hotkeys/hotkeys";
import { DictationScreen } from "./dictation/DictationScreen";
import { createPreviewStore } from "./dictation/previewStore";
import { BottomActionBar } from "./dictation/BottomActionBar";
import { OfflineBanner } from "../components/OfflineBanner";
import { installKeyboardShortcuts } from "../hotkeys/keyboard";
import { BrandingHeader } from "./dictation/BrandingHeader";
import { AccessibilityPermissionModal } from "./dictation/AccessibilityPermissionModal";
import { rightProjection } from "./dictation/lastRunChips";
import { createUiStateStore, type UiStateStore } from "../stores/uiState";
import { Fade } from "../components/Fade";
import { wrapScreenFocus } from "../components/ModalStack";
import { onboardingStore } from "../onboarding/onboardingStore";
import { SettingsModal } from "../settings/SettingsModal";
import { modelStoreHook } from "../models";
import { downloadStore } from "../models/downloadStore";
import { modelStore, transformModelStore } from "../models/modelStore";
import { cloudSync } from "../sync/cloudSync";
import { isInShell } from "../services/platform";
import { ModelDownloadModal } from "../models/ModelDownloadModal";
import { CustomModelImportModal } from "../models/CustomModelImport";
import {
  MiniDownloadIndicator,
  ModelNotices,
  ModelSelectorBar,
  selectorTiming,
} from "../models/ModelScreens";
import { AccountMenu } from "../account/AccountMenu";
import { AuthService } from "../account/authService";
import { authStore } from "../account/authStore";
import { VersionIndicator } from "../online/UpdateViews";
import { serverStatus } from "../online/serverStatus";
import { updaterStore } from "../online/updater";
import { createAccountLayers } from "./AccountLayer";
import { installOnlineServices, reconcileIfStale } from "./onlineServices";
import { formatGpuLines } from "../stores/systemContext";
import { buildDiagnosticsText } from "../settings/ModelSections";
import type { SectionOptions } from "../settings/sections";

// Shown on a first start only: returning users never load its module.
const OnboardingWizard = lazy(() =>
  import("../onboarding/OnboardingWizard").then((m) => ({ default: m.OnboardingWizard })),
);

export const PAGE_TITLE = "Murmurline - Privacy-1st gpu speech→text";

export function MainPage() {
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

  // Children in the main screen's composition order: at equal heights a later layer is drawn
  // in front (a dialog opened from inside the settings covers them), and Tab meets the
  // controls as the eye does, top left to bottom right.
  return (
    <main
      ref={root}
      class="main-page app-backdrop"
      data-initializing={app.isInitializing() ? "true" : "false"}
    >
      <div class="bg-noise" aria-hidden="true" />

      <ModelNotices onOpenSettings={(section) => ui.openSettings(section)} />

      <TopLeft account={account} unsupported={unsupportedMac()} />

      <div
        class="top-right-group fade-part"
        classList={{ shown: entrance.topRightReady(), "below-banner": unsupportedMac() }}
      >
        <AccountMenu
          onLoginClick={() => ui.openLogin()}
          onSettingsClick={() => ui.toggleSettings()}
        />
      </div>

      <div class="branding fade-part fade-slow" classList={{ shown: entrance.brandingReady() }}>
        <BrandingHeader
          isRecording={recording.showsRecording()}
          recordingTime={recording.recordingTime()}
          formatTime={recording.formatTime}
          subtitleReady={entrance.subtitleReady()}
          isOpenMicActive={recording.isOpenMicActive()}
          isShowingHistory={isShowingHistory()}
        />
      </div>

      <div class="centre-group fade-part" classList={{ shown: entrance.buttonReady() }}>
        <DictationScreen
          service={recording}
          modelExists={() => models().modelExists()}
          modelPreloading={() => models().isPreloading()}
          modelLoading={modelLoading}
          showIntroPulse={entrance.sonarActive}
          onToggle={toggle}
          preview={preview}
          onHistoryHoverChange={setChipsVisible}
          actions={{
            openDownloadModal: openModelDialog,
            openGpuSettings: () => ui.openSettings("gpu-acceleration"),
            openAudioSettings: () => ui.openSettings("audio-input"),
            retry: toggle,
          }}
        />
      </div>

      <div class="bottom-left fade-part" classList={{ shown: entrance.bottomLeftReady() }}>
        <BottomActionBar
          isRecording={recording.showsRecording()}
          isProcessing={recording.showsProcessing()}
          isOpenMicActive={recording.isOpenMicActive()}
          onHistoryHoverChange={setCopyHover}
          onOpenAudioSettings={() => ui.openSettings("audio-input")}
        />
      </div>
      <ModelSelectorBar
        glow={selectorGlow.glow()}
        onOpenSettings={(section) => ui.openSettings(section)}
      />
      <MiniDownloadIndicator />

      <Show when={showLoadingCard()}>
        <LoadingCard />
      </Show>

      <PageDialogs
        ui={ui}
        account={account}
        sections={sections()}
        registerImportClose={(fn) => (importBackOrClose = fn)}
      />

      <OnboardingLayer initializing={app.isInitializing()} />

      <div class="version-indicator fade-part" classList={{ shown: entrance.versionReady() }}>
        <VersionIndicator
          appVersion={app.appVersion()}
          buildDiagnostics={diagnostics}
          signOut={() => AuthService.getInstance().logout()}
          recheckServer={() => serverStatus.checkServerStatusNow()}
        />
      </div>
    </main>
  );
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

const UnsupportedBanner = () => (
  <div class="unsupported-banner" role="alert">
    <span class="unsupported-mark">!</span>
    <div>
      <strong>{t("unsupportedPlatform.title")}</strong>
      <p>{t("unsupportedPlatform.description")}</p>
    </div>
  </div>
);

const LoadingCard = () => (
  <div class="loading-card" role="status">
    <div class="loading-card-row">
      <span class="loading-spinner" aria-hidden="true" />
      <span>
        {executionProviderStore.isLoading() ? t("gpu.detectingGpu") : t("model.loadingModel")}
      </span>
    </div>
    <div class="loading-bar">
      <div class="loading-progress-fill" />
    </div>
  </div>
);

/** The dialogs over the main screen, in their drawing order. */
function PageDialogs(props: {
  ui: UiStateStore;
  account: ReturnType<typeof createAccountLayers>;
  sections: Partial<Record<string, () => JSX.Element>>;
  registerImportClose: (close: () => void) => void;
}) {
  return (
    <>
      <ModelDownloadModal
        onOpenImport={(returnTo) => props.ui.openImportCustomModelModal(returnTo)}
      />
      <SettingsModal
        isOpen={props.ui.showSettingsPanel()}
        initialSection={props.ui.settingsInitialSection()}
        onClose={() => props.ui.closeSettings()}
        isAuthenticated={() => authStore.isAuthenticated()}
        onCreate={() => {
          if (!isInShell()) return;
          void modelStore.refreshDownloadedModels();
          void transformModelStore.initialize();
        }}
        sections={props.sections}
      />
      <props.account.Login open={props.ui.showLoginScreen()} />
      <AccessibilityPermissionModal />
      <CustomModelImportModal
        isOpen={props.ui.showImportCustomModelModal()}
        onClose={() => props.ui.closeImportCustomModelModal()}
        onImported={() => props.ui.closeImportCustomModelModal(true)}
        registerClose={props.registerImportClose}
      />
      <props.account.Update />
      <props.account.SignInStatus />
    </>
  );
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

/** The platform warning, or the update pill and the offline banner. */
function TopLeft(props: { account: ReturnType<typeof createAccountLayers>; unsupported: boolean }) {
  return (
    <>
      <Show when={props.unsupported}>
        <UnsupportedBanner />
      </Show>
      <Show when={!props.unsupported}>
        <div class="top-left-slot">
          <props.account.UpdatePillSlot />
          <OfflineBanner />
        </div>
      </Show>
    </>
  );
}

/** The first-start wizard, once start-up is done. */
function OnboardingLayer(props: { initializing: boolean }) {
  return (
    <Fade ms={300} appear={false}>
      <Show when={onboardingStore.shouldShow() && !props.initializing}>
        <OnboardingWizard
          onOpenDownloadModal={() => downloadStore.openModal("transcription")}
          isModalOpen={downloadStore.isModalOpen()}
          isDownloadActive={downloadStore.isDownloadActive()}
        />
      </Show>
    </Fade>
  );
}
