// The locale choice: saved natively and in the page's storage, chosen at start-up from the
// saved choice, the system locale, then the browser's languages.
import { applyLocale, isSupportedLocale, normalizeLocaleTag, type Locale } from "../i18n";
import {
  getLanguageSetting,
  getSystemLocale,
  saveLanguageSetting,
} from "../services/systemCommands";

export const LOCALE_STORAGE_KEY = "murmurline_locale";

function storageGet(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

function storageSet(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Storage can be unavailable; the native copy still holds the choice.
  }
}

/** Switches the texts at once and saves the choice without waiting for the save. */
export function setLocale(code: string): void {
  let next: Locale;
  if (isSupportedLocale(code)) {
    next = code;
  } else {
    console.warn(`[locale] Invalid locale: ${code}, falling back to en`);
    next = "en";
  }
  applyLocale(next);
  // The native side reads a saved "en" back as null (its default), so the page keeps its
  // own copy too: without it an explicit English choice on a Chinese system would be
  // replaced by the system locale at the next start.
  storageSet(LOCALE_STORAGE_KEY, next);
  void saveLanguageSetting(next).catch(() => {
    storageSet(LOCALE_STORAGE_KEY, next);
  });
}

function browserLanguages(): readonly string[] {
  if (typeof navigator === "undefined") return [];
  if (Array.isArray(navigator.languages) && navigator.languages.length > 0)
    return navigator.languages;
  return navigator.language ? [navigator.language] : [];
}

/** Chooses the locale at start-up and resolves to it. */
export async function initLocale(): Promise<Locale> {
  let saved: string | null = null;
  let nativeAnswered = false;
  try {
    saved = await getLanguageSetting();
    nativeAnswered = true;
  } catch {
    saved = storageGet(LOCALE_STORAGE_KEY);
  }
  if (nativeAnswered && saved === null && storageGet(LOCALE_STORAGE_KEY) === "en") {
    // An explicit English choice (see setLocale), not the untouched default.
    saved = "en";
  }
  if (saved !== null && isSupportedLocale(saved)) {
    applyLocale(saved);
    return saved;
  }

  let system: string | null = null;
  try {
    system = await getSystemLocale();
  } catch {
    system = null;
  }
  const fromSystem = normalizeLocaleTag(system);
  if (fromSystem) {
    setLocale(fromSystem);
    return fromSystem;
  }

  for (const tag of browserLanguages()) {
    const fromBrowser = normalizeLocaleTag(tag);
    if (fromBrowser) {
      setLocale(fromBrowser);
      return fromBrowser;
    }
  }
  return "en";
}
