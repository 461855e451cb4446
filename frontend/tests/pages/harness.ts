// Page-test harness: serves the built pages on 127.0.0.1, drives Debian's Chromium through
// playwright-core, and stands in for the native side with a bridge injected before any
// page script runs. The stand-in records every command with its arguments and answers
// from a table; nothing leaves the machine (other hosts are refused).
import {
  appendFileSync,
  createReadStream,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  rmSync,
  statSync,
} from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { afterAll, beforeAll, expect } from "vitest";
import { makeJwt } from "../../src/testing/fakeMaker";
import { HANG_LIMIT_MS } from "../../src/testing/hangLimit";
import type { startMakerServer } from "./makerServer";

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".json": "application/json",
};

export function distDir(): string {
  const dir = process.env.MURMUR_PAGES_DIST ?? join(__dirname, "../../dist");
  if (!existsSync(join(dir, "index.html")))
    throw new Error(`built pages not found in ${dir} (run the Vite build)`);
  return dir;
}

export async function serveDist(
  dir = distDir(),
): Promise<{ url: string; close: () => Promise<void> }> {
  const server: Server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
    let file = normalize(join(dir, path));
    if (!file.startsWith(dir) || !existsSync(file) || statSync(file).isDirectory())
      file = join(dir, "index.html");
    res.writeHead(200, {
      "Content-Type": TYPES[extname(file)] ?? "application/octet-stream",
      "Cache-Control": "no-store",
    });
    createReadStream(file).pipe(res);
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  const addr = server.address();
  const port = typeof addr === "object" && addr ? addr.port : 0;
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise((r) => server.close(() => r())),
  };
}

export const MAKER_API_ORIGIN = "https://api.brightfold.com";

export const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

export async function launch(): Promise<{ context: BrowserContext; close: () => Promise<void> }> {
  const profile = mkdtempSync(join(tmpdir(), "murmur-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.MURMUR_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 650, height: 720 },
  });
  // A wait in a page test is on the state it checks, bounded only by the test's hang
  // detector: a deadline of its own would make it a check of the machine's speed.
  context.setDefaultTimeout(0);
  await context.route("**/*", (route) => {
    const url = new URL(route.request().url());
    // The maker's service is healthy unless a test routes it to its own stand-in.
    if (url.origin === MAKER_API_ORIGIN && url.pathname === "/health") {
      return route.fulfill({
        status: 200,
        contentType: "application/json",
        body: "{}",
        headers: { "Access-Control-Allow-Origin": "*" },
      });
    }
    const host = url.hostname;
    if (host === "127.0.0.1" || host === "localhost") return route.continue();
    return route.abort("blockedbyclient");
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export type PageServer = Awaited<ReturnType<typeof serveDist>>;
export type MakerServer = Awaited<ReturnType<typeof startMakerServer>>;

export interface PageSuite {
  server: PageServer;
  context: BrowserContext;
  /** The maker's stand-in service, when the suite asked for one. */
  maker: MakerServer;
}

/**
 * The set-up every page-test file shares: for the file's tests, the built pages served on
 * 127.0.0.1, one browser, the screenshot folder and, with `maker`, the maker's stand-in
 * service; all of it stopped after the last test. `take` receives them once they run.
 */
export function usePages(options: { maker?: boolean }, take: (suite: PageSuite) => void): void {
  let server: PageServer | undefined;
  let browser: Awaited<ReturnType<typeof launch>> | undefined;
  let maker: MakerServer | undefined;
  beforeAll(async () => {
    mkdirSync(join(__dirname, "../../test-results"), { recursive: true });
    server = await serveDist();
    browser = await launch();
    // Loaded here, not at the top: the stand-in's module takes the maker's origin from this one.
    if (options.maker) maker = await (await import("./makerServer")).startMakerServer();
    take({ server, context: browser.context, maker: maker as MakerServer });
  });
  afterAll(async () => {
    await browser?.close();
    await server?.close();
    await maker?.close();
  });
}

/** An answer: a JSON value, an error the command fails with (its text, or {message, kind}
 * for a failure of a kind), a delayed answer, or one held until the test releases it
 * (`release`), for an order of answers and events. */
export type Answer =
  | unknown
  | { __error: unknown }
  | { __delayMs: number; value?: unknown; error?: unknown }
  | { __held: true; value?: unknown; error?: unknown }
  | { __never: true };

export interface Recorded {
  cmd: string;
  args: Record<string, unknown>;
  at: number;
}

/**
 * Installs the stand-in native side, speaking the shell's wire protocol: the page module
 * posts {id, cmd, args} to the "murmur" script-message handler and expects {id, ok, value |
 * error}; events go to window.__murmurShellEvent. `table` maps command names to answers.
 */
export async function installBridge(page: Page, table: Record<string, Answer>): Promise<void> {
  await page.addInitScript((answers: Record<string, Answer>) => {
    const calls: Recorded[] = [];
    const w = window as unknown as Record<string, unknown>;
    w.__bridgeCalls = calls;
    w.__bridgeEmit = (event: string, payload: unknown) => {
      const receiver = w.__murmurShellEvent as
        ((m: { event: string; payload: unknown }) => void) | undefined;
      receiver?.({ event, payload: payload ?? null });
    };
    const reply = (id: number, ok: boolean, v: unknown) =>
      JSON.stringify(ok ? { id, ok, value: v ?? null } : { id, ok, error: v });
    // With "__nativeHttp", the shell's HTTP service is played by the page's own fetch (the
    // test routes the maker's origin to its local stand-in server).
    const http = new Map<
      number,
      | { url: string; method: string; headers: [string, string][]; data: string | null }
      | string
      | null
    >();
    let rid = 1;
    const nativeHttp = async (cmd: string, args: Record<string, unknown>): Promise<unknown> => {
      if (cmd === "plugin:http|fetch") {
        http.set(rid, args.clientConfig as never);
        return rid++;
      }
      if (cmd === "plugin:http|fetch_send") {
        const c = http.get(args.rid as number) as {
          url: string;
          method: string;
          headers: [string, string][];
          data: string | null;
        };
        const r = await fetch(c.url, {
          method: c.method,
          headers: c.headers,
          body: c.data ? atob(c.data) : undefined,
        });
        const bytes = new Uint8Array(await r.arrayBuffer());
        let bin = "";
        for (const b of bytes) bin += String.fromCharCode(b);
        const bodyRid = rid++;
        http.set(bodyRid, bytes.length ? btoa(bin) : null);
        const headers: [string, string][] = [];
        r.headers.forEach((v, k) => headers.push([k, v]));
        return { status: r.status, statusText: r.statusText, url: c.url, headers, rid: bodyRid };
      }
      if (cmd === "plugin:http|fetch_read_body") {
        const chunk = http.get(args.rid as number) ?? null;
        http.set(args.rid as number, null);
        return chunk;
      }
      return null;
    };
    const murmur = {
      postMessage(message: string): Promise<string> {
        const { id, cmd, args } = JSON.parse(message) as {
          id: number;
          cmd: string;
          args: Record<string, unknown>;
        };
        calls.push({ cmd, args: args ?? {}, at: performance.now() });
        // With "__liveSettings" the stand-in keeps one settings record: patches change it
        // and the reply is the changed record, as the native side answers.
        if (answers.__liveSettings && (cmd === "get_settings" || cmd === "update_settings_patch")) {
          const live = (w.__liveSettings ??= {
            ...(answers.get_settings as Record<string, unknown>),
          }) as Record<string, unknown>;
          if (cmd === "update_settings_patch")
            Object.assign(live, args.patch as Record<string, unknown>);
          return Promise.resolve(reply(id, true, { ...live }));
        }
        if (answers.__nativeHttp && cmd.startsWith("plugin:http|")) {
          return nativeHttp(cmd, args).then(
            (v) => reply(id, true, v),
            (e) => reply(id, false, String(e)),
          );
        }
        const a = answers[cmd] as Record<string, unknown> | undefined;
        if (
          a === undefined &&
          (cmd === "plugin:global-shortcut|register" || cmd === "plugin:global-shortcut|unregister")
        ) {
          return Promise.resolve(reply(id, true, args.shortcuts));
        }
        if (a && typeof a === "object" && "__never" in a) return new Promise(() => {});
        if (a && typeof a === "object" && "__held" in a) {
          const held = (w.__held ??= {}) as Record<string, () => void>;
          return new Promise((resolve) => {
            held[cmd] = () =>
              resolve(a.error ? reply(id, false, a.error) : reply(id, true, a.value));
          });
        }
        if (a && typeof a === "object" && "__error" in a)
          return Promise.resolve(reply(id, false, a.__error));
        if (a && typeof a === "object" && "__delayMs" in a) {
          return new Promise((resolve) =>
            setTimeout(
              () => resolve(a.error ? reply(id, false, a.error) : reply(id, true, a.value)),
              a.__delayMs as number,
            ),
          );
        }
        return Promise.resolve(reply(id, true, a));
      },
    };
    w.webkit = { messageHandlers: { murmur } };
    // A returning user unless the table asks for the first start (the wizard then shows).
    if (!answers.__firstStart && localStorage.getItem("murmurline_onboarding") === null) {
      localStorage.setItem(
        "murmurline_onboarding",
        JSON.stringify({ completed: true, currentStep: 0, skipped: false }),
      );
    }
  }, table);
}

/**
 * Holds the page's timers of exactly `ms` (a notice's 8 s, say; one delay or several) from
 * its first script on: they fire only when the test calls `releaseTimers`, and `clearTimeout`
 * still cancels them.
 * A state such a timer ends then stays while the checks run, however long they take on a
 * busy machine; every other timer of the page keeps real time.
 */
export async function holdTimers(page: Page, ms: number | number[]): Promise<void> {
  await page.addInitScript((delays: number[]) => {
    const w = window as unknown as Record<string, unknown>;
    const held = new Map<number, () => void>();
    w.__heldTimers = held;
    const realSet = window.setTimeout.bind(window);
    const realClear = window.clearTimeout.bind(window);
    let next = 1_000_000_000;
    window.setTimeout = ((fn: TimerHandler, d?: number, ...args: unknown[]) => {
      if (d === undefined || !delays.includes(d) || typeof fn !== "function")
        return realSet(fn, d, ...args);
      const id = next++;
      held.set(id, () => fn(...args));
      return id;
    }) as typeof window.setTimeout;
    window.clearTimeout = ((id?: number) => {
      if (id !== undefined && held.delete(id)) return;
      realClear(id);
    }) as typeof window.clearTimeout;
  }, [ms].flat());
}

/**
 * Stops the page's installed clock (`page.clock.install()`, the context's) a little ahead of where
 * it stands; from then on only `page.clock.runFor` moves it. The clock follows real time until
 * then, so the target is read from the page; when the clock has passed it before the call arrives
 * (a busy machine), the next try aims further ahead, until one arrives in time.
 */
export async function pauseClock(page: Page): Promise<void> {
  for (let ahead = 50; ; ahead *= 2) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + ahead);
      return;
    } catch (e) {
      if (!String(e).includes("to the past")) throw e;
    }
  }
}

/** Fires the held timers that are still set, and says how many there were. */
export async function releaseTimers(page: Page): Promise<number> {
  return page.evaluate(() => {
    const held = (window as unknown as { __heldTimers: Map<number, () => void> }).__heldTimers;
    const due = [...held.values()];
    held.clear();
    for (const fire of due) fire();
    return due.length;
  });
}

export async function recorded(page: Page): Promise<Recorded[]> {
  return page.evaluate(() => (window as unknown as { __bridgeCalls: Recorded[] }).__bridgeCalls);
}

// --- Waiting on the page. A test waits on the state it checks, never on a pause: the page's
// timers and Chromium's frames run late on a busy machine, so a pause long enough on a quiet
// one lets the check come first there.

/**
 * Starts listing every output toast the page adds, by its mode, as it is added. A toast lives 3 s
 * of the page's clock, which follows real time: on a busy machine a test that looks for it a few
 * calls later can find it gone (or wait for ever for one that came and went).
 */
export async function watchToasts(page: Page): Promise<void> {
  await page.evaluate(() => {
    const seen: (string | null)[] = [];
    (window as unknown as { __toastsSeen: (string | null)[] }).__toastsSeen = seen;
    new MutationObserver((records) => {
      for (const r of records)
        for (const n of r.addedNodes)
          if (n instanceof Element)
            for (const chip of n.matches(".toast-chip") ? [n] : n.querySelectorAll(".toast-chip"))
              seen.push(chip.getAttribute("data-mode"));
    }).observe(document.body, { childList: true, subtree: true });
  });
}

/** The modes of the toasts added since `watchToasts`, in order. */
export const toastsSeen = (page: Page) =>
  page.evaluate(() => (window as unknown as { __toastsSeen: (string | null)[] }).__toastsSeen);

/** Until a toast of `mode` has been added since `watchToasts`, even if it is gone again. */
export const waitForToast = (page: Page, mode: string) =>
  page.waitForFunction(
    (m) => (window as unknown as { __toastsSeen: (string | null)[] }).__toastsSeen.includes(m),
    mode,
  );

/**
 * Starts noting the first element matching `css` that is in the page, for a state that a page
 * timer ends (a highlight, a "Saved!"): waiting for it a few calls later, a busy machine's test
 * could find it already gone. Call it before the action that brings the state.
 */
export async function watchFor(page: Page, css: string): Promise<void> {
  await page.evaluate((sel) => {
    const seen = ((window as unknown as { __murmurSeen?: Record<string, string> }).__murmurSeen ??=
      {});
    const look = () => {
      const el = document.querySelector(sel);
      if (el !== null) seen[sel] = el.textContent ?? "";
      return el !== null;
    };
    delete seen[sel];
    if (look()) return;
    const watch = new MutationObserver(() => look() && watch.disconnect());
    watch.observe(document.documentElement, {
      childList: true,
      subtree: true,
      attributes: true,
      characterData: true,
    });
  }, css);
}

/** Until an element matching `css` has been in the page since `watchFor(page, css)`; its text then. */
export async function waitForSeen(page: Page, css: string): Promise<string> {
  // Wrapped: an element without text is seen too ("" would read as not yet).
  const seen = await page.waitForFunction((sel) => {
    const text = (window as unknown as { __murmurSeen?: Record<string, string> }).__murmurSeen?.[
      sel
    ];
    return text === undefined ? null : { text };
  }, css);
  return ((await seen.jsonValue()) as { text: string }).text;
}

/** Re-reads a value until the assertion after it holds; only the hang detector bounds it. */
export const poll = <T>(read: () => Promise<T> | T) =>
  expect.poll(read, { interval: 25, timeout: HANG_LIMIT_MS });

/** Resolves once the page has handled what was queued before it (a key, an event, the replies
 * already given) and drawn the frame after: the point where a change that was to follow from
 * them has begun. The check "nothing happened" goes after this, in place of a pause. */
export async function settled(page: Page): Promise<void> {
  await page.evaluate(
    () => new Promise<void>((r) => requestAnimationFrame(() => setTimeout(r, 0))),
  );
}

/** True while the element `selector` names is fading out (a running animation that ends at
 * opacity 0, on the element, inside it or on what holds it, as a dialog's backdrop fades with it):
 * a dialog that is closing is still in the page during its fade, so its presence alone says
 * little. Fades elsewhere (the record button's one-shot sonar ring behind the dialog) are not its. */
export async function fadingOut(page: Page, selector: string): Promise<boolean> {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    if (!el) return false;
    return document.getAnimations().some((a) => {
      if (a.playState !== "running") return false;
      const target = (a.effect as KeyframeEffect | null)?.target;
      if (!target || !(target.contains(el) || el.contains(target))) return false;
      const frames = (a.effect as KeyframeEffect | null)?.getKeyframes() ?? [];
      return String(frames.at(-1)?.opacity) === "0";
    });
  }, selector);
}

/** Resolves once the page's handler of `event` is in place (the shell module adds the handler
 * before it asks the native side to forward the event). */
export async function listening(page: Page, event: string): Promise<void> {
  await page.waitForFunction(
    (e) =>
      (window as unknown as { __bridgeCalls: Recorded[] }).__bridgeCalls.some(
        (c) => c.cmd === "plugin:event|listen" && c.args.event === e,
      ),
    event,
    { timeout: 0 },
  );
}

/** Resolves once no finite animation or transition runs: a screenshot or an accessibility
 * scan then sees the state at rest (a fade half done fails the contrast rules). */
export async function animationsDone(page: Page): Promise<void> {
  await page.waitForFunction(
    () =>
      document
        .getAnimations()
        .every(
          (a) => a.playState !== "running" || a.effect?.getComputedTiming().endTime === Infinity,
        ),
    undefined,
    { timeout: 0, polling: "raf" },
  );
}

/** Resolves once the main page's timed entrance is over: its last part shown, every fade done. */
export async function entranceDone(page: Page): Promise<void> {
  await page.waitForSelector(".update-pill-slot.shown", { state: "attached", timeout: 0 });
  await animationsDone(page);
}

/** Answers the held call of `cmd`, once the page has made it. */
export async function release(page: Page, cmd: string): Promise<void> {
  await page.waitForFunction(
    (c) => c in ((window as unknown as { __held?: object }).__held ?? {}),
    cmd,
    { timeout: 0 },
  );
  await page.evaluate(
    (c) => (window as unknown as { __held: Record<string, () => void> }).__held[c]?.(),
    cmd,
  );
}

export async function emitEvent(page: Page, event: string, payload?: unknown): Promise<void> {
  await page.evaluate(
    ([e, p]) =>
      (window as unknown as { __bridgeEmit: (e: string, p: unknown) => void }).__bridgeEmit(
        e as string,
        p,
      ),
    [event, payload],
  );
}

/** A native side for a healthy Linux machine with the default model downloaded. */
export function healthyNative(overrides: Record<string, Answer> = {}): Record<string, Answer> {
  return {
    get_settings: SETTINGS,
    get_available_models: [],
    get_language_setting: null,
    get_system_locale: "en_US.UTF-8",
    get_system_info: {
      os: "Linux",
      is_wsl: false,
      gpu_name: null,
      gpu_vram_mb: null,
      build_date: "2026-12-15",
      cpu_arch: "x86_64",
      linux_distro: "Debian GNU/Linux",
      linux_distro_version: "12",
    },
    get_model_recommendation: {
      model_id: "parakeet-tdt-0.6b-v3",
      vram_mb: null,
      vram_tier: "cpu",
      reason: "no GPU",
      was_auto_detected: false,
    },
    check_ort_available: true,
    get_execution_provider: {
      active: "cpu",
      preferred: null,
      providers: [],
      status_message: "CPU",
      is_cpu_fallback: true,
    },
    check_selected_model_exists: true,
    check_models_exist: [["parakeet-tdt-0.6b-v3", true]],
    maybe_auto_detect_model: null,
    get_managed_install: { managed: false, manager: null, upgrade_command: null },
    "plugin:app|version": "0.1.0",
    __nativeHttp: true,
    ...overrides,
  };
}

/** A signed-in user's session as the native side keeps it, valid for the next hour. */
export function storedSession() {
  const exp = Math.floor(Date.now() / 1000) + 3600;
  return {
    access_token: makeJwt({ sub: "user-1", email: "ada@example.com", exp }),
    expires_at: new Date(exp * 1000).toISOString(),
    user_id: "user-1",
    session_id: "sess-stored",
    nickname: "Ada Lovelace",
    email: "ada@example.com",
    picture: null,
    provider: "google",
    providers: ["google"],
  };
}

export const SETTINGS = {
  model: "parakeet-tdt-0.6b-v3",
  language: "auto",
  hotkey: "ctrl+shift+space",
  hotkey_aliases: {},
  output_to: ["paste_at_cursor"],
  max_recording_time: 30,
  ui_locale: "en",
  ui_scale_mode: "auto",
  ui_scale_manual: 1,
  ui_scale_with_window: false,
  show_realtime_preview: true,
};

// --- Accessibility scan: axe-core's WCAG 2.0/2.1 A and AA rules over the page as it stands,
// in English and in Traditional Chinese (the page shows the other locale's texts in place,
// so the state stays the same). Critical and serious findings fail the test; with
// MURMUR_AXE_REPORT=<file> every finding is appended there as a JSON line instead.

const AXE_TAGS = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"];
const SCAN_LOCALES = ["en", "zh-TW"] as const;
let axeSource: string | null = null;

// Names chosen on purpose that differ from the visible text: the provider button says
// "Sign in with {name}" under its "Continue with {name}" text, and the account button is
// the "Account menu" whatever avatar or initials it shows.
const INTENDED: [rule: string, target: string][] = [
  ["label-content-name-mismatch", ".provider-button"],
  ["label-content-name-mismatch", ".account-trigger"],
];

export interface AxeFinding {
  rule: string;
  impact: string;
  targets: string[];
}

type ScanResult = Record<string, { ms: number; findings: AxeFinding[] }>;

// Every locale scanned, and the shown one put back, inside one call of the page: the texts
// change in place as the event is handled, and a round trip per step costs more than the
// scan itself on a busy machine. Null while axe is not in the page yet.
async function scanLocales(page: Page, include: string | undefined): Promise<ScanResult | null> {
  return page.evaluate(
    async ([tags, locales, part]) => {
      type Result = {
        violations: { id: string; impact: string | null; nodes: { target: unknown[] }[] }[];
      };
      const axe = (
        window as unknown as { axe?: { run: (c: Document | object, o: object) => Promise<Result> } }
      ).axe;
      if (!axe) return null;
      const show = (c: string) =>
        window.dispatchEvent(new CustomEvent("murmur:show-locale", { detail: c }));
      const shown = document.documentElement.lang || "en";
      const found: Record<string, { ms: number; findings: AxeFinding[] }> = {};
      try {
        for (const code of locales) {
          const started = performance.now();
          show(code);
          const r = await axe.run(part ? { include: [part] } : document, {
            runOnly: { type: "tag", values: tags },
            resultTypes: ["violations"],
          });
          found[code] = {
            ms: Math.round(performance.now() - started),
            findings: r.violations.map((v) => ({
              rule: v.id,
              impact: v.impact ?? "",
              targets: v.nodes.map((n) => n.target.map(String).join(" ")),
            })),
          };
        }
      } finally {
        show(shown);
      }
      return found;
    },
    [AXE_TAGS, SCAN_LOCALES as readonly string[], include ?? ""] as const,
  );
}

/** Scans the page as it stands; call it where no timer of the page moves the state on.
 * `include` (a selector) scans only that part: for a state that differs from one scanned
 * whole just before only there, as a large dialog's scan costs seconds on a busy machine. */
export async function expectAccessible(page: Page, state: string, include?: string): Promise<void> {
  // Entrances and fades first run to their end: a half-faded text is no contrast verdict.
  await page.waitForFunction(
    () =>
      document
        .getAnimations()
        .every(
          (a) => a.playState !== "running" || a.effect?.getComputedTiming().iterations === Infinity,
        ),
    undefined,
    { polling: 50 },
  );
  await scan(page, state, include);
  expect(
    await unreachableTooltips(page, include),
    `tooltips out of the keyboard's reach in ${state}`,
  ).toEqual([]);
}

/**
 * What shows a tooltip (a title, a "?" or warning icon) but cannot be reached by Tab: neither
 * it nor the control it sits in (or labels) takes the focus. A menu's items count as reached
 * (the arrows move between them), and so does what the top dialog hides behind it.
 */
export async function unreachableTooltips(page: Page, include?: string): Promise<string[]> {
  return page.evaluate((part) => {
    const root = (part ? document.querySelector(part) : document.body) ?? document.body;
    const CONTROL =
      'a[href], button, input, select, textarea, [tabindex], [contenteditable="true"]';
    const takesFocus = (c: Element | null): boolean => {
      if (!(c instanceof HTMLElement)) return false;
      if ((c as HTMLButtonElement).disabled) return false;
      return c.tabIndex >= 0 || (c.tabIndex === -1 && c.closest('[role="menu"]') !== null);
    };
    const modal = [...document.querySelectorAll<HTMLElement>('[aria-modal="true"]')].at(-1) ?? null;
    const out: string[] = [];
    for (const el of root.querySelectorAll<HTMLElement>("[title], .warning-icon, .hint-icon")) {
      if (el.getClientRects().length === 0 || el.closest('[aria-hidden="true"], [inert], option'))
        continue;
      if (modal && !modal.contains(el)) continue;
      // Reached: it or a control around it takes the focus, or (a row, a label) a control in it.
      const around: Element[] = [];
      for (let c = el.closest(CONTROL); c; c = c.parentElement?.closest(CONTROL) ?? null)
        around.push(c);
      const inside =
        el instanceof HTMLLabelElement && el.control
          ? [el.control]
          : [...el.querySelectorAll(CONTROL)];
      if ([...around, ...inside].some(takesFocus)) continue;
      const name = (
        el.getAttribute("title") ||
        el.getAttribute("aria-label") ||
        el.textContent ||
        ""
      ).trim();
      out.push(`${el.tagName.toLowerCase()}.${[...el.classList].join(".")} "${name.slice(0, 60)}"`);
    }
    return out;
  }, include ?? "");
}

async function scan(page: Page, state: string, include: string | undefined): Promise<void> {
  let scanned = await scanLocales(page, include);
  if (!scanned) {
    axeSource ??= readFileSync(join(__dirname, "../../node_modules/axe-core/axe.min.js"), "utf8");
    await page.evaluate(axeSource);
    scanned = (await scanLocales(page, include))!;
  }
  const found = Object.fromEntries(
    Object.entries(scanned).map(([locale, r]) => [locale, r.findings]),
  );
  const report = process.env.MURMUR_AXE_REPORT;
  if (report) {
    for (const [locale, r] of Object.entries(scanned))
      appendFileSync(
        report,
        JSON.stringify({ state, locale, ms: r.ms, findings: r.findings }) + "\n",
      );
    return;
  }
  const failing = Object.entries(found).flatMap(([locale, findings]) =>
    findings
      .filter((f) => f.impact === "critical" || f.impact === "serious")
      .map((f) => ({
        ...f,
        targets: f.targets.filter(
          (t) => !INTENDED.some(([rule, target]) => rule === f.rule && t.endsWith(target)),
        ),
      }))
      .filter((f) => f.targets.length > 0)
      .map((f) => `${locale} ${f.impact} ${f.rule}: ${f.targets.join(", ")}`),
  );
  expect(failing, `accessibility of ${state}`).toEqual([]);
}
