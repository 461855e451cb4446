// The MCP Server and Data sections of the settings in Chromium: the stand-in native side keeps
// one settings record; the maker's service is the local stand-in server.
import { join } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import {
  expectAccessible,
  healthyNative,
  holdTimers,
  installBridge,
  recorded,
  releaseTimers,
  SETTINGS,
  storedSession,
  usePages,
  waitForSeen,
  watchFor,
  type Answer,
  type MakerServer,
  type PageServer,
} from "./harness";
import { routeMaker } from "./makerServer";
import { MCP_SETUP_PROMPT } from "../../src/settings/mcpPrompt";

let server: PageServer;
let context: BrowserContext;
let maker: MakerServer;
const shots = join(__dirname, "../../test-results");
usePages({ maker: true }, (suite) => ({ server, context, maker } = suite));

const signedOut: Record<string, Answer> = {
  has_auth_session: false,
  get_auth_session: null,
  store_auth_session: null,
  clear_auth_session: null,
  track_login_intent: null,
  open_url_linux: null,
  "plugin:event|listen": 1,
  "plugin:clipboard-manager|write_text": null,
  __liveSettings: true,
};

async function openSection(
  extra: Record<string, Answer>,
  section: string,
  before?: (page: Page) => Promise<void>,
): Promise<Page> {
  const page = await context.newPage();
  await before?.(page);
  await routeMaker(page, maker.url);
  await installBridge(
    page,
    healthyNative({
      ...signedOut,
      get_settings: { ...SETTINGS, mcp_server_enabled: false },
      ...extra,
    }),
  );
  await page.goto(`${server.url}/`);
  await page.waitForSelector(".top-right-group.shown [data-testid=account-menu] .account-trigger");
  await page.click('[aria-label="Account menu"]');
  await page.click('[data-testid="open-settings"]');
  await page.waitForSelector(`[data-testid="settings-modal"] #${section}`);
  await page.evaluate((id) => document.getElementById(id)?.scrollIntoView(), section);
  return page;
}

const calls = async (page: Page, cmd: string) =>
  (await recorded(page)).filter((c) => c.cmd === cmd);

describe("MCP Server section", () => {
  it("shows the generic error for 4 s when the server cannot start, and the switch shows the stored value", async () => {
    // The error's 4 s held: it shows until the test lets them pass, and goes when they have.
    const page = await openSection(
      { set_mcp_server_enabled: { __error: "ipc: not initialized" } },
      "mcp-server",
      (p) => holdTimers(p, 4000),
    );
    const toggle = '#mcp-server [role="switch"]';
    await page.click(toggle);
    await page.waitForSelector(
      "#mcp-server >> text=Could not update MCP Server. Please try again.",
    );
    expect((await calls(page, "set_mcp_server_enabled"))[0]!.args).toEqual({ enabled: true });
    expect(await page.getAttribute(toggle, "aria-checked")).toBe("false");
    await page.screenshot({ path: join(shots, "settings-mcp-error.png") });
    expect(
      await page.$("#mcp-server >> text=Could not update MCP Server. Please try again."),
    ).not.toBeNull();
    expect(await releaseTimers(page)).toBeGreaterThanOrEqual(1);
    await page.waitForSelector(
      "#mcp-server >> text=Could not update MCP Server. Please try again.",
      { state: "detached" },
    );
    await page.close();
  });

  it("copies the setup prompt exactly and shows the paste hint", async () => {
    const page = await openSection({}, "mcp-server");
    await page.click('[data-testid="copy-mcp-prompt"]');
    await page.waitForSelector("#mcp-server >> text=Paste this into Claude, etc");
    const writes = await calls(page, "plugin:clipboard-manager|write_text");
    expect(writes.at(-1)!.args.text).toBe(MCP_SETUP_PROMPT);
    expect(MCP_SETUP_PROMPT.split("\n")).toHaveLength(33);
    expect(MCP_SETUP_PROMPT.endsWith("Confirm the tools are available after setup.")).toBe(true);
    expect(MCP_SETUP_PROMPT.split("\n")[8]).toBe('      "args": ["mcp"]');
    await page.close();
  });
});

describe("Data section while signed out", () => {
  it("disables the export and the deletion with their titles", async () => {
    const page = await openSection({}, "data-section");
    await page.screenshot({ path: join(shots, "settings-data-signed-out.png") });
    await expectAccessible(page, "settings-data-signed-out");
    const button = page.locator('[data-testid="export-button"]');
    expect(await button.textContent()).toBe("Get Data");
    expect(await button.isDisabled()).toBe(true);
    expect(await page.getAttribute('[data-testid="export-row"]', "title")).toBe(
      "You're not logged in - There is no data! Here you go: {}",
    );
    expect(await page.locator('[data-testid="unlock-delete"]').isDisabled()).toBe(true);
    expect(maker.maker.sent("/user/data/export/status")).toHaveLength(0);
    await page.close();
  });
});

// A session stored by an earlier sign-in, as the native session file answers it.
async function signedInData(extra: Record<string, Answer> = {}): Promise<Page> {
  const page = await context.newPage();
  await routeMaker(page, maker.url);
  await installBridge(
    page,
    healthyNative({
      ...signedOut,
      has_auth_session: true,
      get_auth_session: storedSession(),
      ...extra,
    }),
  );
  await page.goto(`${server.url}/`);
  await page.waitForSelector(".top-right-group.shown [data-testid=account-menu] .account-trigger");
  await page.click('[aria-label="Account menu"]');
  await page.click('[data-testid="open-settings"]');
  await page.waitForSelector('[data-testid="settings-modal"] #data-section');
  await page.evaluate(() => document.getElementById("data-section")?.scrollIntoView());
  return page;
}

describe("Data section while signed in", () => {
  it("shows the days left when an export is not allowed yet", async () => {
    maker.maker.setExportStatus({ canExport: false, daysRemaining: 12 });
    const page = await signedInData();
    const button = page.locator('[data-testid="export-button"]');
    await page.waitForSelector('[data-testid="export-button"]:has-text("Get Data (12d)")');
    expect(await button.isDisabled()).toBe(true);
    expect(await button.getAttribute("title")).toBe("Next export available in 12 days");
    await page.close();
  });

  it("exports into the chosen file, opens its folder and reads the status again", async () => {
    maker.maker.setExportStatus({ canExport: true, daysRemaining: 0 });
    maker.maker.setExportBody({ transcripts: ["a"], account: { email: "ada@example.com" } });
    const page = await signedInData({
      save_transcript_dialog: "/home/ada/Downloads/data.json",
      open_directory: null,
    });
    await page.waitForSelector('[data-testid="export-button"]:not([disabled])');
    const checks = maker.maker.sent("/user/data/export/status").length;
    await watchFor(page, "#data-section .saved-tag");
    await page.click('[data-testid="export-button"]');
    expect(await waitForSeen(page, "#data-section .saved-tag")).toBe("Saved!");
    const saved = (await calls(page, "save_transcript_dialog"))[0]!.args;
    expect(saved.content).toBe(
      JSON.stringify({ transcripts: ["a"], account: { email: "ada@example.com" } }, null, 2),
    );
    expect(saved.filename).toMatch(/^murmurline-data-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.json$/);
    await page.waitForFunction(() =>
      (window as unknown as { __bridgeCalls: { cmd: string }[] }).__bridgeCalls.some(
        (c) => c.cmd === "open_directory",
      ),
    );
    expect((await calls(page, "open_directory"))[0]!.args).toEqual({ path: "/home/ada/Downloads" });
    await expect
      .poll(() => maker.maker.sent("/user/data/export/status").length)
      .toBeGreaterThan(checks);
    await page.screenshot({ path: join(shots, "settings-data-saved.png") });
    await page.close();
  });
});
