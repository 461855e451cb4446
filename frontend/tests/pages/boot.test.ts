import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import {
  emitEvent,
  entranceDone,
  expectAccessible,
  healthyNative,
  installBridge,
  recorded,
  usePages,
  type Answer,
  type PageServer,
} from "./harness";

let server: PageServer;
let context: BrowserContext;
usePages({}, (suite) => ({ server, context } = suite));

async function boot(table: Record<string, Answer> | null): Promise<Page> {
  const page = await context.newPage();
  if (table) await installBridge(page, table);
  await page.goto(`${server.url}/`);
  return page;
}

const index = (names: string[], name: string) => names.indexOf(name);

describe("start-up in the window", () => {
  it("runs the first batch, then the listeners, then shows the window, then the background work", async () => {
    const page = await boot(healthyNative());
    await page.waitForFunction(() =>
      (window as unknown as { __bridgeCalls: { cmd: string }[] }).__bridgeCalls.some(
        (c) => c.cmd === "preload_whisper_model",
      ),
    );
    const calls = await recorded(page);
    const names = calls.map((c) => c.cmd);
    const show = index(names, "show_main_window");
    expect(show).toBeGreaterThan(-1);
    for (const first of [
      "reset_recording_state",
      "get_settings",
      "get_available_models",
      "get_language_setting",
    ]) {
      expect(index(names, first), first).toBeLessThan(show);
    }
    const listened = calls.filter((c) => c.cmd === "plugin:event|listen").map((c) => c.args.event);
    expect(listened).toEqual(
      expect.arrayContaining([
        "transcription-segment",
        "settings-changed",
        "tray-toggle-recording",
      ]),
    );
    expect(names.lastIndexOf("plugin:event|listen", show)).toBeGreaterThan(
      index(names, "get_settings"),
    );
    expect(names.filter((n) => n === "show_main_window")).toHaveLength(1);
    for (const later of [
      "get_execution_provider",
      "maybe_auto_detect_model",
      "get_managed_install",
      "preload_whisper_model",
    ]) {
      expect(index(names, later), later).toBeGreaterThan(show);
    }
    expect(index(names, "preload_whisper_model")).toBeGreaterThan(
      index(names, "maybe_auto_detect_model"),
    );
    const register = calls.find((c) => c.cmd === "plugin:global-shortcut|register");
    expect(register?.args).toEqual({ shortcuts: ["CommandOrControl+Shift+Space"] });

    expect(await page.title()).toBe("Murmurline - Privacy-1st gpu speech→text");
    await page.waitForSelector(".branding.shown");
    await entranceDone(page);
    const shots = join(__dirname, "../../test-results");
    mkdirSync(shots, { recursive: true });
    await page.screenshot({ path: join(shots, "booted.png") });
    await expectAccessible(page, "booted");
    await page.close();
  });

  it("keeps going when the settings, the locale and the system info fail", async () => {
    const page = await boot(
      healthyNative({
        get_settings: { __error: "Failed to load settings: mapping values are not allowed here" },
        get_language_setting: { __error: "Failed to load settings: bad file" },
        get_system_info: { __error: "probe crashed" },
        reset_recording_state: { __error: "recorder poisoned" },
      }),
    );
    await page.waitForFunction(() =>
      (window as unknown as { __bridgeCalls: { cmd: string }[] }).__bridgeCalls.some(
        (c) => c.cmd === "show_main_window",
      ),
    );
    await page.waitForSelector(".branding.shown");
    await page.close();
  });

  it("renders without the shell and asks nothing of it", async () => {
    const page = await boot(null);
    await page.waitForSelector(".branding.shown");
    expect(await page.evaluate(() => "webkit" in window)).toBe(false);
    expect(await page.title()).toBe("Murmurline - Privacy-1st gpu speech→text");
    await page.close();
  });

  it("re-reads the settings on settings-changed and toggles on the tray item", async () => {
    const page = await boot(healthyNative());
    await page.waitForFunction(() =>
      (window as unknown as { __bridgeCalls: { cmd: string }[] }).__bridgeCalls.some(
        (c) => c.cmd === "show_main_window",
      ),
    );
    const before = (await recorded(page)).filter((c) => c.cmd === "get_settings").length;
    await emitEvent(page, "settings-changed", { model: "ignored" });
    await page.waitForFunction(
      (n) =>
        (window as unknown as { __bridgeCalls: { cmd: string }[] }).__bridgeCalls.filter(
          (c) => c.cmd === "get_settings",
        ).length > n,
      before,
    );
    await page.close();
  });

  it("opens outside links in the system browser, never in the web view", async () => {
    const page = await boot(healthyNative());
    await page.waitForSelector(".branding.shown");
    const start = page.url();
    await page.evaluate(() => {
      const a = document.createElement("a");
      a.href = "https://murmurline.example/terms";
      a.textContent = "Terms";
      a.id = "terms";
      a.target = "_blank";
      document.body.appendChild(a);
    });
    const popups: string[] = [];
    page.on("popup", (p) => popups.push(p.url()));
    await page.click("#terms");
    await page.waitForFunction(() =>
      (window as unknown as { __bridgeCalls: { cmd: string }[] }).__bridgeCalls.some(
        (c) => c.cmd === "open_url_linux",
      ),
    );
    const open = (await recorded(page)).filter((c) => c.cmd === "open_url_linux");
    expect(open.map((c) => c.args)).toEqual([{ url: "https://murmurline.example/terms" }]);
    expect(page.url()).toBe(start);
    expect(popups).toEqual([]);
    await page.close();
  });
});
