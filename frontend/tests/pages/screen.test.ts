// The dictation screen after a result: last-run chips on hover, the projection of a chip,
// the one-time history peek, and the paste-permission explainer after a refused paste.
import { join } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import {
  emitEvent,
  expectAccessible,
  healthyNative,
  installBridge,
  pauseClock,
  recorded,
  SETTINGS,
  toastsSeen,
  usePages,
  watchToasts,
  type Answer,
  type PageServer,
} from "./harness";

let server: PageServer;
let context: BrowserContext;
const shots = join(__dirname, "../../test-results");
usePages({}, (suite) => ({ server, context } = suite));

const native = (over: Record<string, Answer> = {}) =>
  healthyNative({
    get_settings: {
      ...SETTINGS,
      output_to: ["copy_to_clipboard", "paste_at_cursor"],
      show_transcription_speed: true,
      transform_enabled: false,
    },
    start_audio_recording: null,
    stop_audio_recording_and_transcribe: {
      __delayMs: 100,
      value: "uh ship the release notes today",
    },
    simulate_paste: null,
    is_wsl: false,
    "plugin:clipboard-manager|write_text": null,
    "plugin:global-shortcut|unregister_all": null,
    ...over,
  });

/** Boots with the page's timers under a clock the test can run forward. */
async function boot(
  table: Record<string, Answer>,
  storage: Record<string, string> = {},
): Promise<Page> {
  const page = await context.newPage();
  await page.clock.install();
  await installBridge(page, table);
  // Pages of one context share local storage: each test starts from its own.
  await page.addInitScript(
    (items: Record<string, string>) => {
      if (sessionStorage.getItem("__seeded")) return;
      sessionStorage.setItem("__seeded", "1");
      localStorage.clear();
      for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
    },
    {
      murmurline_onboarding: JSON.stringify({ completed: true, currentStep: 0, skipped: false }),
      ...storage,
    },
  );
  await page.goto(`${server.url}/`);
  await page.waitForSelector('[data-testid="record-button"][aria-label="Start recording"]');
  await page.clock.runFor(1500);
  return page;
}

async function dictate(page: Page): Promise<void> {
  await page.click('[data-testid="record-button"]');
  await page.waitForSelector('[aria-label="Stop recording"]');
  await page.click('[data-testid="record-button"]');
  await page.waitForSelector(".toast-chip");
  await page.waitForSelector('[aria-label="Start recording"]');
}

const chipKeys = (page: Page) =>
  page.$$eval('[data-testid="last-run-chips"] .run-chip', (els) =>
    els.map((e) => e.getAttribute("data-chip")),
  );
const chipsShown = (page: Page) =>
  page.$eval('[data-testid="last-run-chips"]', (e) => e.classList.contains("shown"));

describe("last run on the dictation screen", () => {
  it("shows the chips on hover once the toasts are gone, projects a chip and copies it", async () => {
    const page = await boot(native(), { murmurline_history_peek_shown: "true" });
    await page.clock.runFor(500);
    expect(await page.textContent('[data-testid="empty-hint"]')).toBe(
      "Press the mic or Ctrl + Shift + Space to start",
    );
    await page.screenshot({ path: join(shots, "dictation-idle.png") });
    await expectAccessible(page, "dictation-idle");
    await dictate(page);
    expect(await page.$('[data-testid="empty-hint"]')).toBeNull();
    await page.hover(".output-notifications");
    expect(await chipsShown(page)).toBe(false); // a toast is still up
    await page.mouse.move(5, 5);
    await page.clock.runFor(3100);
    await page.waitForFunction(() => document.querySelectorAll(".toast-chip").length === 0);

    await page.hover(".output-notifications");
    await page.waitForSelector('[data-testid="last-run-chips"].shown');
    expect(await chipKeys(page)).toEqual(["raw", "copy_to_clipboard", "paste_at_cursor", "speed"]);
    expect(await page.getAttribute('[data-chip="speed"]', "aria-label")).toMatch(/^\d+\.\ds$/);
    expect(await page.getAttribute('[data-chip="paste_at_cursor"]', "aria-label")).toBe(
      "Copy Pasted",
    );
    await page.screenshot({ path: join(shots, "dictation-chips.png") });

    // The projection replaces the hidden preview; moving between chips keeps it.
    await page.clock.runFor(11_000);
    await page.hover('[data-chip="raw"]');
    await page.waitForSelector('[data-testid="history-projection"]');
    expect(await page.textContent('[data-testid="history-projection"] .projection-text')).toBe(
      "uh ship the release notes today",
    );
    expect(await page.textContent(".status-history.shown")).toBe("History");
    await page.screenshot({ path: join(shots, "dictation-projection.png") });
    await page.hover('[data-chip="paste_at_cursor"]');
    expect(await page.textContent('[data-testid="history-projection"] .projection-text')).toBe(
      "ship the release notes today ",
    );

    const writesBefore = (await recorded(page)).filter(
      (c) => c.cmd === "plugin:clipboard-manager|write_text",
    ).length;
    // "Copied!" lasts its time on the page's clock, which follows real time: on a busy machine it
    // could come and go between two looks, and the wait for it would never end. From the click on
    // only runFor moves the clock (the context's: it runs on again however the checks end).
    await pauseClock(page);
    try {
      await page.click('[data-chip="raw"]');
      await page.waitForFunction(
        () => document.querySelector('[data-chip="raw"]')?.textContent === "Copied!",
      );
      const writes = (await recorded(page)).filter(
        (c) => c.cmd === "plugin:clipboard-manager|write_text",
      );
      expect(writes.length).toBe(writesBefore + 1);
      expect(writes.at(-1)?.args.text).toBe("uh ship the release notes today");
      await page.clock.runFor(1400);
      expect(await page.textContent('[data-chip="raw"]')).toBe("Raw Transcript");

      await page.mouse.move(5, 5);
      await page.clock.runFor(100);
      expect(await page.$('[data-testid="history-projection"]')).toBeNull();
      expect(await chipsShown(page)).toBe(false);
    } finally {
      await page.clock.resume();
    }
    await page.close();
  });

  it("peeks the chips once for a new user, 5 s after the toasts, for 3.5 s", async () => {
    const page = await boot(native(), { murmurline_has_transcribed: "true" });
    await page.click('[data-testid="record-button"]');
    await page.waitForSelector('[aria-label="Stop recording"]');
    // From before the result on only runFor moves the clock: the installed clock also follows
    // real time, and on a busy machine the real seconds between the result and any later
    // pause would bring the peek early. The clock is the context's, shared by the later
    // tests' pages, so it runs on again even when a check below fails.
    await pauseClock(page);
    try {
      await page.click('[data-testid="record-button"]');
      await page.clock.runFor(100); // the transcription's answer
      await page.waitForSelector(".toast-chip");
      await page.waitForSelector('[aria-label="Start recording"]');
      await page.mouse.move(5, 5);
      await page.clock.runFor(3100);
      await page.waitForFunction(() => document.querySelectorAll(".toast-chip").length === 0);
      await page.clock.runFor(4500);
      expect(await chipsShown(page)).toBe(false);
      await page.clock.runFor(1000);
      expect(await chipsShown(page)).toBe(true);
      await page.clock.runFor(3600);
      expect(await chipsShown(page)).toBe(false);
      expect(await page.evaluate(() => localStorage.getItem("murmurline_history_peek_shown"))).toBe(
        "true",
      );
    } finally {
      await page.clock.resume();
    }

    // Shown once: the next result does not peek again, until the peek is reset.
    await dictate(page);
    await page.clock.runFor(3100 + 5100);
    expect(await chipsShown(page)).toBe(false);
    await page.evaluate(() => window.dispatchEvent(new Event("history-peek-reset")));
    await page.clock.runFor(5100);
    expect(await chipsShown(page)).toBe(true);
    await page.close();
  });
});

describe("open mic", () => {
  it("shows listening, recording and the seconds left of a pause in the status pill", async () => {
    const page = await boot(
      native({
        get_settings: { ...SETTINGS, recording_mode: "open_mic", silence_timeout: 5 },
        start_audio_recording_with_vad: null,
        stop_audio_recording: null,
      }),
      { murmurline_has_transcribed: "true", murmurline_history_peek_shown: "true" },
    );
    await page.click('[data-testid="record-button"]');
    const pill = '[data-testid="status-pill"]';
    await page.waitForSelector(`${pill}[data-tone="listening"]`);
    expect(await page.textContent(pill)).toBe("Listening");
    expect(await page.textContent(".status-openmic.shown")).toBe("Open Mic");
    expect(await page.getAttribute('[data-testid="record-button"]', "class")).toContain(
      "rim-violet",
    );
    await emitEvent(page, "open-mic-speech-started");
    await page.waitForSelector(`${pill}[data-tone="recording"]`);
    expect(await page.$('[data-testid="record-button"] .pulse-ring')).not.toBeNull();
    // From the pause on only runFor moves the clock: the installed clock also follows real
    // time, and on a busy machine a real second before the first check counts one down.
    await pauseClock(page);
    try {
      await emitEvent(page, "open-mic-silence-started");
      await page.waitForSelector('[data-testid="silence-countdown"]');
      expect(await page.textContent('[data-testid="silence-countdown"]')).toBe("3");
      expect(await page.getAttribute('[data-testid="record-button"]', "class")).toContain(
        "rim-red-soft",
      );
      await page.clock.runFor(1000);
      expect(await page.textContent('[data-testid="silence-countdown"]')).toBe("2");
    } finally {
      // The screenshot and the scan never end under the paused clock (it holds the page's frames).
      await page.clock.resume();
    }
    await page.screenshot({ path: join(shots, "dictation-open-mic.png") });
    await expectAccessible(page, "dictation-open-mic");
    await emitEvent(page, "open-mic-speech-started");
    await page.waitForSelector('[data-testid="silence-countdown"]', { state: "detached" });
    await page.close();
  });
});

describe("long results", () => {
  it("cut the bubble at 280 characters and open the whole text in a popover that Escape closes", async () => {
    // 60 words: the bubble shows the first page of 30, the popover all of them.
    const long = Array.from(
      { length: 60 },
      (_, i) => `sentenceword${String(i).padStart(2, "0")}`,
    ).join(" ");
    const page = await boot(
      native({ stop_audio_recording_and_transcribe: { __delayMs: 100, value: long } }),
      {
        murmurline_has_transcribed: "true",
        murmurline_history_peek_shown: "true",
      },
    );
    await dictate(page);
    const bubble = await page.waitForSelector('[data-testid="preview-bubble"][role="button"]');
    expect((await bubble.textContent())?.endsWith("...")).toBe(true);
    expect(await bubble.getAttribute("class")).toContain("text-xs");
    await bubble.focus();
    await page.keyboard.press("Enter");
    const popover = await page.waitForSelector('.preview-popover[role="dialog"]');
    expect(await popover.$eval(".preview-popover-text", (e) => e.textContent)).toBe(long);
    await page.screenshot({ path: join(shots, "dictation-popover.png") });
    await expectAccessible(page, "dictation-popover");
    const resets = (await recorded(page)).filter((c) => c.cmd === "reset_recording_state").length;
    await page.keyboard.press("Escape");
    await page.waitForSelector(".preview-popover", { state: "detached" });
    expect((await recorded(page)).filter((c) => c.cmd === "reset_recording_state").length).toBe(
      resets,
    );
    await page.close();
  });
});

describe("paste permission", () => {
  it("opens the explainer when the paste keystroke is refused, and Not now closes it", async () => {
    const page = await boot(
      native({ simulate_paste: { __error: "ACCESSIBILITY_REQUIRED: paste not permitted" } }),
      {
        murmurline_has_transcribed: "true",
      },
    );
    await watchToasts(page);
    await dictate(page);
    const dialog = await page.waitForSelector('[role="dialog"] [data-testid="paste-permission"]');
    expect(await dialog.textContent()).toContain("Why Murmurline asks for Accessibility");
    await page.screenshot({ path: join(shots, "paste-permission.png") });
    // The clipboard route before it still ran; the failed paste made no toast.
    expect(await toastsSeen(page)).toEqual(["copy_to_clipboard"]);
    await expectAccessible(page, "paste-permission");
    await page.click("text=Not now");
    await page.waitForSelector('[data-testid="paste-permission"]', { state: "detached" });
    await page.close();
  });
});
