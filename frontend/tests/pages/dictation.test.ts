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
  SETTINGS,
  settled,
  usePages,
  waitForToast,
  watchToasts,
  type Answer,
  type PageServer,
} from "./harness";

let server: PageServer;
let context: BrowserContext;
const shots = join(__dirname, "../../test-results");
usePages({}, (suite) => ({ server, context } = suite));

async function boot(table: Record<string, Answer>): Promise<Page> {
  const page = await context.newPage();
  await installBridge(page, table);
  await page.goto(`${server.url}/`);
  await page.waitForFunction(() =>
    (window as unknown as { __bridgeCalls: { cmd: string }[] }).__bridgeCalls.some(
      (c) => c.cmd === "plugin:global-shortcut|register",
    ),
  );
  return page;
}

const waitForCall = (page: Page, cmd: string) =>
  page.waitForFunction(
    (c) =>
      (window as unknown as { __bridgeCalls: { cmd: string }[] }).__bridgeCalls.some(
        (x) => x.cmd === c,
      ),
    cmd,
  );

// Every label the record button takes, in order: a label that lasts as long as the stop's
// reply takes is seen however late the test looks, where waiting to see it could miss it.
async function watchLabels(page: Page): Promise<void> {
  await page.evaluate(() => {
    const w = window as unknown as { __labels: string[] };
    w.__labels = [];
    const button = document.querySelector('[data-testid="record-button"]') as HTMLElement;
    const note = () => {
      const label = button.getAttribute("aria-label") ?? "";
      if (w.__labels.at(-1) !== label) w.__labels.push(label);
    };
    note();
    new MutationObserver(note).observe(button, {
      attributes: true,
      attributeFilter: ["aria-label"],
    });
  });
}
const labelsSeen = (page: Page) =>
  page.evaluate(() => (window as unknown as { __labels: string[] }).__labels);

const native = (over: Record<string, Answer> = {}) =>
  healthyNative({
    start_audio_recording: null,
    stop_audio_recording_and_transcribe: {
      __delayMs: 600,
      value: "uh send the twenty reports today",
    },
    simulate_paste: null,
    is_wsl: false,
    "plugin:clipboard-manager|write_text": null,
    "plugin:global-shortcut|unregister_all": null,
    ...over,
  });

describe("dictation in the window", () => {
  it("records on the button, transcribes on the hotkey, pastes the cleaned text", async () => {
    const page = await boot(native());
    await page.waitForSelector('[data-testid="record-button"][aria-label="Start recording"]');
    await entranceDone(page);
    await page.click('[data-testid="record-button"]');
    await waitForCall(page, "start_audio_recording");
    await page.waitForSelector('[data-testid="record-button"][aria-label="Stop recording"]');
    // The timer has counted a second. Not "shows 00:01": that text lasts one second, which a
    // starved page can pass between two looks, and the wait would never end.
    await page.waitForFunction(() => {
      const [m = 0, s = 0] = (
        document.querySelector('[data-testid="recording-timer"]')?.textContent ?? ""
      )
        .split(":")
        .map(Number);
      return m * 60 + s >= 1;
    });
    await page.screenshot({ path: join(shots, "dictation-recording.png") });
    await expectAccessible(page, "dictation-recording");

    // The global shortcut of the shell, as the native side reports a key press.
    await watchLabels(page);
    await watchToasts(page);
    await emitEvent(page, "shell://global-shortcut", {
      shortcut: "CommandOrControl+Shift+Space",
      state: "Pressed",
    });
    await waitForCall(page, "simulate_paste");
    expect(await labelsSeen(page)).toContain("Processing...");
    const calls = await recorded(page);
    const names = calls.map((c) => c.cmd);
    const write = calls.find((c) => c.cmd === "plugin:clipboard-manager|write_text");
    expect(write?.args.text).toBe("send the twenty reports today ");
    expect(names.indexOf("plugin:clipboard-manager|write_text")).toBeLessThan(
      names.indexOf("simulate_paste"),
    );
    await waitForToast(page, "paste_at_cursor");
    expect(await page.textContent('[data-testid="preview-bubble"]')).toBe(
      "send the twenty reports today",
    );
    await page.waitForSelector('[data-testid="record-button"][aria-label="Start recording"]');
    await page.screenshot({ path: join(shots, "dictation-result.png") });
    await page.close();
  });

  // The processing look (wave bars, the button's "processing" class) is drawn only when the
  // stop's result takes longer than the delay; its state (label, disabled) turns at once.
  it.each([
    ["a fast result", 20, false],
    ["a slow result", 600, true],
  ])(
    "the stop with %s (reply after %s ms) draws the processing look: %s",
    async (_, delayMs, drawn) => {
      const page = await boot(
        native({ stop_audio_recording_and_transcribe: { __delayMs: delayMs, value: "ok then" } }),
      );
      await page.waitForSelector('[data-testid="record-button"][aria-label="Start recording"]');
      await entranceDone(page);
      await page.click('[data-testid="record-button"]');
      await page.waitForSelector('[data-testid="record-button"][aria-label="Stop recording"]');
      await page.evaluate(() => {
        const w = window as unknown as { __looks: string[] };
        w.__looks = [];
        const button = document.querySelector('[data-testid="record-button"]') as HTMLElement;
        const note = () => {
          const look =
            button.querySelector(".wave-bars") || button.classList.contains("processing")
              ? "processing"
              : "other";
          if (w.__looks.at(-1) !== look) w.__looks.push(look);
        };
        new MutationObserver(note).observe(button, {
          attributes: true,
          childList: true,
          subtree: true,
        });
      });
      await watchLabels(page);
      await emitEvent(page, "shell://global-shortcut", {
        shortcut: "CommandOrControl+Shift+Space",
        state: "Pressed",
      });
      await waitForCall(page, "simulate_paste");
      expect(await labelsSeen(page)).toContain("Processing...");
      await page.waitForSelector('[data-testid="record-button"][aria-label="Start recording"]');
      const looks = await page.evaluate(() => (window as unknown as { __looks: string[] }).__looks);
      expect(looks.includes("processing")).toBe(drawn);
      await page.close();
    },
  );

  it("a released key, or a press while transcribing, does not toggle", async () => {
    const page = await boot(
      native({ stop_audio_recording_and_transcribe: { __delayMs: 1500, value: "ok" } }),
    );
    await page.waitForSelector('[data-testid="record-button"][aria-label="Start recording"]');
    await entranceDone(page);
    const press = (state: string) =>
      emitEvent(page, "shell://global-shortcut", {
        shortcut: "CommandOrControl+Shift+Space",
        state,
      });
    await press("Released");
    await settled(page);
    expect((await recorded(page)).some((c) => c.cmd === "start_audio_recording")).toBe(false);
    await press("Pressed");
    await waitForCall(page, "start_audio_recording");
    await page.waitForSelector('[aria-label="Stop recording"]');
    await press("Pressed");
    await page.waitForSelector('[aria-label="Processing..."]');
    await press("Pressed");
    await page.waitForSelector('[aria-label="Start recording"]');
    const starts = (await recorded(page)).filter((c) => c.cmd === "start_audio_recording");
    expect(starts).toHaveLength(1);
    await page.close();
  });

  it("Escape cancels a recording without transcribing it", async () => {
    const page = await boot(native());
    await page.waitForSelector('[aria-label="Start recording"]');
    await entranceDone(page);
    await page.click('[data-testid="record-button"]');
    await page.waitForSelector('[aria-label="Stop recording"]');
    const resetsBefore = (await recorded(page)).filter(
      (c) => c.cmd === "reset_recording_state",
    ).length;
    await page.keyboard.press("Escape");
    await page.waitForSelector('[aria-label="Start recording"]');
    const calls = await recorded(page);
    expect(calls.filter((c) => c.cmd === "reset_recording_state").length).toBe(resetsBefore + 1);
    expect(calls.some((c) => c.cmd === "stop_audio_recording_and_transcribe")).toBe(false);
    await page.close();
  });

  it.each([
    [
      "settings",
      '[data-testid="open-settings"]',
      '[data-testid="settings-modal"]',
      "[Page] Settings opened while recording -cancelling",
    ],
    [
      "login screen",
      "text=Login (Register)",
      '[data-testid="login-screen"]',
      "[Page] Login screen opened while recording - cancelling",
    ],
  ])(
    "opening the %s during a recording cancels it; opening it idle does not",
    async (_, item, panel, line) => {
      const page = await boot(native());
      const logs: string[] = [];
      page.on("console", (m) => logs.push(m.text()));
      const resets = async () =>
        (await recorded(page)).filter((c) => c.cmd === "reset_recording_state").length;
      const open = async () => {
        await page.click('[aria-label="Account menu"]');
        await page.click(item);
        await page.waitForSelector(panel);
      };
      await page.waitForSelector('[data-testid="record-button"][aria-label="Start recording"]');
      await entranceDone(page);
      const idle = await resets();
      await open();
      await settled(page);
      expect(await resets()).toBe(idle);
      // The settings' first Escape only leaves their search field.
      await page.keyboard.press("Escape");
      await page.keyboard.press("Escape");
      await page.waitForSelector(panel, { state: "detached" });

      await page.click('[data-testid="record-button"]');
      await page.waitForSelector('[data-testid="record-button"][aria-label="Stop recording"]');
      await open();
      await page.waitForFunction(
        (n) =>
          (window as unknown as { __bridgeCalls: { cmd: string }[] }).__bridgeCalls.filter(
            (c) => c.cmd === "reset_recording_state",
          ).length > n,
        idle,
      );
      expect(await page.getAttribute('[data-testid="record-button"]', "aria-label")).toBe(
        "Start recording",
      );
      expect(logs).toContain(line);
      await settled(page);
      expect(
        (await recorded(page)).some((c) => c.cmd === "stop_audio_recording_and_transcribe"),
      ).toBe(false);
      await page.close();
    },
  );

  it("shows a start failure as its class with the offline banner absent", async () => {
    const page = await boot(
      native({ start_audio_recording: { __error: "ALSA: cannot open capture device" } }),
    );
    await page.waitForSelector('[aria-label="Start recording"]');
    await entranceDone(page);
    await page.click('[data-testid="record-button"]');
    const bubble = await page.waitForSelector(".error-bubble");
    expect(await bubble.textContent()).toContain("Microphone not detected");
    expect(await page.$('[data-testid="offline-banner"]')).toBeNull();
    await page.close();
  });
});

void SETTINGS;
