// What every settings section reads: the page's settings store and the signed-in flag.
import { createContext, useContext, type Accessor } from "solid-js";
import type { AppSettings, AvailableModel } from "../services/settingsTypes";

export interface SettingsContextValue {
  settings: Accessor<AppSettings | null>;
  updateSetting<K extends keyof AppSettings>(key: K, value: AppSettings[K]): Promise<void>;
  availableModels: Accessor<AvailableModel[]>;
  isLoading: Accessor<boolean>;
  isAuthenticated: Accessor<boolean>;
}

export const SettingsContext = createContext<SettingsContextValue>();

export function getSettingsContext(): SettingsContextValue {
  const ctx = useContext(SettingsContext);
  if (!ctx) throw new Error("getSettingsContext must be called within a SettingsModal");
  return ctx;
}
