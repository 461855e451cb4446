// The native side's answers about the machine and the desktop, typed: the platform and locale,
// system information, the permissions a Mac asks for, the main window, folders and dialogs.
import { mustInvoke, rawInvoke, safeInvoke } from "./ipc";

export interface SystemInfoReply {
  os: string;
  is_wsl: boolean;
  gpu_name: string | null;
  gpu_vram_mb: number | null;
  build_date?: string;
  cpu_arch: string;
  linux_distro: string | null;
  linux_distro_version: string | null;
}

export interface ModelRecommendation {
  model_id: string;
  vram_mb: number | null;
  vram_tier: string;
  reason: string;
  was_auto_detected: boolean;
}

export const isWsl = () => rawInvoke<boolean>("is_wsl");

export const getSystemLocale = () => rawInvoke<string | null>("get_system_locale");

export const getLanguageSetting = () => rawInvoke<string | null>("get_language_setting");

export const saveLanguageSetting = (language: string) =>
  rawInvoke("save_language_setting", { language });

export const getSystemInfo = () => mustInvoke<SystemInfoReply>("get_system_info");

export const getModelRecommendation = () =>
  mustInvoke<ModelRecommendation | null>("get_model_recommendation");

export const checkOrtAvailable = () => mustInvoke<boolean>("check_ort_available");

export const pastePermission = {
  granted: () => rawInvoke<boolean>("get_paste_permission_granted"),
  request: () => rawInvoke<boolean>("request_paste_permission"),
  openSettings: () => rawInvoke("open_accessibility_system_settings"),
};

export const micPermission = {
  status: () => rawInvoke<string>("get_microphone_permission_status"),
  request: () => rawInvoke<string>("request_microphone_permission"),
  openSettings: () => rawInvoke("open_microphone_system_settings"),
};

/** Tells the statistics service that this is a first run (it drops the event when opted out). */
export const reportFirstRun = () => safeInvoke("telemetry_report_first_run");

/** Opens a folder in the desktop's file manager. */
export const openDirectory = (path: string) => mustInvoke("open_directory", { path });

/** The same, through the bridge's own invoke (rejects outside the shell with its own text). */
export const openDirectoryRaw = (path: string) => rawInvoke("open_directory", { path });

/** The folder picker; null when the user cancels. */
export const pickDirectory = () => mustInvoke<string | null>("pick_directory");

/** Shows the main window once the page is ready to be seen. */
export const showMainWindow = () => rawInvoke("show_main_window");

/** The model the machine's hardware suggests on a first start, or null. */
export const maybeAutoDetectModel = () =>
  rawInvoke<{ model_id: string } | null>("maybe_auto_detect_model");

/** The text onto the system clipboard (the shell's clipboard service). */
export const writeClipboardText = (text: string) =>
  rawInvoke("plugin:clipboard-manager|write_text", { text });

/** Clears the web view's caches and storage (the developer's hard refresh). */
export const clearBrowsingData = () => rawInvoke("plugin:webview|clear_all_browsing_data");
