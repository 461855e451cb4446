// The pending cloud-model prompt in Chromium through the page's real stores: a signed-in
// start reconciles with the maker's stand-in service, whose copy differs; the stand-in
// native side applies it and keeps its speech model pending, as a device without that
// model does.
import { join } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import {
  emitEvent,
  expectAccessible,
  healthyNative,
  installBridge,
  recorded,
  storedSession,
  usePages,
  type Answer,
  type MakerServer,
  type PageServer,
} from "./harness";
import { routeMaker } from "./makerServer";

let server: PageServer;
let context: BrowserContext;
let maker: MakerServer;
const shots = join(__dirname, "../../test-results");
usePages({ maker: true }, (suite) => ({ server, context, maker } = suite));

const PROMPT = '[data-testid="pending-cloud-model"]';

// The page fires `event` itself in the task that adds the prompt, before the prompt has drawn
// a frame: for a change that comes as the prompt appears.
async function emitOnPrompt(page: Page, event: string, payload: unknown): Promise<void> {
  await page.addInitScript(
    ([sel, e, p]) => {
      new MutationObserver((_, watch) => {
        if (!document.querySelector(sel)) return;
        watch.disconnect();
        const w = window as unknown as {
          __bridgeEmit: (e: string, p: unknown) => void;
          __promptSeen?: boolean;
        };
        w.__promptSeen = true;
        w.__bridgeEmit(e, p);
      }).observe(document, { childList: true, subtree: true });
    },
    [PROMPT, event, payload] as const,
  );
}

async function boot(
  extra: Record<string, Answer> = {},
  model = "qwen3-asr-0.6b",
  before?: (page: Page) => Promise<void>,
): Promise<Page> {
  maker.maker.setCloud({ version: 4, hash: "cloud-copy", schema_version: 1, settings: { model } });
  const page = await context.newPage();
  await before?.(page);
  await routeMaker(page, maker.url);
  await installBridge(
    page,
    healthyNative({
      has_auth_session: true,
      get_auth_session: storedSession(),
      store_auth_session: null,
      clear_auth_session: null,
      "plugin:event|listen": 1,
      cloud_settings_snapshot: {
        enabled: true,
        schema_version: 1,
        hash: "this-device",
        settings: {},
      },
      cloud_settings_apply: { changed: true, pending_model: model, pending_transform_model: null },
      cloud_settings_dismiss_pending: null,
      cloud_settings_apply_pending: null,
      check_models_exist: [
        ["parakeet-tdt-0.6b-v3", true],
        ["qwen3-asr-0.6b", false],
      ],
      ...extra,
    }),
  );
  await page.goto(`${server.url}/`);
  // A prompt that goes as it appears may be gone before a look from here finds it: the page's
  // own record that it appeared counts as well.
  await page.waitForFunction(
    (sel) =>
      document.querySelector(sel) !== null ||
      (window as unknown as { __promptSeen?: boolean }).__promptSeen === true,
    PROMPT,
    {
      timeout: 0,
    },
  );
  return page;
}

const calls = async (page: Page, cmd: string) =>
  (await recorded(page)).filter((c) => c.cmd === cmd);
const text = async (page: Page, sel: string) =>
  (await page.textContent(sel))?.replace(/\s+/g, " ").trim();

describe("pending cloud model prompt", () => {
  it("names the synced model; Download opens the settings and Keep current model dismisses it natively", async () => {
    const page = await boot();
    expect((await calls(page, "cloud_settings_apply"))[0]?.args).toMatchObject({
      schemaVersion: 1,
      settings: { model: "qwen3-asr-0.6b" },
    });
    expect(await text(page, `${PROMPT} strong`)).toBe("Synced settings want a different model");
    expect(await text(page, `${PROMPT} p`)).toBe(
      "Your cloud settings use Qwen3-ASR 0.6B, which is not downloaded on this device yet.",
    );
    await page.screenshot({ path: join(shots, "pending-cloud-model.png") });
    await expectAccessible(page, "pending-cloud-model");

    await page.click(`${PROMPT} button:text-is("Download")`);
    await page.waitForSelector('[data-testid="settings-modal"]');
    expect(await page.$(PROMPT)).not.toBeNull(); // the prompt stays
    await page.click("text=Done");
    await page.waitForSelector('[data-testid="settings-modal"]', { state: "detached" });

    await page.click(`${PROMPT} button:text-is("Keep current model")`);
    await page.waitForSelector(PROMPT, { state: "detached" });
    expect((await calls(page, "cloud_settings_dismiss_pending")).map((c) => c.args)).toEqual([
      { kind: "transcription" },
    ]);
    await page.close();
  });

  it("closes without a command", async () => {
    const page = await boot();
    await page.click(`${PROMPT} [aria-label="Dismiss"]`);
    await page.waitForSelector(PROMPT, { state: "detached" });
    expect(await calls(page, "cloud_settings_dismiss_pending")).toEqual([]);
    await page.close();
  });

  // Also when the download ends as the prompt appears, before its entrance has drawn a frame.
  it.each([
    ["while it is shown", false],
    ["as it appears", true],
  ])("goes away by itself once the model is downloaded %s", async (_, asItAppears) => {
    const done = "qwen3-asr-0.6b";
    const page = await boot(
      {
        cloud_settings_apply_pending: done,
        update_settings_patch: {},
        unload_model: null,
        preload_whisper_model: null,
        clear_whisper_model_cache: null,
      },
      undefined,
      asItAppears ? (p) => emitOnPrompt(p, "model-download-complete", done) : undefined,
    );
    if (!asItAppears) await emitEvent(page, "model-download-complete", done);
    await page.waitForSelector(PROMPT, { state: "detached" });
    expect((await calls(page, "cloud_settings_apply_pending")).map((c) => c.args)).toEqual([
      { kind: "transcription" },
      { kind: "transform" },
    ]);
    await page.close();
  });

  // The native side never applies a synced Whisper id, and a hosted id or one this build does
  // not know comes from no download: the prompt offers only what can succeed for it.
  it.each([["medium"], ["hosted-openai-whisper"], ["whisper-small"]])(
    "offers no download for %s",
    async (model) => {
      const page = await boot({}, model);
      expect(await text(page, `${PROMPT} p`)).toBe(
        `Your cloud settings use ${model}, which synced settings cannot switch this device to.`,
      );
      expect(
        await page.$$eval(`${PROMPT} button`, (bs) =>
          bs.map((b) => b.textContent?.trim() || b.getAttribute("aria-label")),
        ),
      ).toEqual(["Keep current model", "Dismiss"]);
      await page.click(`${PROMPT} button:text-is("Keep current model")`);
      await page.waitForSelector(PROMPT, { state: "detached" });
      expect((await calls(page, "cloud_settings_dismiss_pending")).map((c) => c.args)).toEqual([
        { kind: "transcription" },
      ]);
      await page.close();
    },
  );
});
