// The settings modal in the window: opening, search, the Hotkeys section's capture saving a
// hotkey, Escape handling and the close paths.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { healthyNative, installBridge, launch, recorded, serveDist, SETTINGS, type Answer } from "./harness";

let server: Awaited<ReturnType<typeof serveDist>>;
let browser: Awaited<ReturnType<typeof launch>>;
let context: BrowserContext;
const shots = join(__dirname, "../../test-results");

beforeAll(async () => {
  server = await serveDist();
  browser = await launch();
  context = browser.context;
  mkdirSync(shots, { recursive: true });
});
afterAll(async () => {
  await browser?.close();
  await server?.close();
});

const native = (settings: Record<string, unknown> = {}, over: Record<string, Answer> = {}) =>
  healthyNative({
    get_settings: { ...SETTINGS, ...settings },
    update_settings_patch: { ...SETTINGS, ...settings },
    is_wsl: false,
    "plugin:global-shortcut|unregister_all": null,
    ...over,
  });

async function openSettings(table: Record<string, Answer>): Promise<Page> {
  const page = await context.newPage();
  await installBridge(page, table);
  await page.goto(`${server.url}/`);
  await page.waitForFunction(() =>
    (window as unknown as { __bridgeCalls: { cmd: string }[] }).__bridgeCalls.some((c) => c.cmd === "plugin:global-shortcut|register"),
  );
  await page.waitForSelector(".top-right-group.shown");
  await page.click('[data-testid="open-settings"]');
  await page.waitForSelector('[data-testid="settings-modal"] .settings-section');
  return page;
}

const patches = async (page: Page) =>
  (await recorded(page)).filter((c) => c.cmd === "update_settings_patch").map((c) => c.args.patch as Record<string, unknown>);
const visibleSections = (page: Page) =>
  page.$$eval(".settings-section-wrap:not([hidden])", (els) => els.map((e) => e.getAttribute("data-section")));

describe("settings modal", () => {
  it("captures a new hotkey in the Hotkeys section and saves and registers it", async () => {
    const page = await openSettings(native());
    await page.waitForFunction(() => document.activeElement?.getAttribute("data-testid") === "settings-search");
    await page.waitForTimeout(200); // the dialog's fade-in
    await page.screenshot({ path: join(shots, "settings-modal.png") });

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
    await page.keyboard.up("k");
    await page.keyboard.up("Alt");
    await page.keyboard.up("Control");

    await page.waitForSelector('[data-testid="hotkey-button"]');
    expect(await page.textContent('[data-testid="hotkey-button"]')).toBe("Ctrl + Alt + K");
    expect(await patches(page)).toContainEqual({ hotkey: "ctrl+alt+k" });
    await page.waitForFunction(() =>
      (window as unknown as { __bridgeCalls: { cmd: string; args: { shortcuts?: string[] } }[] }).__bridgeCalls.some(
        (c) => c.cmd === "plugin:global-shortcut|register" && c.args.shortcuts?.[0] === "CommandOrControl+Alt+K",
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
          [...document.querySelectorAll(".settings-section-wrap:not([hidden])")].map((e) => e.getAttribute("data-section")).join() === want,
        sections.join(),
      );
      expect(await visibleSections(page)).toEqual(sections);
    }
    await page.fill(search, "zzz");
    await page.waitForSelector(".settings-no-results");
    expect(await page.textContent(".settings-no-results")).toBe('No settings match "zzz"');

    await page.focus(search);
    await page.keyboard.press("Escape");
    expect(await page.inputValue(search)).toBe("");
    expect((await visibleSections(page)).length).toBe(16);
    await page.keyboard.press("Escape");
    expect(await page.$('[data-testid="settings-modal"]')).not.toBeNull();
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
      (window as unknown as { __bridgeCalls: { cmd: string }[] }).__bridgeCalls.some((c) => c.cmd === "update_settings_patch"),
    );
    expect(await patches(page)).toEqual([{ output_to: ["copy_to_clipboard"] }]);

    const other = await openSettings(native({ output_to: [] }));
    await other.keyboard.press("Escape");
    await other.waitForSelector('[data-testid="settings-modal"]', { state: "detached" });
    await other.waitForTimeout(300);
    expect(await patches(other)).toEqual([]);
    await page.close();
    await other.close();
  });
});
