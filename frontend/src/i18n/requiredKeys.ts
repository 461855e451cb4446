// The keys every translation table holds, by namespace: 59 namespaces, 775 keys. Tables
// may hold more (texts that screens show without a key of this list), never fewer.
export const REQUIRED_KEYS: Record<string, string> = {
  common:
    "language cancel save close closeEsc copyError loading error success yes no ok retry learnMore or and back delete copied clickToCopy",
  auth: "signIn signOut loginRegister loadingAccount welcomeBack signInWithGoogle signInWithEmail continueWithGoogle orContinueWith signOutConfirmTitle signOutConfirmMessage signOutConfirmButton",
  settings:
    "title account recording output transcription transform advanced about closeSettings collapseSection expandSection searchPlaceholder searchAriaLabel debugTools apiEndpoint fullReset fullResetHint resetConfirm clearSearch noResults staging resetting resetAll",
  recording:
    "start stop processing connecting holdToRecord releaseToStop pressToToggle hotkey pushToTalk toggleMode ariaLoadingModel ariaServerStarting ariaProcessing ariaStopRecording ariaStartRecording cancelled statusListening statusRecording statusTranscribing",
  model:
    "selectModel downloadModel downloading loadingModel modelReady noModelSelected recommended custom compilingShaders compilingShadersTimer",
  output: "clipboard typeOut saveToFile copiedToClipboard typedOut savedToFile",
  beta: "badge title description",
  offline:
    "title description reconnecting serverOffline noConnection mostFeaturesWork demoOffline workingOffline connectionRequired",
  errors:
    "notAuthenticated failedToCheckStatus rateLimitExceeded exportFailed failedToOpenFolder deleteFailed failedToSendMagicLink invalidAudioFile fileTooLarge networkError serverError authError modelError unknownError webModeRecording connectionLost serverInitializing wslMicLimitation micNotAvailable noMicrophoneDetected micPermissionDenied audioNotConfigured wslCaptureFailed recordingStuck intelMacUnsupported micNotDetectedWsl micNotDetectedMac micPermissionDeniedMac downloadModelFirst transcriptionTimeout transcriptionTimeoutHint webModeFull recordingFailed webModeDisabled transcriptionFailed",
  social: "joinDiscord followOnX",
  version: "version checkForUpdates updateAvailable upToDate",
  languageSelector: "tooltip english chineseTraditional",
  login:
    "welcome linkAccount connectOtherAccounts continueWithEmail enterYourEmail pleaseEnterEmail pleaseEnterValidEmail linkExpired sendMagicLink sendMagicLinkCooldown backToOptions sendingMagicLink checkYourEmail goBack enterOtpCode otpDigitLabel verifyingCode resendCode invalidOtpCode otpVerifyFailed transcriptionsStayLocal byContinuing termsOfService privacyPolicy",
  hotkeys:
    "title toggleRecording registerFailed globalHint focusHint pressKeys wslWarning hotkeyStatic changeHotkey alias aliasHint aliasPlaceholder",
  about:
    "title latest updateCheckFailed verboseLogs verboseLogsHint checking updateTo website support docs discord copyright licenses",
  account:
    "anonymous accountLinks accountLinksHint email google linked syncedViaSocialLink linkWithGoogle deleteToUnlink delete",
  accountMenu: "accountMenu settings",
  branding: "tagline",
  emptyState: "pressToStart downloadModel download",
  modelAutoSwitch: "title body dismiss",
  modelAutoDetect: "autoSelected basedOnGpu optimizedForSystem dismiss",
  modelStore: "preloadTimeout stillLoading",
  modelDownload:
    "selectModel selectModelTagline modelInfo deleteModel downloadComplete downloadingLabel openDownloadDir readyToDownload deleteFailed downloadFailed hideIncompatible easternLangFilter easternLangFilterTooltip noEasternModels cloud noGpuNeeded tryAgain englishOnly europeanLanguages allLanguages resuming starting new speed minVram gpu languages realtime partialDownload resume download eta cloudHosted apiKeyFound missingApiKey apiKey downloaded bundled bundledNote active useModel recommendingFor complete minimize deleteButton pause",
  cuda: "title gpuDetected downloadCuda withoutCuda continue retryDownload downloading downloadCudaLibraries closeApp localProcessing statusGpuDetected statusDownloading statusExtracting statusComplete statusFailed downloadSize",
  customize:
    "title showHotkeyChanger showHotkeyChangerHint showTranscriptionPreview showTranscriptionPreviewHint showOutputConfirmations showOutputConfirmationsHint showCopyLastButton showCopyLastButtonHint showInputChanger showInputChangerHint showModelSwitcher showModelSwitcherHint showTranscriptionSpeed showTranscriptionSpeedHint showLastOnHover showLastOnHoverHint minimizeToTrayOnClose minimizeToTrayOnCloseHint",
  accessibilityPermission:
    "title subtitle why privacy step1 step2 step3 openSettings notNow needsRestart clipboardFallback",
  accessibility:
    "title uiScale uiScaleHint autoMode autoModeHint manualMode scaleWithWindow scaleWithWindowHint reset resetHint resetButton",
  recordingSettings:
    "title maxDuration maxDurationAria maxDurationCaution removeFillerWords removeFillerWordsHint normalizeNumbers normalizeNumbersHint appendSpaceIncomplete appendSpaceIncompleteHint",
  data: "title helpImprove helpImproveHint yourData exportHint saved getData checking exporting getDataDays notLoggedInTooltip exportCooldownTooltip exportTooltip deleteAccount deleteNotLoggedIn deleteButton unlock termsOfService privacyPolicy deleteModalTitle deleteModalBody deleteModalPermanently deleteModalYourAccount deleteModalItem1 deleteModalItem2 deleteModalCancel deleteModalConfirm deletingAccount telemetryDocsTooltip",
  featureGate: "development comingSoon alpha",
  fileDropZone: "invalidFile dropHere clickToBrowse supportedFormats",
  bottomActions:
    "copyLast copyLastAria copyHistoryPillAria changeHotkeyAria selectMicAria systemDefaultMic",
  outputModes:
    "copyToClipboard copyToClipboardDesc pasteAtCursor pasteAtCursorDesc saveAsFile saveAsFileDesc openDir dirFailed saved",
  outputFormats: "plainText jsonWithMetadata",
  computeTypes: "autoDetect int8 fp16 fp32",
  themes: "light dark system",
  transformModel:
    "title subtitle localizingHint localizingTooltip helpTooltip enableToggle enableWarning grammarMeta metaWarning finetuneTooltip resetToDefault setupBadge setupRequiredTooltip noneSelected languageBadgeTooltip",
  customModel:
    "title sectionHint docsTooltip companionTooltip importButton importModelButton importTitle importAnother backTargetSearch backTargetChoice backTargetModels backToLabel pausedTitle pausedHint done tabTranscribe tabTransform transformComingSoon dropHint addCompanion companionAdded modelName modelNamePlaceholder hfPlaceholder browseLocalFile downloadFromHf importFromHf checking chooseHfFile variantHints.int8 variantHints.fp16 variantHints.q4 variantHints.q4f16 variantHints.quantized variantHints.merged validating active useThisModel noTokenizer browseButton wslDropTooltip remove revealExplorer revealFinder revealFiles removeError removeConfirmTitle removeConfirmBody compatibilityNote compatWarningTitle compatWorks1 compatWorks2 compatWorks3 compatWorks4 compatWont1 compatWont2 compatWont3 useHfInstead useLocalFileInstead fromCloudSync fromCloudSyncTooltip whereToFind browseHf errors.UnsupportedFormat errors.FileTooLarge errors.CorruptOrInvalid errors.SymlinkRejected errors.HfRepoAmbiguous errors.HfRepoNotFound errors.NetworkError errors.PathTraversalRejected errors.NotImported errors.DuplicateSource errors.DownloadInProgress errors.Internal",
  hostedModel:
    "title privacyWarning apiKeyConfigured apiKeyNotSet providerApiKey enterApiKey hide show hostedDescription",
  models:
    "customImportedDesc customBadge distilWhisperName distilWhisperDesc distilWhisperHint largev3turboName largev3turboDesc largev3turboHint mediumName mediumDesc mediumHint parakeet06bName parakeet06bDesc parakeet06bHint parakeetTinyName parakeetTinyDesc parakeetTinyHint hostedName hostedDesc hostedHint customDesc gpuRecTierHint gpuRecPotatoVoice gpuRecPotatoTransformOlder gpuRecPotatoTransformNewer gpuRecNotNeeded unknown",
  outputSettings:
    "format customizeTemplateBelow plainText postRecordActions chooseOnePlus default metadataTemplate json preview resetDefaults templateHint validJson invalidJson requiredByPaste enableOtherToDisable clearSaveDir setSaveDir changeSaveDir pasteAtCursorTipWindows pasteAtCursorTipMac pasteAtCursorTipLinux resetTemplateAria",
  versionIndicator: "copyDebugInfo apiLocal apiRemote toggleApiEndpoint",
  miniDownload: "downloading timeLeft clickToOpen",
  modelSettings:
    "openModelsDirWindows openModelsDirMac openModelsDirOther title loading cpuBadge cpuTooltip change setupBadge setupRequiredTooltip noneSelected languageLabel languageTooltip languageAuto chineseScriptLabel chineseScriptTooltip chineseScriptTraditional chineseScriptSimplified",
  audioInput:
    "title inputDevice systemDefault loadingDevices voiceThreshold test stop thresholdHint thresholdHighCaution speechDetected listening microphoneFallback recordingMode recordingModeHint recordingModeHintLinux pushToTalk openMic openMicRecommended openMicTooltip silenceTimeout silenceTimeoutHint detectingDevices deviceDetectError silenceTimeoutAria voiceThresholdAria wslPassthroughTooltip noSoundDetectedPrefix micSettingsLink noSoundDetectedSuffix",
  mic: "systemDefault",
  transcription: "title transformed history",
  settingsFooter: "reset confirmReset done",
  modelSelector:
    "customModel selectAiModel changeModel gpuDirectml gpuCuda gpuCpu gpuCoreml transformEnabled transformDisabled transformSetupNeeded",
  gpu: "title detectingGpu active recommended restartToApply cudaAutoDetected selected available incompatible requiresMacos13 providerAuto providerAutoReason providerDirectml providerCuda providerCoreml providerCpu providerCpuReason tooltipAuto tooltipDirectml tooltipCuda tooltipCoreml tooltipCpu metalRequiresMacos13 metalUnavailable unableToDetect cudaSetupTitle cudaRequirements cudaRequirementsTooltip cudaRequirementsUnmet cudaRecheck cudaPathInstructions cudaHintCudaAuto cudaHintCudnnManual cudaHintCudnnManualSub cudaHintRestart cudaDownloadPlugin cudaRestartToActivate cudaActive cudaUninstallPlugin cudaCancelDownload cudaDownloading cudaTimeRemaining cudaExpectedEnvVars cudaLinuxHint cudaLinuxApt cudaIncompatible",
  update:
    "update updateAvailable versionLabel updateNow later defaultNotes versionAvailable title currentVersion releaseNotes viewReleaseNotes releaseNotesTitle releaseArchiveTitle downloading installing installingSub error retry close",
  unsupportedPlatform: "title description learnMore",
  languageSettings: "title beta en zh-TW",
  toast: "pasted copied saved transformed openFolder",
  lastRun: "rawTranscript",
  onboarding:
    "welcome welcomeDescription permissionsTitle micPermissionTitle micPermissionDescription axPermissionTitle axPermissionDescription axPermissionGrant axPermissionGranted axUseClipboard axChoseClipboard axNeedsRestart managePermissions managePermissionsMic managePermissionsAx permissionsDocsLink axChoseClipboardNote micPermissionGrant micPermissionGranted micPermissionDenied micPermissionOpenSettings downloadModel downloadModelDescription downloadModelButton downloadingInProgress modelReady readyToGo almostReady readyToGoDescription recommended changeModel openMicMode openMicModeDescription openMicModeSub skip skipConfirm skipYes skipNo iUnderstand letsGo telemetryLabel telemetryHint telemetryDocsTooltip",
  cloudSync:
    "title titleHint label hint button modalTitle modalPrompt pullTitle pullHint pushTitle pushHint confirmPull confirmPush confirmAction syncing resultOk resultNoChange resultPendingModel resultNothingStored resultOffline resultError setupButton setupCaption enable noData",
  mcpServer:
    "title label hint noteCliPre noteCli noteMid noteMcp notePost openDoc errorGeneric copyPrompt copyPromptCopied copyPromptHint",
  pendingCloudModel: "title body unavailable download keepCurrent dismiss",
};
