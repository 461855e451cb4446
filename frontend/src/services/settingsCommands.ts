// The settings' native commands, typed: the record read, saved whole or patched, the models
// it may name, and the MCP server's switch.
import { mustInvoke, rawInvoke } from "./ipc";
import type { AppSettings, AvailableModel, SettingsPatch } from "./settingsTypes";

export function getSettings(): Promise<AppSettings> {
  return mustInvoke<AppSettings>("get_settings");
}

export function updateSettingsPatch(patch: SettingsPatch): Promise<AppSettings> {
  return mustInvoke<AppSettings>("update_settings_patch", { patch });
}

export function setSetting<K extends keyof AppSettings>(
  key: K,
  value: AppSettings[K],
): Promise<AppSettings> {
  return updateSettingsPatch({ [key]: value } as SettingsPatch);
}

/** The record through the bridge's own invoke (rejects outside the shell with its own text). */
export const readSettings = () => rawInvoke<AppSettings>("get_settings");

export const getAvailableModels = () => rawInvoke<AvailableModel[]>("get_available_models");

export const saveSettings = (settings: AppSettings) => rawInvoke("save_settings", { settings });

export const setMcpServerEnabled = (enabled: boolean) =>
  mustInvoke("set_mcp_server_enabled", { enabled });
