// The first-start wizard over the main screen, in Chromium (platform "Linux x86_64"), with
// the stand-in native side keeping one settings record.
import { join } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import {
  expectAccessible,
  healthyNative,
  installBridge,
  poll,
  recorded,
  SETTINGS,
  settled,
  usePages,
  type Answer,
  type PageServer,
} from "./harness";

let server: PageServer;
let context: BrowserContext;
const shots = join(__dirname, "../../test-results");
usePages({}, (suite) => ({ server, context } = suite));

const native = (over: Record<string, Answer> = {}) =>
  healthyNative({
    get_settings: { ...SETTINGS, recording_mode: "push_to_talk", telemetry_enabled: true },
    __liveSettings: true,
    __firstStart: true,
    is_wsl: false,
    telemetry_report_first_run: null,
    "plugin:global-shortcut|unregister_all": null,
    ...over,
  });

async function firstStart(
  table: Record<string, Answer> = native(),
  stored?: string,
): Promise<Page> {
  const page = await context.newPage();
  // Pages of one context share local storage: each test starts from its own.
  await page.addInitScript((v) => {
    if (sessionStorage.getItem("seeded")) return;
    sessionStorage.setItem("seeded", "1");
    localStorage.clear();
    if (v !== null) localStorage.setItem("murmurline_onboarding", v);
  }, stored ?? null);
  await installBridge(page, table);
  await page.goto(`${server.url}/`);
  await page.waitForSelector('[data-testid="onboarding"].visible');
  return page;
}

const stored = (page: Page) =>
  page.evaluate(() => JSON.parse(localStorage.getItem("murmurline_onboarding") ?? "null"));
const calls = async (page: Page, cmd: string) =>
  (await recorded(page)).filter((c) => c.cmd === cmd).map((c) => c.args);
const step = (page: Page) => page.getAttribute(".onboarding-step", "data-step");
const waitLive = (page: Page, key: string, value: unknown) =>
  page.waitForFunction(
    ([k, v]) =>
      (window as unknown as { __liveSettings?: Record<string, unknown> }).__liveSettings?.[
        k as string
      ] === v,
    [key, value] as const,
  );
const live = (page: Page) =>
  page.evaluate(
    () => (window as unknown as { __liveSettings: Record<string, unknown> }).__liveSettings,
  );

/** The focused control, by its test id, accessible name or text. */
const focusedName = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    return !el || el === document.body
      ? "body"
      : el.getAttribute("data-testid") ||
          el.getAttribute("aria-label") ||
          el.textContent?.trim() ||
          el.tagName;
  });
const waitFocused = (page: Page, testId: string) =>
  page.waitForFunction((id) => document.activeElement?.getAttribute("data-testid") === id, testId);

describe("onboarding wizard", () => {
  it("walks the three Linux steps with the hotkey registered, saves the consent once, and keeps push-to-talk", async () => {
    const page = await firstStart();
    expect(await page.$$eval(".onboarding-dot", (d) => d.length)).toBe(3);
    await page.screenshot({ path: join(shots, "onboarding-welcome.png") });
    await expectAccessible(page, "onboarding-welcome");
    await page.uncheck(".onboarding-telemetry input");
    await page.click('[data-testid="onboarding-next"]');
    await page.waitForSelector('.onboarding-step[data-step="model"]');
    await waitLive(page, "telemetry_enabled", false);
    await page.waitForFunction(() =>
      (window as unknown as { __bridgeCalls: { cmd: string }[] }).__bridgeCalls.some(
        (c) => c.cmd === "telemetry_report_first_run",
      ),
    );
    // The opt-out reaches the native side before the first-run report is asked for.
    const order = (await recorded(page))
      .filter(
        (c) =>
          c.cmd === "telemetry_report_first_run" ||
          (c.cmd === "update_settings_patch" && "telemetry_enabled" in (c.args.patch as object)),
      )
      .map((c) => c.cmd);
    expect(order).toEqual(["update_settings_patch", "telemetry_report_first_run"]);

    // Back to the welcome step and forward again: the first decision stands.
    await page.click('button[aria-label="Back"]');
    await page.check(".onboarding-telemetry input");
    await page.click('[data-testid="onboarding-next"]');
    await page.click('[data-testid="onboarding-next"]');
    await page.waitForSelector('.onboarding-step[data-step="ready"]');
    await page.click('[data-testid="onboarding-next"]');
    await page.waitForSelector('[data-testid="onboarding"]', { state: "detached" });
    expect(await stored(page)).toEqual({ completed: true, currentStep: 0, skipped: false });
    const settings = await live(page);
    expect(settings.recording_mode).toBe("push_to_talk");
    expect(settings.telemetry_enabled).toBe(false);
    const modePatches = (await calls(page, "update_settings_patch")).filter(
      (a) => "recording_mode" in (a.patch as object),
    );
    expect(modePatches).toEqual([]);
    expect(await calls(page, "telemetry_report_first_run")).toHaveLength(1);
    await page.close();
  });

  // The steps after the welcome, each scanned where the walk above would reach it; apart from
  // the walk, as one test of all of it outlasts the hang detector on a busy machine.
  it("shows the recommended model, then the ready step with the hotkey and Let's go focused", async () => {
    const page = await firstStart(
      native(),
      JSON.stringify({ completed: false, currentStep: 1, skipped: false }),
    );
    await page.waitForSelector('[data-testid="onboarding-model"]');
    const model = await page.textContent('[data-testid="onboarding-model"]');
    expect(model).toContain("Parakeet-TDT 0.6B");
    expect(model).toContain("Recommended");
    await page.screenshot({ path: join(shots, "onboarding-model.png") });
    await expectAccessible(page, "onboarding-model");

    await page.click('[data-testid="onboarding-next"]');
    await page.waitForSelector('.onboarding-step[data-step="ready"]');
    // The hotkey reaches every window: the last step is "ready", which says so and ends the wizard.
    expect(await page.textContent("#onboarding-title")).toBe("Ready to Go");
    expect(await page.textContent('[data-testid="onboarding-next"]')).toBe("Let's go");
    await waitFocused(page, "onboarding-next");
    await expectAccessible(page, "onboarding-ready");
    expect(await page.textContent(".onboarding-step p")).toContain(
      "press Ctrl + Shift + Space to start",
    );
    await page.close();
  });

  // Only where the hotkey needs the window's focus does the wizard say so and switch to open mic.
  it.each([
    [
      "under WSL",
      {
        is_wsl: true,
        get_system_info: {
          ...(healthyNative().get_system_info as object),
          os: "Linux (WSL)",
          is_wsl: true,
        },
      },
    ],
    [
      "when the hotkey could not be registered",
      { "plugin:global-shortcut|register": { __error: "HotKey already registered" } },
    ],
  ])("%s the open-mic step follows the ready step and switches to open mic", async (_, over) => {
    const page = await firstStart(
      native(over),
      JSON.stringify({ completed: false, currentStep: 2, skipped: false }),
    );
    await page.waitForFunction(() => document.querySelectorAll(".onboarding-dot").length === 4);
    expect(await step(page)).toBe("ready");
    expect(await page.textContent("#onboarding-title")).toBe("Almost Ready");
    await page.click('[data-testid="onboarding-next"]');
    await page.waitForSelector('.onboarding-step[data-step="open-mic"]');
    expect(await page.textContent('[data-testid="onboarding-next"]')).toBe("I understand");
    expect(await page.textContent(".onboarding-step p")).toContain(
      "global hotkeys only work while Murmurline is focused",
    );
    expect(await stored(page)).toEqual({ completed: false, currentStep: 3, skipped: false });
    await page.screenshot({ path: join(shots, "onboarding-open-mic.png") });
    await expectAccessible(page, "onboarding-open-mic");
    await page.click('[data-testid="onboarding-next"]');
    await page.waitForSelector('[data-testid="onboarding"]', { state: "detached" });
    await waitLive(page, "recording_mode", "open_mic");
    await page.close();
  });

  it("resumes at the stored step, and a reload keeps the step reached", async () => {
    const page = await firstStart(
      native(),
      JSON.stringify({ completed: false, currentStep: 1, skipped: false }),
    );
    expect(await step(page)).toBe("model");
    await page.click('[data-testid="onboarding-next"]');
    await page.waitForSelector('.onboarding-step[data-step="ready"]');
    await page.reload();
    await page.waitForSelector('[data-testid="onboarding"].visible');
    expect(await step(page)).toBe("ready");
    await page.close();
  });

  it("shows the wizard from the start when the stored state is corrupt", async () => {
    const page = await firstStart(native(), "{corrupt");
    expect(await step(page)).toBe("welcome");
    await page.close();
  });

  it("a consent the native side fails to store sends no first-run report", async () => {
    const page = await firstStart(
      native({ __liveSettings: false, update_settings_patch: { __error: "disk full" } }),
    );
    const errors: string[] = [];
    page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
    await page.uncheck(".onboarding-telemetry input");
    await page.click('[data-testid="onboarding-next"]');
    await page.waitForSelector('.onboarding-step[data-step="model"]');
    // A stored consent is followed by the report; a failed store logs this error instead.
    await poll(() =>
      errors.some((e) => e.startsWith("[Onboarding] Failed to persist telemetry consent")),
    ).toBe(true);
    expect(await calls(page, "update_settings_patch")).toEqual([
      { patch: { telemetry_enabled: false } },
    ]);
    expect(await calls(page, "telemetry_report_first_run")).toEqual([]);
    await page.close();
  });

  it("Skip on the first step saves the consent and completes as skipped; Escape there does nothing", async () => {
    const page = await firstStart();
    await page.keyboard.press("Escape");
    await settled(page);
    expect(await page.$('[data-testid="onboarding-skip-confirm"]')).toBeNull();
    await page.click('[data-testid="onboarding-skip"]');
    await page.waitForSelector('[data-testid="onboarding"]', { state: "detached" });
    expect(await stored(page)).toEqual({ completed: true, currentStep: 0, skipped: true });
    await page.waitForFunction(() =>
      (
        window as unknown as {
          __bridgeCalls: { cmd: string; args: { patch?: Record<string, unknown> } }[];
        }
      ).__bridgeCalls.some(
        (c) => c.cmd === "update_settings_patch" && c.args.patch?.telemetry_enabled === true,
      ),
    );
    expect(await calls(page, "telemetry_report_first_run")).toHaveLength(1);
    // The main screen's own first-run hint shows once the wizard is gone.
    await page.waitForSelector('[data-testid="empty-hint"]');
    await page.close();
  });

  it("Escape after the first step asks before skipping; the backdrop and Go back close the question", async () => {
    const page = await firstStart(
      native(),
      JSON.stringify({ completed: false, currentStep: 1, skipped: false }),
    );
    await page.keyboard.press("Escape");
    await page.waitForSelector('[data-testid="onboarding-skip-confirm"]');
    await page.screenshot({ path: join(shots, "onboarding-skip-confirm.png") });
    await expectAccessible(page, "onboarding-skip-confirm");
    await page.click(".onboarding-skip-card p"); // inside the card: stays
    expect(await page.$('[data-testid="onboarding-skip-confirm"]')).not.toBeNull();
    await page.mouse.click(5, 5); // the backdrop
    await page.waitForSelector('[data-testid="onboarding-skip-confirm"]', { state: "detached" });
    await page.keyboard.press("Escape");
    await page.click("text=Go back");
    await page.waitForSelector('[data-testid="onboarding-skip-confirm"]', { state: "detached" });
    expect(await step(page)).toBe("model");
    await page.keyboard.press("Escape");
    await page.click('[data-testid="onboarding-skip-yes"]');
    await page.waitForSelector('[data-testid="onboarding"]', { state: "detached" });
    expect((await stored(page)).skipped).toBe(true);
    await page.close();
  });

  it("Enter advances from the card; on a focused button it presses only that button; the hotkey chord is no Next", async () => {
    const page = await firstStart(
      native(),
      JSON.stringify({ completed: false, currentStep: 1, skipped: false }),
    );
    await page.click(".onboarding-step h2");
    await page.keyboard.press("Enter");
    await page.waitForSelector('.onboarding-step[data-step="ready"]');
    await page.keyboard.press("Control+Shift+Space"); // the dictation hotkey is no Next
    await settled(page);
    expect(await step(page)).toBe("ready");
    await page.focus('button[aria-label="Back"]');
    await page.keyboard.press("Enter");
    await page.waitForSelector('.onboarding-step[data-step="model"]');
    await settled(page);
    expect(await step(page)).toBe("model");
    await page.close();
  });

  it("offers the download when the selected model is missing, moves on at once, and leaves Escape to the dialog", async () => {
    const page = await firstStart(
      native({
        check_selected_model_exists: false,
        check_models_exist: [["parakeet-tdt-0.6b-v3", false]],
      }),
      JSON.stringify({ completed: false, currentStep: 1, skipped: false }),
    );
    await page.focus('[data-testid="onboarding-download"]');
    await page.keyboard.press("Enter");
    await page.waitForSelector('[data-testid="model-download-modal"]');
    expect(await step(page)).toBe("ready");
    // Escape over the dialog closes only the dialog; the wizard asks nothing, and the step
    // it moved on to has its primary button focused, not Skip.
    await page.keyboard.press("Escape");
    await page.waitForSelector('[data-testid="model-download-modal"]', { state: "detached" });
    await waitFocused(page, "onboarding-next");
    expect(await focusedName(page)).toBe("onboarding-next");
    expect(await step(page)).toBe("ready");
    expect(await page.$('[data-testid="onboarding-skip-confirm"]')).toBeNull();
    await page.close();
  });

  it("does not offer a download before the model store has said whether the model is on disk", async () => {
    // The presence list has not come yet (the native side is busy): the step neither offers
    // the download of a model that may well be there nor names one.
    const page = await firstStart(
      native({ check_models_exist: { __never: true } }),
      JSON.stringify({ completed: false, currentStep: 1, skipped: false }),
    );
    await page.waitForFunction(() =>
      (window as unknown as { __bridgeCalls: { cmd: string }[] }).__bridgeCalls.some(
        (c) => c.cmd === "check_models_exist",
      ),
    );
    expect(await step(page)).toBe("model");
    expect(await page.textContent('.onboarding-step [role="status"]')).toBe("Loading...");
    expect(await page.$('[data-testid="onboarding-download"]')).toBeNull();
    expect(await page.$('[data-testid="onboarding-model"]')).toBeNull();
    await page.close();
  });
});
