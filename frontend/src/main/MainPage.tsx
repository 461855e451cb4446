// The one page of the window. Later parts of the pages mount their screens in the
// places marked below; the start-up sequence and page-wide rules live here.
import { Show, lazy, type JSX } from "solid-js";
import { t } from "../i18n";
import { executionProviderStore } from "../stores/executionProvider";
import { entrance } from "../lib/entrance";
import { DictationScreen } from "./dictation/DictationScreen";
import { BottomActionBar } from "./dictation/BottomActionBar";
import { OfflineBanner } from "../components/OfflineBanner";
import { BrandingHeader } from "./dictation/BrandingHeader";
import { AccessibilityPermissionModal } from "./dictation/AccessibilityPermissionModal";
import { type UiStateStore } from "../stores/uiState";
import { Fade } from "../components/Fade";
import { onboardingStore } from "../onboarding/onboardingStore";
import { SettingsModal } from "../settings/SettingsModal";
import { downloadStore } from "../models/downloadStore";
import { modelStore, transformModelStore } from "../models/modelStore";
import { isInShell } from "../services/platform";
import { ModelDownloadModal } from "../models/ModelDownloadModal";
import { CustomModelImportModal } from "../models/CustomModelImport";
import { MiniDownloadIndicator, ModelNotices, ModelSelectorBar } from "../models/ModelScreens";
import { AccountMenu } from "../account/AccountMenu";
import { AuthService } from "../account/authService";
import { authStore } from "../account/authStore";
import { VersionIndicator } from "../online/UpdateViews";
import { serverStatus } from "../online/serverStatus";
import { createAccountLayers } from "./AccountLayer";

// Shown on a first start only: returning users never load its module.
const OnboardingWizard = lazy(() =>
  import("../onboarding/OnboardingWizard").then((m) => ({ default: m.OnboardingWizard })),
);

import { PAGE_TITLE, createMainPage } from "./mainPageStore";

export { PAGE_TITLE };

export function MainPage() {
  const p = createMainPage();

  // Children in the main screen's composition order: at equal heights a later layer is drawn
  // in front (a dialog opened from inside the settings covers them), and Tab meets the
  // controls as the eye does, top left to bottom right.
  return (
    <main
      ref={p.setRoot}
      class="main-page app-backdrop"
      data-initializing={p.app.isInitializing() ? "true" : "false"}
    >
      <div class="bg-noise" aria-hidden="true" />

      <ModelNotices onOpenSettings={(section) => p.ui.openSettings(section)} />

      <TopLeft account={p.account} unsupported={p.unsupportedMac()} />

      <div
        class="top-right-group fade-part"
        classList={{ shown: entrance.topRightReady(), "below-banner": p.unsupportedMac() }}
      >
        <AccountMenu
          onLoginClick={() => p.ui.openLogin()}
          onSettingsClick={() => p.ui.toggleSettings()}
        />
      </div>

      <div class="branding fade-part fade-slow" classList={{ shown: entrance.brandingReady() }}>
        <BrandingHeader
          isRecording={p.recording.showsRecording()}
          recordingTime={p.recording.recordingTime()}
          formatTime={p.recording.formatTime}
          subtitleReady={entrance.subtitleReady()}
          isOpenMicActive={p.recording.isOpenMicActive()}
          isShowingHistory={p.isShowingHistory()}
        />
      </div>

      <div class="centre-group fade-part" classList={{ shown: entrance.buttonReady() }}>
        <DictationScreen
          service={p.recording}
          modelExists={() => p.models().modelExists()}
          modelPreloading={() => p.models().isPreloading()}
          modelLoading={p.modelLoading}
          showIntroPulse={entrance.sonarActive}
          onToggle={p.toggle}
          preview={p.preview}
          onHistoryHoverChange={p.setChipsVisible}
          actions={{
            openDownloadModal: p.openModelDialog,
            openGpuSettings: () => p.ui.openSettings("gpu-acceleration"),
            openAudioSettings: () => p.ui.openSettings("audio-input"),
            retry: p.toggle,
          }}
        />
      </div>

      <div class="bottom-left fade-part" classList={{ shown: entrance.bottomLeftReady() }}>
        <BottomActionBar
          isRecording={p.recording.showsRecording()}
          isProcessing={p.recording.showsProcessing()}
          isOpenMicActive={p.recording.isOpenMicActive()}
          onHistoryHoverChange={p.setCopyHover}
          onOpenAudioSettings={() => p.ui.openSettings("audio-input")}
        />
      </div>
      <ModelSelectorBar
        glow={p.selectorGlow.glow()}
        onOpenSettings={(section) => p.ui.openSettings(section)}
      />
      <MiniDownloadIndicator />

      <Show when={p.showLoadingCard()}>
        <LoadingCard />
      </Show>

      <PageDialogs
        ui={p.ui}
        account={p.account}
        sections={p.sections()}
        registerImportClose={p.registerImportClose}
      />

      <OnboardingLayer initializing={p.app.isInitializing()} />

      <div class="version-indicator fade-part" classList={{ shown: entrance.versionReady() }}>
        <VersionIndicator
          appVersion={p.app.appVersion()}
          buildDiagnostics={p.diagnostics}
          signOut={() => AuthService.getInstance().logout()}
          recheckServer={() => serverStatus.checkServerStatusNow()}
        />
      </div>
    </main>
  );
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
