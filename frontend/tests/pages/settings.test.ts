// The settings modal in the window: opening, search, the Hotkeys section's capture saving a
// hotkey, Escape handling and the close paths.
import { join } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { zhTW } from "../../src/i18n/zh-TW";
import {
  animationsDone,
  emitEvent,
  expectAccessible,
  fadingOut,
  healthyNative,
  holdTimers,
  installBridge,
  poll,
  recorded,
  releaseTimers,
  SETTINGS,
  settled,
  usePages,
  waitForSeen,
  watchFor,
  type Answer,
  type PageServer,
} from "./harness";

let server: PageServer;
let context: BrowserContext;
const shots = join(__dirname, "../../test-results");
usePages({}, (suite) => ({ server, context } = suite));

const native = (settings: Record<string, unknown> = {}, over: Record<string, Answer> = {}) =>
  healthyNative({
    get_settings: { ...SETTINGS, ...settings },
    __liveSettings: true,
    is_wsl: false,
    "plugin:global-shortcut|unregister_all": null,
    ...over,
  });

// The settings store sends its changes as one patch 150 ms after the last (PATCH_DEBOUNCE_MS).
// Held, that timer is the test's to release: "no patch was sent" is then checked after it.
const PATCH_DEBOUNCE_MS = 150;

async function openSettings(
  table: Record<string, Answer>,
  before?: (page: Page) => Promise<void>,
): Promise<Page> {
  const page = await context.newPage();
  await before?.(page);
  await installBridge(page, table);
  await page.goto(`${server.url}/`);
  await page.waitForFunction(() =>
    (window as unknown as { __bridgeCalls: { cmd: string }[] }).__bridgeCalls.some(
      (c) => c.cmd === "plugin:global-shortcut|register",
    ),
  );
  await page.waitForSelector(".top-right-group.shown");
  await page.click('[aria-label="Account menu"]');
  await page.click('[data-testid="open-settings"]');
  await page.waitForSelector('[data-testid="settings-modal"] .settings-section');
  return page;
}

const patches = async (page: Page) =>
  (await recorded(page))
    .filter((c) => c.cmd === "update_settings_patch")
    .map((c) => c.args.patch as Record<string, unknown>);
const visibleSections = (page: Page) =>
  page.$$eval(".settings-section-wrap:not([hidden])", (els) =>
    els.map((e) => e.getAttribute("data-section")),
  );

describe("settings modal", () => {
  it("captures a new hotkey in the Hotkeys section and saves and registers it", async () => {
    const page = await openSettings(native());
    await page.waitForFunction(
      () => document.activeElement?.getAttribute("data-testid") === "settings-search",
    );
    await animationsDone(page); // the dialog's fade-in
    await page.screenshot({ path: join(shots, "settings-modal.png") });
    await expectAccessible(page, "settings-modal");

    expect(await page.getAttribute('[data-testid="hotkey-button"]', "aria-label")).toBe(
      "Change hotkey, currently Ctrl + Shift + Space",
    );
    await page.click('[data-testid="hotkey-button"]');
    expect(await page.textContent('[data-testid="hotkey-capture"]')).toBe("Press keys...");
    await page.keyboard.down("Control");
    await page.keyboard.down("Alt");
    // Modifiers alone are shown but a release with them held keeps capturing until a key.
    expect(await page.textContent('[data-testid="hotkey-capture"]')).toBe("Ctrl + Alt");
    await page.keyboard.down("k");
    expect(await page.textContent('[data-testid="hotkey-capture"]')).toBe("Ctrl + Alt + K");
    await page.screenshot({ path: join(shots, "settings-hotkey-capture.png") });
    // Only the Hotkeys section changed since the whole dialog's scan above.
    await expectAccessible(page, "settings-hotkey-capture", '[data-section="hotkeys"]');
    await page.keyboard.up("k");
    await page.keyboard.up("Alt");
    await page.keyboard.up("Control");

    await page.waitForSelector('[data-testid="hotkey-button"]');
    expect(await page.textContent('[data-testid="hotkey-button"]')).toBe("Ctrl + Alt + K");
    expect(await patches(page)).toContainEqual({ hotkey: "ctrl+alt+k" });
    await page.waitForFunction(() =>
      (
        window as unknown as { __bridgeCalls: { cmd: string; args: { shortcuts?: string[] } }[] }
      ).__bridgeCalls.some(
        (c) =>
          c.cmd === "plugin:global-shortcut|register" &&
          c.args.shortcuts?.[0] === "CommandOrControl+Alt+K",
      ),
    );
    // The capture kept the keys to itself: the modal is still open.
    expect(await page.$('[data-testid="settings-modal"]')).not.toBeNull();

    // Escape during a capture cancels it and leaves the settings open.
    await page.click('[data-testid="hotkey-button"]');
    await page.keyboard.press("Escape");
    await page.waitForSelector('[data-testid="hotkey-button"]');
    expect(await page.$('[data-testid="settings-modal"]')).not.toBeNull();
    await page.close();
  });

  it("filters the sections by title or keyword, and Escape in the field only clears it", async () => {
    const page = await openSettings(native());
    const search = '[data-testid="settings-search"]';
    const cases: [string, string[]][] = [
      ["gpu", ["gpu"]],
      ["ai", ["account", "voice-model", "transform"]],
      ["mic", ["audio-input"]],
      ["Hotkeys", ["hotkeys"]],
    ];
    for (const [query, sections] of cases) {
      await page.fill(search, query);
      await page.waitForFunction(
        (want) =>
          [...document.querySelectorAll(".settings-section-wrap:not([hidden])")]
            .map((e) => e.getAttribute("data-section"))
            .join() === want,
        sections.join(),
      );
      expect(await visibleSections(page)).toEqual(sections);
    }
    await page.fill(search, "zzz");
    await page.waitForSelector(".settings-no-results");
    expect(await page.textContent(".settings-no-results")).toBe('No settings match "zzz"');
    await expectAccessible(page, "settings-no-results");

    // A closing modal stays in the page for its 90 ms fade-out: each check also sees no fade begun.
    await page.focus(search);
    await page.keyboard.press("Escape");
    await settled(page);
    expect(await fadingOut(page, '[data-testid="settings-modal"]')).toBe(false);
    expect(await page.$('[data-testid="settings-modal"]')).not.toBeNull();
    expect(await page.inputValue(search)).toBe("");
    expect((await visibleSections(page)).length).toBe(16);
    await page.keyboard.press("Escape");
    await settled(page);
    expect(await fadingOut(page, '[data-testid="settings-modal"]')).toBe(false);
    expect(await page.$('[data-testid="settings-modal"]')).not.toBeNull();
    expect(await page.evaluate(() => document.activeElement?.getAttribute("data-testid"))).not.toBe(
      "settings-search",
    );
    // Out of the field, Escape closes the settings (without touching the output routes).
    await page.keyboard.press("Escape");
    await page.waitForSelector('[data-testid="settings-modal"]', { state: "detached" });
    await page.close();
  });

  it("Done with no output route left restores the clipboard route; Escape does not", async () => {
    const page = await openSettings(native({ output_to: [] }));
    await page.click("text=Done");
    await page.waitForSelector('[data-testid="settings-modal"]', { state: "detached" });
    await page.waitForFunction(() =>
      (window as unknown as { __bridgeCalls: { cmd: string }[] }).__bridgeCalls.some(
        (c) => c.cmd === "update_settings_patch",
      ),
    );
    expect(await patches(page)).toEqual([{ output_to: ["copy_to_clipboard"] }]);

    const other = await openSettings(native({ output_to: [] }), (p) =>
      holdTimers(p, PATCH_DEBOUNCE_MS),
    );
    // The first Escape only leaves the (empty) search field, which has the focus.
    await other.keyboard.press("Escape");
    await other.keyboard.press("Escape");
    await other.waitForSelector('[data-testid="settings-modal"]', { state: "detached" });
    await settled(other);
    await releaseTimers(other);
    await settled(other);
    expect(await patches(other)).toEqual([]);
    await page.close();
    await other.close();
  });
});

describe("About section", () => {
  it("shows Verbose logging as a switch row with its hint behind the icon, and the switch sets the page flag", async () => {
    const page = await openSettings(native());
    const about = '[data-testid="about-section"]';
    await page.evaluate((sel) => document.querySelector(sel)?.scrollIntoView(), about);
    const row = page.locator(`${about} .setting-row`, { hasText: "Verbose logging" });
    expect(await row.locator(".setting-label-text").textContent()).toBe("Verbose logging");
    expect(await row.locator('[role="button"]').getAttribute("aria-label")).toBe(
      "Print detailed activity to the DevTools console. Turn on when reporting a bug.",
    );
    const toggle = row.locator('button[role="switch"]');
    expect(await toggle.getAttribute("aria-label")).toBe("Verbose logging");
    expect(await toggle.getAttribute("aria-checked")).toBe("false");
    await toggle.click();
    expect(await toggle.getAttribute("aria-checked")).toBe("true");
    expect(await page.evaluate(() => localStorage.getItem("murmurline.verboseLogs"))).toBe("true");
    await row.screenshot({ path: join(shots, "settings-about-verbose.png") });
    await expectAccessible(page, "settings-about-verbose");
    await toggle.click();
    expect(await page.evaluate(() => localStorage.getItem("murmurline.verboseLogs"))).toBeNull();
    await page.close();
  });
});

describe("audio input and output sections", () => {
  it("opens at Audio Input from the microphone button, tests the threshold live and throttles it", async () => {
    const page = await context.newPage();
    await holdTimers(page, PATCH_DEBOUNCE_MS);
    await installBridge(
      page,
      native(
        { recording_mode: "open_mic", voice_threshold: 50 },
        {
          get_audio_input_devices: [{ id: "alsa_input.usb", name: "USB Microphone" }],
          start_vad_test: null,
          stop_vad_test: null,
          set_vad_threshold: null,
        },
      ),
    );
    await page.goto(`${server.url}/`);
    await page.waitForSelector(".bottom-left.shown");
    await watchFor(page, "#audio-input.section-highlight");
    await page.click('[data-bar="mic"]');
    await waitForSeen(page, "#audio-input.section-highlight");
    // Opened at a section, the search field does not take the focus.
    expect(await page.evaluate(() => document.activeElement?.getAttribute("data-testid"))).not.toBe(
      "settings-search",
    );
    await page.waitForFunction(
      () => document.querySelectorAll('[data-testid="input-device"] option').length === 2,
    );
    expect(
      await page.$$eval('[data-testid="input-device"] option', (o) => o.map((e) => e.textContent)),
    ).toEqual(["System Default", "USB Microphone"]);

    await page.click('[data-testid="voice-test"]');
    await page.waitForSelector('[data-testid="voice-meter"]');
    await emitEvent(page, "vad-level", { rms_level: 0.1, is_speech: true });
    await page.waitForFunction(() =>
      document
        .querySelector('[data-testid="voice-meter"]')
        ?.textContent?.includes("Speech detected"),
    );
    expect(await page.textContent('[data-testid="voice-meter"] .voice-meter-foot span')).toBe(
      "80%",
    );
    await page.screenshot({ path: join(shots, "settings-audio.png") });
    await expectAccessible(page, "settings-audio");

    const slider = await page.$('[aria-label="Voice threshold"]');
    const box = (await slider!.boundingBox())!;
    const before = (await recorded(page)).length;
    await page.mouse.move(box.x + box.width * 0.5, box.y + box.height / 2);
    await page.mouse.down();
    for (let i = 0; i <= 20; i += 1) {
      await page.mouse.move(box.x + box.width * (0.5 + i * 0.02), box.y + box.height / 2);
    }
    await page.mouse.up();
    // The release sends the last value at once; the settings patch follows once its batch
    // timer has run, which the test lets it do here, once the page has set it (after the
    // slider's own replies, which come late on a busy machine).
    await page.waitForFunction(
      () => (window as unknown as { __heldTimers: Map<number, unknown> }).__heldTimers.size > 0,
    );
    expect(await releaseTimers(page)).toBe(1);
    await settled(page);
    const after = (await recorded(page)).slice(before);
    const sends = after.filter((c) => c.cmd === "set_vad_threshold");
    const gaps = sends.slice(1).map((c, i) => c.at - sends[i]!.at);
    expect(sends.at(-1)?.args).toEqual({ threshold: 90 });
    expect(Math.min(...gaps.slice(0, -1))).toBeGreaterThanOrEqual(45);
    const saved = after.filter((c) => c.cmd === "update_settings_patch").map((c) => c.args.patch);
    expect(saved).toEqual([{ voice_threshold: 90 }]);
    await page.waitForSelector(".setting-caution");

    // Back to push-to-talk: the running test stops.
    await page.click('[data-mode="push_to_talk"]');
    await page.waitForFunction(() =>
      (window as unknown as { __bridgeCalls: { cmd: string }[] }).__bridgeCalls.some(
        (c) => c.cmd === "stop_vad_test",
      ),
    );
    expect(await page.$('[data-testid="voice-meter"]')).toBeNull();
    await page.close();
  });

  it("follows a switch of the language at once: the device list's own entries and the device error", async () => {
    for (const [devices, expected] of [
      [[{ id: "alsa_input.usb", name: "USB Microphone" }], ["系統預設", "USB Microphone"]],
      [{ __error: "no devices" }, ["系統預設"]],
    ] as const) {
      const page = await context.newPage();
      await installBridge(
        page,
        native({}, { get_audio_input_devices: devices as Answer, save_language_setting: null }),
      );
      // Without devices of the web view either, the section reports that it found none.
      await page.addInitScript(() =>
        Object.defineProperty(navigator, "mediaDevices", { value: undefined }),
      );
      await page.goto(`${server.url}/`);
      await page.waitForSelector(".bottom-left.shown");
      await page.click('[data-bar="mic"]');
      await page.waitForSelector('[data-testid="input-device"]:not([disabled])');
      await page.click('[data-locale="zh-TW"]');
      await page.waitForFunction(() => document.documentElement.lang === "zh-TW");
      expect(
        await page.$$eval('[data-testid="input-device"] option', (o) =>
          o.map((e) => e.textContent),
        ),
      ).toEqual(expected);
      expect(await page.getAttribute('[data-testid="input-device"]', "title")).toBe("系統預設");
      if (!Array.isArray(devices))
        expect(await page.textContent("#audio-input .setting-error")).toBe(
          zhTW.audioInput.deviceDetectError,
        );
      await page.close();
    }
  });

  it("turns paste at the cursor on together with the clipboard route", async () => {
    const page = await openSettings(native({ output_to: ["copy_to_clipboard"] }));
    const copy = '[data-route="copy_to_clipboard"] [role="switch"]';
    const paste = '[data-route="paste_at_cursor"] [role="switch"]';
    expect(await page.getAttribute(copy, "title")).toBe("Enable another output to disable this");
    expect(await page.getAttribute(copy, "aria-disabled")).toBe("true");
    await page.click(copy, { force: true }); // locked: nothing happens
    await page.click(paste);
    await page.waitForFunction(
      (sel) => document.querySelector(sel)?.getAttribute("aria-checked") === "true",
      paste,
    );
    expect(await page.getAttribute(copy, "title")).toBe("Required by Paste at Cursor");
    await poll(() => patches(page)).toEqual([
      { output_to: ["copy_to_clipboard", "paste_at_cursor"] },
    ]);
    await page.close();
  });
});
