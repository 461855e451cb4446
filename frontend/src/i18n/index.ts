// Every user-visible page text comes through `t`. The locale is "en" until `initLocale`
// (stores/locale.ts) has run in the first batch of the start-up sequence.
import { createEffect, createRoot, createSignal } from "solid-js";
import { en, type EnglishTable } from "./en";
import type { KeyPath } from "./types";
import { zhTW } from "./zh-TW";

export type TranslationKey = KeyPath<EnglishTable>;
export type Locale = "en" | "zh-TW";
export type TranslationParams = Record<string, string | number | null | undefined>;

export interface LocaleInfo {
  code: Locale;
  name: string;
  englishName: string;
  beta: boolean;
}

export const SUPPORTED_LOCALES: readonly LocaleInfo[] = [
  { code: "en", name: "English", englishName: "English", beta: false },
  { code: "zh-TW", name: "中文", englishName: "Chinese", beta: true },
];

type Tree = { readonly [key: string]: string | Tree };
const TABLES: Record<Locale, Tree> = { en, "zh-TW": zhTW };

const [current, setCurrent] = createRoot(() => {
  const [get, set] = createSignal<Locale>("en");
  // The document's language follows, so a screen reader speaks the texts in the right voice.
  if (typeof document !== "undefined") createEffect(() => (document.documentElement.lang = get()));
  return [get, set] as const;
});

/** The window event that shows the page in another locale without saving the choice. */
export const SHOW_LOCALE_EVENT = "murmur:show-locale";

// Lets a check of a screen (the page tests' accessibility scan) read the same state in each
// language: only the texts change, nothing is stored and the native side is not told.
if (typeof window !== "undefined") {
  window.addEventListener(SHOW_LOCALE_EVENT, (e) => {
    const code = (e as CustomEvent<unknown>).detail;
    if (isSupportedLocale(code)) setCurrent(code);
  });
}

/** Read-only view of the locale store. */
export const locale = {
  get current(): Locale {
    return current();
  },
};

export function getCurrentLocale(): Locale {
  return current();
}

export function isSupportedLocale(code: unknown): code is Locale {
  return SUPPORTED_LOCALES.some((l) => l.code === code);
}

const PLACEHOLDER = /\{(\w+)\}/g;

export function translate(key: TranslationKey | (string & {}), params?: TranslationParams): string {
  const table = TABLES[current()] ?? TABLES.en;
  let node: string | Tree | undefined = table;
  for (const part of key.split(".")) {
    if (typeof node !== "object" || node === null || !(part in node)) {
      console.warn(`[i18n] Missing translation key: ${key}`);
      return key;
    }
    node = node[part];
  }
  if (typeof node !== "string") {
    console.warn(`[i18n] Translation key "${key}" is not a string`);
    return key;
  }
  if (!params) return node;
  return node.replace(PLACEHOLDER, (whole, name: string) => {
    const value = params[name];
    return value === null || value === undefined ? whole : String(value);
  });
}

export const t = translate;

/**
 * A text kept for showing later (a list entry, an error line). A translated text stored as a
 * string stays in the language it was made in; a key is translated where it is shown, inside
 * the reactive scope that draws it, so it follows a switch of the locale at once. A plain
 * string (a device's own name, a native error) is shown as it is.
 */
export type Label = string | { readonly key: TranslationKey; readonly params?: TranslationParams };

export const label = (key: TranslationKey, params?: TranslationParams): Label => ({ key, params });

/** The text of a label in the current locale (reactive where the locale is read). */
export function showLabel(l: Label): string {
  return typeof l === "string" ? l : translate(l.key, l.params);
}

/** Maps a system or browser locale tag to a supported code, or null. */
export function normalizeLocaleTag(tag: string | null | undefined): Locale | null {
  if (!tag) return null;
  if (isSupportedLocale(tag)) return tag;
  const dot = tag.indexOf(".");
  const cut = (dot >= 0 ? tag.slice(0, dot) : tag).replace("_", "-");
  if (isSupportedLocale(cut)) return cut;
  const language = cut.split("-")[0]?.toLowerCase();
  if (language === "zh") return "zh-TW";
  return null;
}

/** The Accept-Language value for a locale: none for English. */
export function acceptLanguageFor(code: string): string | null {
  return code === "en" ? null : code;
}

/** Shows the texts in another locale at once; saving the choice is the locale store's work. */
export function applyLocale(code: Locale): void {
  setCurrent(code);
}

/** For tests: back to the state of a fresh page. */
export function resetLocaleForTests(): void {
  setCurrent("en");
}
