import { join } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import {
  animationsDone,
  emitEvent,
  expectAccessible,
  healthyNative,
  holdTimers,
  installBridge,
  recorded,
  releaseTimers,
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

const signedOut: Record<string, Answer> = {
  __nativeHttp: true,
  has_auth_session: false,
  get_auth_session: null,
  store_auth_session: null,
  clear_auth_session: null,
  track_login_intent: null,
  open_url_linux: null,
  "plugin:event|listen": 1,
};

// The sign-in overlay's "Awaiting user login..." after 3 s, and the welcome's fade after 2 s.
const WAITING_LONG_AFTER_MS = 3000;
const WELCOME_FADE_AFTER_MS = 2000;

async function boot(
  extra: Record<string, Answer> = {},
  before?: (page: Page) => Promise<void>,
): Promise<Page> {
  const page = await context.newPage();
  await before?.(page);
  if (process.env.PA_DEBUG) page.on("console", (m) => console.log("PAGE:", m.type(), m.text()));
  if (process.env.PA_DEBUG)
    await page.addInitScript(() => localStorage.setItem("murmurline.verboseLogs", "true"));
  if (process.env.PA_DEBUG)
    page.on("requestfailed", (r) => console.log("FAILED:", r.url(), r.failure()?.errorText));
  await routeMaker(page, maker.url);
  await installBridge(page, healthyNative({ ...signedOut, ...extra }));
  await page.goto(`${server.url}/`);
  await page.waitForSelector(".top-right-group.shown [data-testid=account-menu] .account-trigger");
  return page;
}

async function openLogin(page: Page) {
  await page.click('[aria-label="Account menu"]');
  await page.click("text=Login (Register)");
  await page.waitForSelector("[data-testid=login-screen]");
}

const calls = async (page: Page, cmd: string) =>
  (await recorded(page)).filter((c) => c.cmd === cmd);

describe("sign-in screen and account menu", () => {
  it("shows the sign-in screen, and its e-mail form keeps blanks and commas out and checks the address", async () => {
    const page = await boot();
    await openLogin(page);
    // The health check has answered: the provider button is usable.
    await page.waitForSelector('button[aria-label="Sign in with Google"]:not([disabled])');
    expect(await calls(page, "track_login_intent")).toHaveLength(1);
    await page.screenshot({ path: join(shots, "login-screen.png") });
    await expectAccessible(page, "login-screen");

    await page.click("text=Continue with Email");
    await expectAccessible(page, "login-email");
    const field = page.locator('input[type="email"]');
    await field.pressSequentially("ada lovelace,@example");
    expect(await field.inputValue()).toBe("adalovelace@example");
    await page.click("text=Send Magic Link");
    await page.waitForSelector("text=Please enter a valid email");
    await expectAccessible(page, "login-email-invalid");
    expect(maker.maker.sent("/auth/magic-link")).toHaveLength(0);
    await page.close();
  });

  // The screens before the code were scanned by the test above; this one goes on from there.
  it("signs in with an e-mail code and shows the account", async () => {
    const page = await boot();
    await openLogin(page);
    await page.click("text=Continue with Email");
    await page.locator('input[type="email"]').pressSequentially("ada@example.com");
    await page.click("text=Send Magic Link");
    await page.waitForSelector("text=Check your email");
    await page.screenshot({ path: join(shots, "login-code.png") });
    await expectAccessible(page, "login-code");
    expect(JSON.parse(maker.maker.sent("/auth/magic-link")[0]!.body!)).toMatchObject({
      email: "ada@example.com",
    });

    // Paste the code with blanks into the first field: all six fill and it submits once.
    await page.evaluate(() => {
      const first = document.querySelector<HTMLInputElement>('input[aria-label="Digit 1"]')!;
      const data = new DataTransfer();
      data.setData("text", "1 2 3 4 5 6");
      first.dispatchEvent(
        new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }),
      );
    });
    await page.waitForSelector("[data-testid=login-screen]", { state: "detached" });
    expect(maker.maker.sent("/auth/verify-otp")).toHaveLength(1);
    const stored = await calls(page, "store_auth_session");
    expect(stored).toHaveLength(1);
    expect(stored[0]!.args).toMatchObject({
      userId: "user-1",
      nickname: "Ada Lovelace",
      email: "ada@example.com",
      providers: ["google"],
    });
    // Nothing of the session is kept in page storage.
    const storage = await page.evaluate(
      () => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }),
    );
    expect(storage).not.toContain(String(stored[0]!.args.accessToken));
    expect(storage).not.toContain(String(stored[0]!.args.sessionId));

    await page.waitForSelector(".avatar-initials");
    expect(await page.textContent(".avatar-initials")).toBe("AL");
    await page.close();
  });

  // Starts signed in, as after a sign-in: one page walking both costs more than the hang
  // detector allows on a busy machine.
  it("shows the stored account in the menu and signs out", async () => {
    const page = await boot({ has_auth_session: true, get_auth_session: storedSession() });
    await page.waitForSelector(".avatar-initials");
    expect(await page.textContent(".avatar-initials")).toBe("AL");
    await page.click('[aria-label="Account menu"]');
    await page.waitForSelector(".menu-email >> text=ada@example.com");
    await animationsDone(page); // the menu's entrance
    await page.screenshot({ path: join(shots, "account-menu.png") });
    await expectAccessible(page, "account-menu");
    await page.click(".menu-item.danger");
    await page.waitForSelector(".confirm-actions .btn-danger");
    await expectAccessible(page, "sign-out-confirm");
    await page.click(".confirm-actions .btn-danger");
    await page.waitForFunction(() =>
      (window as unknown as { __bridgeCalls: { cmd: string }[] }).__bridgeCalls.some(
        (c) => c.cmd === "clear_auth_session",
      ),
    );
    expect(maker.maker.sent("/auth/logout")).toHaveLength(1);
    await page.close();
  });

  it("waits for the browser sign-in and welcomes the user when the link arrives", async () => {
    // The first text gives way to another after 3 s, and the welcome fades after 2 s: both
    // held until their checks are made, however long the steps in between take.
    const page = await boot({}, (p) =>
      holdTimers(p, [WAITING_LONG_AFTER_MS, WELCOME_FADE_AFTER_MS]),
    );
    await openLogin(page);
    await page.click('button[aria-label="Sign in with Google"]:not([disabled])');
    await page.waitForSelector(
      "[data-testid=signin-overlay] >> text=Authenticating with Google...",
    );
    const open = (await calls(page, "open_url_linux")).at(-1)!;
    const url = new URL(String(open.args.url));
    expect(url.origin + url.pathname).toBe("https://api.brightfold.com/auth/init-login");
    const state = url.searchParams.get("state")!;
    // The browser: init-login is where the sign-in starts; the user finishes there.
    await page.evaluate((u) => fetch(u).then(() => undefined), String(open.args.url));
    const sid = maker.maker.completeSignIn(state);
    await emitEvent(page, "auth-callback-success", sid);
    await page.waitForSelector("text=Welcome, Ada");
    await page.screenshot({ path: join(shots, "signin-welcome.png") });
    expect(await releaseTimers(page)).toBeGreaterThanOrEqual(1);
    await page.waitForSelector("[data-testid=signin-overlay]", { state: "detached" });
    expect(maker.maker.sent("/auth/exchange-session/")).toHaveLength(1);
    expect(await page.$("[data-testid=login-screen]")).toBeNull();
    await page.close();
  });

  it("disables sign-in while the service is unreachable", async () => {
    maker.maker.setHealthy(false);
    try {
      const page = await boot();
      await page.click('[aria-label="Account menu"]');
      await page.waitForSelector("text=Login (Register)");
      await expectAccessible(page, "account-menu-signed-out");
      await page.click("text=Login (Register)");
      await page.waitForSelector(
        'button[aria-label="Sign in with Google"][disabled] >> text=(Auth Server Offline)',
      );
      await expectAccessible(page, "login-offline");
      expect(await page.isDisabled("text=Continue with Email")).toBe(true);
      await page.keyboard.press("Escape");
      await page.waitForSelector("[data-testid=login-screen]", { state: "detached" });
      await page.close();
    } finally {
      maker.maker.setHealthy(true);
    }
  });
});

describe("updates", () => {
  it("shows the pill after a silent check, and the dialog with the escaped notes", async () => {
    const page = await boot({
      "plugin:updater|check": {
        rid: 7,
        version: "1.2.0",
        currentVersion: "0.1.0",
        body: "## New\n- faster <b>start</b>\n- **bold** fix",
      },
    });
    await page.waitForSelector("[data-testid=update-pill]");
    await page.click("[data-testid=update-pill]");
    await page.waitForSelector("[data-testid=update-modal] >> text=Version 1.2.0");
    expect(await page.innerHTML(".release-notes")).toBe(
      "<h2>New</h2><ul><li>faster &lt;b&gt;start&lt;/b&gt;</li><li><strong>bold</strong> fix</li></ul>",
    );
    await page.screenshot({ path: join(shots, "update-dialog.png") });
    await expectAccessible(page, "update-dialog");
    await page.click("text=Later");
    await page.waitForSelector("[data-testid=update-modal]", { state: "detached" });
    expect((await calls(page, "plugin:updater|download_and_install")).length).toBe(0);
    await page.close();
  });
});
