import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import { HANG_LIMIT_MS } from "../testing/hangLimit";
import { en } from "./en";
import { zhTW } from "./zh-TW";
import { REQUIRED_KEYS } from "./requiredKeys";
import { LOCALE_STORAGE_KEY, initLocale, setLocale } from "../stores/locale";
import {
  acceptLanguageFor,
  getCurrentLocale,
  normalizeLocaleTag,
  resetLocaleForTests,
  t,
} from "./index";

type Tree = { [k: string]: string | Tree };

function flatten(tree: Tree, prefix = ""): Map<string, string> {
  const out = new Map<string, string>();
  for (const [k, v] of Object.entries(tree)) {
    const path = prefix ? `${prefix}.${k}` : k;
    if (typeof v === "string") out.set(path, v);
    else for (const [pk, pv] of flatten(v, path)) out.set(pk, pv);
  }
  return out;
}

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe("translation tables", () => {
  const english = flatten(en as unknown as Tree);
  const chinese = flatten(zhTW as unknown as Tree);

  it("hold the same keys, with the same placeholders in each text", () => {
    expect([...chinese.keys()].sort()).toEqual([...english.keys()].sort());
    const mismatched = [...english].filter(([key, text]) => {
      const other = chinese.get(key);
      return other === undefined || placeholders(other).join() !== placeholders(text).join();
    });
    expect(mismatched).toEqual([]);
  });

  it("hold every key of the key list, and no namespace outside it", () => {
    const listed = Object.entries(REQUIRED_KEYS).flatMap(([ns, keys]) =>
      keys.split(" ").map((k) => `${ns}.${k}`),
    );
    expect(Object.keys(REQUIRED_KEYS)).toHaveLength(59);
    expect(new Set(listed).size).toBe(777);
    for (const table of [english, chinese]) {
      expect(listed.filter((key) => !table.has(key))).toEqual([]);
      const namespaces = new Set([...table.keys()].map((k) => k.split(".")[0]!));
      expect([...namespaces].filter((ns) => !(ns in REQUIRED_KEYS))).toEqual([]);
    }
  });

  it("has no empty text", () => {
    const empty = [...english, ...chinese].filter(([, text]) => text.trim() === "").map(([k]) => k);
    expect(empty).toEqual([]);
  });
});

describe("t", () => {
  beforeEach(() => resetLocaleForTests());

  it.each([
    ["update.versionAvailable", { version: "2.0" }, "Version 2.0 is available!\n\n{notes}"],
    ["errors.recordingFailed", { error: "ALSA busy" }, "Failed to start recording: ALSA busy"],
    [
      "modelAutoSwitch.body",
      { from: "A", to: null },
      "A isn't available, so {to} was selected instead. You can change this in Settings.",
    ],
    ["data.notLoggedInTooltip", { x: 1 }, en.data.notLoggedInTooltip],
    ["common.cancel", undefined, "Cancel"],
  ])("%s with %o", (key, params, expected) => {
    expect(t(key, params)).toBe(expected);
  });

  it("returns the key and warns for missing keys and for namespaces", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(t("common")).toBe("common");
    expect(warn).toHaveBeenLastCalledWith('[i18n] Translation key "common" is not a string');
    expect(t("common.cancel.deeper")).toBe("common.cancel.deeper");
    expect(t("nope.key")).toBe("nope.key");
    expect(warn).toHaveBeenLastCalledWith("[i18n] Missing translation key: nope.key");
    warn.mockRestore();
  });

  it("follows the locale", () => {
    setLocale("zh-TW");
    expect(t("hotkeys.hotkeyStatic", { hotkey: "F9" })).toBe("快捷鍵：F9");
  });
});

describe("locale tags", () => {
  it.each([
    ["zh_CN.UTF-8", "zh-TW"],
    ["zh_TW.UTF-8", "zh-TW"],
    ["zh-HK", "zh-TW"],
    ["ZH_sg", "zh-TW"],
    ["en", "en"],
    ["en_US.UTF-8", null],
    ["fr-FR", null],
    ["", null],
  ])("%s -> %s", (tag, expected) => {
    expect(normalizeLocaleTag(tag)).toBe(expected);
  });

  it("sends Accept-Language only for non-English", () => {
    expect(acceptLanguageFor("zh-TW")).toBe("zh-TW");
    expect(acceptLanguageFor("en")).toBeNull();
  });
});

describe("initLocale and setLocale", () => {
  let bridge: FakeBridge;
  const languages = vi.spyOn(navigator, "languages", "get");

  beforeEach(() => {
    resetLocaleForTests();
    localStorage.clear();
    languages.mockReturnValue(["en-US"]);
  });
  afterEach(() => bridge?.remove());

  const saves = () =>
    bridge.calls.filter((c) => c.cmd === "save_language_setting").map((c) => c.args.language);

  it.each([
    {
      name: "saved zh-TW wins without asking the system",
      saved: "zh-TW",
      system: "en_US.UTF-8",
      want: "zh-TW",
      saved_: [],
      asks: false,
    },
    {
      name: "Chinese system locale is taken and saved",
      saved: null,
      system: "zh_CN.UTF-8",
      want: "zh-TW",
      saved_: ["zh-TW"],
      asks: true,
    },
    {
      name: "English system locale changes nothing",
      saved: null,
      system: "en_US.UTF-8",
      want: "en",
      saved_: [],
      asks: true,
    },
    {
      name: "no system locale: first browser language that fits",
      saved: null,
      system: null,
      browser: ["fr-FR", "zh-HK"],
      want: "zh-TW",
      saved_: ["zh-TW"],
      asks: true,
    },
  ])("$name", async ({ saved, system, browser, want, saved_, asks }) => {
    if (browser) languages.mockReturnValue(browser);
    bridge = installFakeBridge({ get_language_setting: saved, get_system_locale: system });
    expect(await initLocale()).toBe(want);
    expect(getCurrentLocale()).toBe(want);
    expect(saves()).toEqual(saved_);
    expect(bridge.names().includes("get_system_locale")).toBe(asks);
  });

  it("reads local storage when the native side cannot be reached", async () => {
    bridge = installFakeBridge();
    bridge.fail("get_language_setting", "no backend");
    localStorage.setItem(LOCALE_STORAGE_KEY, "zh-TW");
    expect(await initLocale()).toBe("zh-TW");
  });

  it("keeps an explicit English choice on a Chinese system", async () => {
    bridge = installFakeBridge({ get_language_setting: null, get_system_locale: "zh_TW.UTF-8" });
    setLocale("en");
    resetLocaleForTests();
    expect(await initLocale()).toBe("en");
    expect(bridge.names()).not.toContain("get_system_locale");
  });

  it("falls back to English for an unsupported code and saves that", async () => {
    bridge = installFakeBridge();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    setLocale("de");
    expect(warn).toHaveBeenCalledWith("[locale] Invalid locale: de, falling back to en");
    expect(getCurrentLocale()).toBe("en");
    expect(saves()).toEqual(["en"]);
    warn.mockRestore();
  });

  it("stores the code locally when saving fails", async () => {
    bridge = installFakeBridge();
    bridge.fail("save_language_setting", "disk full");
    setLocale("zh-TW");
    // The failed save is what stores it: waited for, not given a turn of the event loop.
    await vi.waitFor(() => expect(localStorage.getItem(LOCALE_STORAGE_KEY)).toBe("zh-TW"), {
      timeout: HANG_LIMIT_MS,
      interval: 5,
    });
  });
});
