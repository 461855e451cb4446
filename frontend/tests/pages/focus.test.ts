// Keyboard walks over the dialogs: the top one keeps the focus (Tab and Shift+Tab wrap inside
// it), it takes the focus when it opens and gives it back when it closes, and the account
// menu is a menu (arrow keys, Home/End, Escape back to its button).
import type { BrowserContext, Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import {
  healthyNative,
  installBridge,
  release,
  SETTINGS,
  usePages,
  type Answer,
  type PageServer,
} from "./harness";

let server: PageServer;
let context: BrowserContext;
usePages({}, (suite) => ({ server, context } = suite));

const native = (over: Record<string, Answer> = {}) =>
  healthyNative({
    get_settings: { ...SETTINGS, recording_mode: "push_to_talk" },
    __liveSettings: true,
    is_wsl: false,
    telemetry_report_first_run: null,
    has_auth_session: false,
    get_auth_session: null,
    track_login_intent: null,
    list_custom_models: [],
    "plugin:global-shortcut|unregister_all": null,
    ...over,
  });

async function boot(table: Record<string, Answer>, stored?: string): Promise<Page> {
  const page = await context.newPage();
  await page.addInitScript((v) => {
    if (sessionStorage.getItem("seeded")) return;
    sessionStorage.setItem("seeded", "1");
    localStorage.clear();
    if (v !== null) localStorage.setItem("murmurline_onboarding", v);
  }, stored ?? null);
  await installBridge(page, table);
  await page.goto(`${server.url}/`);
  return page;
}

/** What has the focus: its test id, label or text, and whether it is inside `scope`. */
const focused = (page: Page, scope: string) =>
  page.evaluate((sel) => {
    const el = document.activeElement as HTMLElement | null;
    const name =
      !el || el === document.body
        ? "body"
        : el.getAttribute("data-testid") ||
          el.getAttribute("aria-label") ||
          el.textContent?.trim() ||
          el.tagName;
    return { name, inside: !!el && !!document.querySelector(sel)?.contains(el) };
  }, scope);

/** Presses the key `times` times and returns where the focus was after each press. */
async function walk(page: Page, key: string, times: number, scope: string) {
  const seen: { name: string; inside: boolean }[] = [];
  for (let i = 0; i < times; i += 1) {
    await page.keyboard.press(key);
    seen.push(await focused(page, scope));
  }
  return seen;
}

/** Both directions stay inside, and Shift+Tab visits as many controls as Tab does. */
async function expectTrapped(page: Page, scope: string, presses: number) {
  const forward = await walk(page, "Tab", presses, scope);
  expect(
    forward.filter((f) => !f.inside),
    "Tab",
  ).toEqual([]);
  const backward = await walk(page, "Shift+Tab", presses, scope);
  expect(
    backward.filter((f) => !f.inside),
    "Shift+Tab",
  ).toEqual([]);
  expect(new Set(backward.map((f) => f.name)).size).toBe(new Set(forward.map((f) => f.name)).size);
}

const openFromKeyboard = async (page: Page) => {
  await page.waitForSelector(".top-right-group.shown .account-trigger");
  await page.focus('[aria-label="Account menu"]');
  await page.keyboard.press("Enter");
  await page.waitForSelector('[role="menu"] [role="menuitem"]');
};

describe("focus in the dialogs", () => {
  it("the wizard takes the focus, keeps it both ways, keeps it on Next, and hands it to the record button", async () => {
    const page = await boot(
      native({ __firstStart: true }),
      JSON.stringify({ completed: false, currentStep: 1, skipped: false }),
    );
    const wizard = '[data-testid="onboarding"]';
    await page.waitForSelector(`${wizard}.visible`);
    await page.waitForFunction(
      (sel) => document.querySelector(sel)?.contains(document.activeElement),
      wizard,
    );
    await expectTrapped(page, wizard, 7);
    // Next from the model step: the ready step starts on its own primary button.
    await page.focus('[data-testid="onboarding-next"]');
    await page.keyboard.press("Enter");
    await page.waitForSelector('.onboarding-step[data-step="ready"]');
    await page.waitForFunction(
      () => document.activeElement?.getAttribute("data-testid") === "onboarding-next",
    );
    await page.keyboard.press("Enter"); // Let's go: the wizard ends
    await page.waitForSelector(wizard, { state: "detached" });
    expect((await focused(page, "body")).name).toBe("record-button");
    await page.close();
  });

  it("the wizard's language menu is a menu button: arrows, Home/End, Escape and a choice end on the globe", async () => {
    const page = await boot(native({ __firstStart: true }));
    const wizard = '[data-testid="onboarding"]';
    const menu = "#language-menu";
    const globe = "Language / 語言";
    await page.waitForSelector(`${wizard}.visible`);
    await page.focus(".language-button");
    // Each key and where the focus is after it; "closed" when the menu is gone.
    const keys: [key: string, focus: string, open: boolean][] = [
      ["Enter", "English", true],
      ["ArrowDown", "中文(Chinese)", true],
      ["ArrowDown", "English", true], // round the end
      ["End", "中文(Chinese)", true],
      ["Home", "English", true],
      ["ArrowUp", "中文(Chinese)", true],
      ["Escape", globe, false],
      ["ArrowUp", "中文(Chinese)", true], // Up on the button opens on the last item
      ["Enter", globe, false], // the choice: Chinese, and the focus back on the globe
    ];
    for (const [key, focus, open] of keys) {
      await page.keyboard.press(key);
      const where = await focused(page, wizard);
      expect({ key, ...where, open: (await page.$(menu)) !== null }).toEqual({
        key,
        name: focus,
        inside: true,
        open,
      });
    }
    await page.waitForSelector("#onboarding-title >> text=歡迎使用 Murmurline");
    // The next Tab goes on from the globe; Tab inside the open menu closes it and does the same.
    await page.keyboard.press("Tab");
    const after = (await focused(page, wizard)).name;
    expect(after).not.toBe(globe);
    await page.keyboard.press("Shift+Tab");
    expect((await focused(page, wizard)).name).toBe(globe);
    await page.keyboard.press("Enter");
    await page.waitForSelector(menu);
    await page.keyboard.press("Tab");
    expect(await page.$(menu)).toBeNull();
    expect((await focused(page, wizard)).name).toBe(after);
    await page.close();
  });

  it("the account menu moves with the arrows and the sign-in screen keeps and returns the focus", async () => {
    const page = await boot(native());
    await openFromKeyboard(page);
    const menu = '[role="menu"]';
    expect((await focused(page, menu)).name).toBe("Login (Register)");
    expect(await walk(page, "ArrowDown", 4, menu)).toEqual([
      { name: "open-settings", inside: true },
      { name: "Join Discord", inside: true },
      { name: "Follow on X", inside: true },
      { name: "Login (Register)", inside: true },
    ]);
    await page.keyboard.press("End");
    expect((await focused(page, menu)).name).toBe("Follow on X");
    await page.keyboard.press("Home");
    expect((await focused(page, menu)).name).toBe("Login (Register)");
    await page.keyboard.press("Escape");
    await page.waitForSelector(menu, { state: "detached" });
    expect((await focused(page, "body")).name).toBe("Account menu");

    // Enter on Login: the screen opens over the record button, which no key reaches now.
    await page.keyboard.press("Enter");
    await page.waitForSelector(menu);
    await page.keyboard.press("Enter");
    const screen = '[data-testid="login-screen"]';
    await page.waitForSelector(screen);
    await page.waitForFunction(
      (sel) => document.querySelector(sel)?.contains(document.activeElement),
      screen,
    );
    // It starts on the way to sign in; Close is the control before it, the links the last.
    expect((await focused(page, screen)).name).toBe("Sign in with Google");
    expect((await walk(page, "Shift+Tab", 1, screen))[0]!.name).toBe("Close (ESC)");
    expect((await walk(page, "Tab", 5, screen)).map((f) => f.name)).toEqual([
      "Sign in with Google",
      "Continue with Email",
      "Terms of Service",
      "Privacy Policy",
      "Close (ESC)",
    ]);
    await expectTrapped(page, screen, 6);
    await page.keyboard.press("Escape");
    await page.waitForSelector(screen, { state: "detached" });
    expect((await focused(page, "body")).name).toBe("Account menu");
    expect(await page.$('[data-testid="record-button"][aria-label="Stop recording"]')).toBeNull();
    await page.close();
  });

  it("a dialog over the settings keeps the focus to itself and gives it back in order", async () => {
    const page = await boot(native());
    await openFromKeyboard(page);
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter"); // Settings
    const settings = '[data-testid="settings-modal"]';
    await page.waitForSelector(`${settings} [data-testid="custom-models-section"]`);
    await page.waitForFunction(
      () => document.activeElement?.getAttribute("data-testid") === "settings-search",
    );
    const opener = page.locator(
      '[data-testid="custom-models-section"] >> text=Import custom models',
    );
    await opener.focus();
    await page.keyboard.press("Enter");
    const byo = '[data-testid="custom-model-import"]';
    await page.waitForSelector(byo);
    await page.waitForFunction(
      (sel) => document.querySelector(sel)?.contains(document.activeElement),
      byo,
    );
    await expectTrapped(page, byo, 8);
    await page.keyboard.press("Escape");
    await page.waitForSelector(byo, { state: "detached" });
    expect(await page.evaluate(() => document.activeElement?.textContent?.trim())).toBe(
      "Import custom models",
    );
    expect(await page.$(settings)).not.toBeNull(); // one Escape, one dialog
    await page.keyboard.press("Escape");
    await page.waitForSelector(settings, { state: "detached" });
    // The Settings item is gone with its menu: the menu's button takes the focus.
    expect((await focused(page, "body")).name).toBe("Account menu");
    await page.close();
  });
});

describe("focus on the main screen", () => {
  it("Tab meets the controls top left to bottom right and wraps round with no stop on the document", async () => {
    const page = await boot(native());
    await page.waitForSelector(".version-indicator.shown .version-button");
    await page.waitForSelector(".model-selector-bar.shown .ms-ep");
    const order = [
      "Account menu",
      "record-button",
      "Select microphone input",
      "Change hotkey",
      "Parakeet-TDT 0.6B",
      "ms-ep",
      "T",
      "version-indicator",
    ];
    const forward = await walk(page, "Tab", order.length + 1, "main");
    expect(forward.map((f) => f.name)).toEqual([...order, order[0]]);
    expect((await walk(page, "Shift+Tab", 1, "main"))[0]!.name).toBe("version-indicator");
    await page.close();
  });

  it("the settings opened from the bottom bar's microphone button start on the microphone list", async () => {
    const page = await boot(native({ get_audio_input_devices: { __held: true, value: [] } }));
    const mic = '[aria-label="Select microphone input"]';
    await page.waitForSelector(mic);
    await page.focus(mic);
    await page.keyboard.press("Enter");
    await page.waitForSelector('[data-testid="settings-modal"] #audio-input.section-highlight');
    await release(page, "get_audio_input_devices");
    // The list, also when its devices come only after the section is shown.
    await page.waitForFunction(
      () => document.activeElement?.getAttribute("data-testid") === "input-device",
    );
    await page.keyboard.press("Escape");
    await page.waitForSelector('[data-testid="settings-modal"]', { state: "detached" });
    expect((await focused(page, "body")).name).toBe("Select microphone input");
    await page.close();
  });

  it("each view of the model dialog starts on the control it is for, and the card's ? hint is on the Tab path", async () => {
    const page = await boot(native());
    await page.waitForSelector(".model-selector-bar.shown .ms-model");
    await page.focus(".ms-model");
    await page.keyboard.press("Enter");
    const dialog = '[data-testid="model-download-modal"]';
    await page.waitForSelector(`${dialog}[data-view="selection"]`);
    await page.waitForFunction(
      (sel) => document.querySelector(sel)?.contains(document.activeElement),
      dialog,
    );
    // Where the focus is once the new view has drawn: a test id, the card's model, else the text.
    const settledFocus = (view: string) =>
      page
        .waitForFunction(
          ([sel, v]) => {
            const root = document.querySelector(`${sel}[data-view="${v}"]`);
            const a = document.activeElement as HTMLElement | null;
            if (
              !root ||
              !a ||
              a.getAttribute("role") === "dialog" ||
              !root.closest('[role="dialog"]')?.contains(a)
            )
              return null;
            return (
              a.getAttribute("data-testid") ||
              a.getAttribute("data-model") ||
              a.textContent?.trim() ||
              a.tagName
            );
          },
          [dialog, view] as const,
        )
        .then((h) => h.jsonValue());
    // Opened from the chip: the card of the model in use, as the list does after a view change.
    expect(await settledFocus("selection")).toBe("parakeet-tdt-0.6b-v3");
    // The filter's tooltip is on its label: the keyboard on the checkbox shows it.
    await page.focus(`${dialog} .md-close`);
    await page.keyboard.press("Tab");
    expect(await page.textContent(".focus-tooltip")).toBe(
      "Show only models that handle Chinese, Japanese, Korean, etc",
    );
    const steps: [press: string, view: string, focus: string][] = [
      [`${dialog} .md-model-card[data-model="qwen3-asr-0.6b"]`, "ready", "md-download"],
      [`${dialog} .md-actions .md-third`, "selection", "parakeet-tdt-0.6b-v3"], // Back: the model in use
      [`${dialog} .md-model-card[data-model="parakeet-tdt-0.6b-v3"]`, "info", "Close"], // already in use
      [`${dialog} .md-delete`, "confirm-delete", "Cancel"],
    ];
    for (const [control, view, focus] of steps) {
      await page.focus(control);
      await page.keyboard.press("Enter");
      expect(await settledFocus(view), view).toBe(focus);
    }

    // The description's "?" is reached by Tab and shows its text while focused.
    await page.keyboard.press("Enter"); // Cancel: back to the model's page
    await page.focus(`${dialog} .md-actions .md-third`);
    await page.keyboard.press("Enter");
    await page.focus(`${dialog} .md-model-card[data-model="qwen3-asr-0.6b"]`);
    await page.keyboard.press("Enter");
    expect(await settledFocus("ready")).toBe("md-download");
    const hint =
      "Alibaba's multilingual ASR (Apache-2.0). 52 languages including Chinese dialects and mixed English/Chinese code-switching. int4-quantized decoder.";
    const names = (await walk(page, "Shift+Tab", 6, dialog)).map((f) => f.name);
    expect(names).toContain(hint);
    await page.focus(`${dialog} .md-hint`);
    expect(await page.textContent(".hint-tooltip")).toBe(hint);
    // The figures with a tooltip come next, and show it while the keyboard is on them.
    let figure: string | null = null;
    for (let i = 0; i < 8 && figure === null; i += 1) {
      await page.keyboard.press("Tab");
      figure = await page.evaluate(() => {
        const a = document.activeElement;
        return a?.classList.contains("md-figure") ? a.getAttribute("title") : null;
      });
    }
    expect(figure).not.toBeNull();
    expect(await page.textContent(".focus-tooltip")).toBe(figure);
    await page.close();
  });

  it("the update dialog opened from Settings › About comes out in front and gives the focus back to Settings", async () => {
    const page = await boot(native());
    await openFromKeyboard(page);
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter"); // Settings
    const notes = '[data-testid="settings-modal"] [aria-label="Release notes"]';
    await page.waitForSelector(notes);
    await page.focus(notes);
    await page.keyboard.press("Enter");
    await page.waitForSelector('[data-testid="update-modal"]');
    await page.waitForFunction(() =>
      document
        .querySelector('[data-testid="update-modal"]')
        ?.closest('[role="dialog"]')
        ?.contains(document.activeElement),
    );
    // What a click at the dialog's centre would reach: the update dialog, not the settings under it.
    const front = await page.evaluate(() => {
      const r = document.querySelector('[data-testid="update-modal"]')!.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return !!hit?.closest('[data-testid="update-modal"]');
    });
    expect(front).toBe(true);
    await page.keyboard.press("Escape");
    await page.waitForSelector('[data-testid="update-modal"]', { state: "detached" });
    await page.waitForFunction(
      () => document.activeElement?.getAttribute("aria-label") === "Release notes",
    );
    expect(await page.$('[data-testid="settings-modal"]')).not.toBeNull();
    await page.close();
  });
});

/** Gives `selector` the focus the way Tab does (so that it matches :focus-visible). */
async function tabTo(page: Page, selector: string): Promise<void> {
  await page.focus(selector);
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Tab");
  expect(await page.evaluate((sel) => document.activeElement?.matches(sel), selector)).toBe(true);
}

/** Settings › Audio Input, opened from the bottom bar, once its microphone list has the focus. */
async function openAudioInput(): Promise<Page> {
  const page = await boot(native());
  await page.waitForSelector('[aria-label="Select microphone input"]');
  await page.focus('[aria-label="Select microphone input"]');
  await page.keyboard.press("Enter");
  await page.waitForFunction(
    () => document.activeElement?.getAttribute("data-testid") === "input-device",
  );
  return page;
}

describe("tooltips and hints for the keyboard", () => {
  // What the pointer shows over each of them, the keyboard's focus shows too.
  it.each([
    {
      control: "the wizard's globe",
      setUp: async () => {
        const page = await boot(native({ __firstStart: true }));
        await page.waitForSelector('[data-testid="onboarding"].visible .language-button');
        return { page, target: ".language-button" };
      },
      tooltip: ".language-selector [role=tooltip]",
      text: "Language / 語言",
    },
    {
      control: "the Open Mic button's Linux icon",
      setUp: async () => {
        const page = await openAudioInput();
        const target = '#audio-input .segmented-item[data-mode="open_mic"]';
        await page.waitForSelector(`${target} .mode-linux`);
        return { page, target };
      },
      tooltip: ".focus-tooltip",
      text: "Records continuously and transcribes after each pause",
    },
    {
      control: "the copy-last button",
      setUp: async () => {
        const page = await boot(
          native({
            start_audio_recording: null,
            stop_audio_recording_and_transcribe: "ship the release notes today",
            simulate_paste: null,
            "plugin:clipboard-manager|write_text": null,
          }),
        );
        await page.waitForSelector('[data-testid="record-button"][aria-label="Start recording"]');
        await page.click('[data-testid="record-button"]');
        await page.waitForSelector('[aria-label="Stop recording"]');
        await page.click('[data-testid="record-button"]');
        const target = '.bar-button[data-bar="copy"]';
        await page.waitForSelector(target);
        return { page, target };
      },
      tooltip: ".bar-tooltip",
      text: '"ship the release notes today"',
    },
  ])("$control shows its tooltip on keyboard focus", async ({ setUp, tooltip, text }) => {
    const { page, target } = await setUp();
    await tabTo(page, target);
    await page.waitForSelector(tooltip);
    expect((await page.textContent(tooltip))?.trim()).toBe(text);
    if (target.includes("copy")) {
      // The rest of its hover look: the label widened, the other buttons amber.
      await page.waitForFunction(
        (sel) => (document.querySelector(`${sel} .bar-label`) as HTMLElement).offsetWidth > 0,
        target,
      );
      expect(await page.$('.bar-button[data-bar="hotkey"].amber')).not.toBeNull();
    }
    // What a click there reaches is what lies under the tooltip, not the tooltip.
    const box = (await page.$(tooltip))!;
    expect(await box.evaluate((el) => getComputedStyle(el).pointerEvents)).toBe("none");
    // Leaving takes it away (the next control may show a tooltip of its own).
    await page.keyboard.press("Tab");
    await page.waitForFunction(
      ([sel, said]) =>
        ![...document.querySelectorAll(sel)].some((t) => t.textContent?.trim() === said),
      [tooltip, text] as const,
    );
    await page.close();
  });

  it("a ? hint in the settings is a button: Enter and Space show its text, Escape hides it and closes nothing", async () => {
    const page = await openAudioInput();
    const modal = '[data-testid="settings-modal"]';
    const hint = `${modal} #audio-input .hint-icon`;
    await page.waitForSelector(hint);
    await tabTo(page, hint);
    const state = async () => ({
      hint: (await page.$(".hint-tooltip")) !== null,
      settings: (await page.$(modal)) !== null,
      focus: await page.evaluate((sel) => document.activeElement?.matches(sel) ?? false, hint),
    });
    expect(await state()).toEqual({ hint: true, settings: true, focus: true });
    const steps: [key: string, hint: boolean, settings: boolean][] = [
      ["Escape", false, true],
      ["Enter", true, true],
      ["Escape", false, true],
      ["Space", true, true],
      ["Space", true, true], // showing stays showing
      ["Escape", false, true],
    ];
    for (const [key, shown, open] of steps) {
      await page.keyboard.press(key);
      expect({ key, ...(await state()) }).toEqual({
        key,
        hint: shown,
        settings: open,
        focus: true,
      });
    }
    // With its hint hidden the icon keeps nothing to itself: Escape closes the settings.
    await page.keyboard.press("Escape");
    await page.waitForSelector(modal, { state: "detached" });
    await page.close();
  });

  it("the model dialog opened from the wizard's Change starts on the card of the model in use", async () => {
    const page = await boot(
      native({ __firstStart: true }),
      JSON.stringify({ completed: false, currentStep: 1, skipped: false }),
    );
    const change = '[data-testid="onboarding-model"] button';
    await page.waitForSelector(change);
    await tabTo(page, change);
    await page.keyboard.press("Enter");
    const dialog = '[data-testid="model-download-modal"][data-view="selection"]';
    await page.waitForSelector(dialog);
    await page.waitForFunction((sel) => {
      const a = document.activeElement;
      return !!a && !!document.querySelector(sel)?.closest('[role="dialog"]')?.contains(a);
    }, dialog);
    expect(await page.evaluate(() => document.activeElement?.getAttribute("data-model"))).toBe(
      "parakeet-tdt-0.6b-v3",
    );
    await page.close();
  });
});
