import { createRoot, createSignal } from "solid-js";
import { render } from "solid-js/web";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AppSettings } from "../services/settingsTypes";
import { sampleSettings } from "../testing/fakeBridge";
import { HANG_LIMIT_MS } from "../testing/hangLimit";
import { ConfirmDialog } from "./ConfirmDialog";
import { Icon, ICON_NAMES } from "./Icon";
import { createModalStack } from "./ModalStack";
import {
  createFadeOnIdle,
  createTimedValue,
  setCopyWithFeedback,
  useCopyFeedback,
  useKeyedCopyFeedback,
} from "./timed";
import { SCALE_STORAGE_KEY, computeScale, createUiScaleService, growthTarget } from "./uiScale";

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  document.body.innerHTML = "";
});

// Re-checks until the assertion holds; only the test's own time-out bounds it.
const settled = (check: () => void) => vi.waitFor(check, { timeout: HANG_LIMIT_MS, interval: 5 });

const escape = () => {
  const e = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
  window.dispatchEvent(e);
  return e;
};

describe("modal registry", () => {
  it("stacks z-indexes per priority and closes the highest allowed layer on Escape", () => {
    createRoot((dispose) => {
      const stack = createModalStack(window);
      const closed: string[] = [];
      const a = stack.push({ id: "a", onClose: () => closed.push("a") });
      const b = stack.push({ id: "b", onClose: () => closed.push("b") });
      const c = stack.push({ id: "c", onClose: () => closed.push("c"), priority: 3 });
      expect([stack.getZIndex(a), stack.getZIndex(b), stack.getZIndex(c)]).toEqual([
        200, 210, 9999,
      ]);
      expect(stack.topModalId()).toBe("c");
      stack.pop(c);
      const other = vi.fn();
      window.addEventListener("keydown", other);
      escape();
      expect(closed).toEqual(["b"]);
      expect(other).not.toHaveBeenCalled();
      window.removeEventListener("keydown", other);
      stack.dispose();
      dispose();
    });
  });

  // The two roads to "top" differ once a priority's layers climb past the next base:
  // topModal goes by priority, Escape by z-index; ties in either go to the newest push.
  it.each([
    {
      name: "priority and z-index disagree",
      pushes: [...Array.from({ length: 12 }, (_, i) => [`n${i}`, 1] as const), ["h", 2] as const],
      top: "h",
      esc: "n11",
    },
    {
      name: "equal z-index goes to the newer",
      pushes: [...Array.from({ length: 11 }, (_, i) => [`n${i}`, 1] as const), ["h", 2] as const],
      top: "h",
      esc: "h",
    },
    {
      name: "a re-pushed id is the newest",
      pushes: [
        ["a", 1],
        ["b", 1],
        ["a", 1],
      ] as const,
      top: "a",
      esc: "a",
    },
  ])("tells the top layer apart from the one Escape closes: $name", ({ pushes, top, esc }) => {
    createRoot((dispose) => {
      const stack = createModalStack(window);
      const closed: string[] = [];
      for (const [id, priority] of pushes)
        stack.push({ id, priority, onClose: () => closed.push(id) });
      expect(stack.topModalId()).toBe(top);
      escape();
      expect(closed).toEqual([esc]);
      stack.dispose();
      dispose();
    });
  });

  it("never gives a layer pushed after a pop the z-index of one still open", () => {
    createRoot((dispose) => {
      const stack = createModalStack(window);
      const closed: string[] = [];
      stack.push({ id: "a", onClose: () => closed.push("a") });
      stack.push({ id: "b", onClose: () => closed.push("b") });
      stack.pop("a");
      stack.push({ id: "c", onClose: () => closed.push("c") });
      expect(stack.getZIndex("c")).toBeGreaterThan(stack.getZIndex("b")!);
      escape();
      expect(closed).toEqual(["c"]);
      stack.dispose();
      dispose();
    });
  });

  it("swallows Escape when no layer allows it, and lets it pass with no layers", () => {
    createRoot((dispose) => {
      const stack = createModalStack(window);
      const onClose = vi.fn();
      stack.push({ onClose, allowEsc: false });
      const other = vi.fn();
      window.addEventListener("keydown", other);
      expect(escape().defaultPrevented).toBe(true);
      expect(onClose).not.toHaveBeenCalled();
      expect(other).not.toHaveBeenCalled();
      stack.closeAll();
      expect(onClose).toHaveBeenCalledTimes(1);
      expect(stack.modalCount()).toBe(0);
      escape();
      expect(other).toHaveBeenCalledTimes(1);
      window.removeEventListener("keydown", other);
      stack.dispose();
      dispose();
    });
  });

  it("replaces a layer pushed again with the same id and makes default ids", () => {
    createRoot((dispose) => {
      const stack = createModalStack(null);
      stack.push({ id: "x", onClose: () => {} });
      stack.push({ id: "x", onClose: () => {} });
      expect(stack.modalCount()).toBe(1);
      expect(stack.getZIndex("x")).toBe(200);
      expect(stack.push({ onClose: () => {} })).toMatch(/^modal-\d+-[0-9a-z]{9}$/);
      dispose();
    });
  });
});

describe("UI scale", () => {
  it.each([
    ["manual", 3, false, null, null, 2],
    ["manual", 0, false, null, null, 1],
    ["manual", Number.NaN, false, null, null, 1],
    ["manual", 1.5, false, null, null, 1.5],
    ["auto", 1.7, false, null, null, 1],
    ["weird", 1.7, false, null, null, 1],
    ["auto", 1, true, 975, 650, 1.5],
    ["manual", 1.5, true, 1950, 650, 2],
  ] as const)(
    "mode %s manual %s window %s %s/%s -> %s",
    (mode, manual, withWindow, w, ref, want) => {
      expect(computeScale(mode, manual, withWindow, w, ref)).toBeCloseTo(want);
    },
  );

  it("grows but never shrinks the window", () => {
    expect(growthTarget(1.5, { width: 650, height: 720 })).toEqual({ width: 975, height: 1080 });
    expect(growthTarget(1.5, { width: 1200, height: 1200 })).toBeNull();
    expect(growthTarget(1, { width: 300, height: 300 })).toBeNull();
  });

  function fakeWindow(size = { width: 650, height: 720 }) {
    const calls: string[] = [];
    return {
      calls,
      win: {
        innerSize: async () => size,
        scaleFactor: async () => 1,
        setLogicalSize: async (w: number, h: number) => {
          calls.push(`size ${w}x${h}`);
          size = { width: w, height: h };
        },
        center: async () => void calls.push("center"),
        onResized: async () => () => {},
      },
    };
  }

  it("applies a stored scale before the settings arrive, then follows them and grows the window", async () => {
    vi.useFakeTimers();
    localStorage.setItem(SCALE_STORAGE_KEY, "1.25");
    const { calls, win } = fakeWindow();
    await createRoot(async (dispose) => {
      const [settings, setSettings] = createSignal<AppSettings | null>(null);
      const service = createUiScaleService({
        settings,
        window: win,
        inShell: () => true,
        innerWidth: () => 650,
      });
      const stop = service.start();
      expect(service.scale()).toBe(1.25);
      expect(document.documentElement.style.getPropertyValue("--ui-zoom")).toBe("1.25");
      setSettings(
        sampleSettings({ ui_scale_mode: "manual", ui_scale_manual: 1.5 }) as unknown as AppSettings,
      );
      await vi.advanceTimersByTimeAsync(100);
      expect(service.scale()).toBe(1.5);
      expect(calls).toEqual(["size 975x1080"]);
      setSettings(
        sampleSettings({ ui_scale_mode: "manual", ui_scale_manual: 1 }) as unknown as AppSettings,
      );
      await vi.advanceTimersByTimeAsync(100);
      expect(service.scale()).toBe(1);
      expect(document.documentElement.style.getPropertyValue("zoom")).toBe("");
      expect(calls).toEqual(["size 975x1080"]);
      await service.resizeWindowToScale(1);
      expect(calls.slice(-2)).toEqual(["size 650x720", "center"]);
      stop();
      dispose();
    });
  });

  it("scales with the window width from the moment it is switched on, without growing it", async () => {
    vi.useFakeTimers();
    const { calls, win } = fakeWindow();
    let width = 650;
    const { service, setSettings, dispose } = createRoot((dispose) => {
      const [settings, setSettings] = createSignal<AppSettings | null>(
        sampleSettings() as unknown as AppSettings,
      );
      const service = createUiScaleService({
        settings,
        window: win,
        inShell: () => false,
        innerWidth: () => width,
      });
      return { service, setSettings, dispose };
    });
    const stop = service.start();
    setSettings(sampleSettings({ ui_scale_with_window: true }) as unknown as AppSettings);
    width = 975;
    setSettings(
      sampleSettings({ ui_scale_with_window: true, hotkey: "f9" }) as unknown as AppSettings,
    );
    expect(service.scale()).toBeCloseTo(1.5);
    await vi.advanceTimersByTimeAsync(80);
    expect(calls).toEqual([]);
    stop();
    dispose();
  });
});

describe("timed helpers", () => {
  beforeEach(() => vi.useFakeTimers());

  it("a timed value falls back after its duration, and a new value restarts the timer", () => {
    createRoot((dispose) => {
      const v = createTimedValue("idle", 1000);
      v.setFor("busy");
      vi.advanceTimersByTime(800);
      v.setFor("busier");
      vi.advanceTimersByTime(800);
      expect(v.value()).toBe("busier");
      vi.advanceTimersByTime(200);
      expect(v.value()).toBe("idle");
      dispose();
    });
  });

  it("copy feedback shows success for its duration and the error key on failure", async () => {
    await createRoot(async (dispose) => {
      let fail = false;
      setCopyWithFeedback(async () => {
        if (fail) throw new Error("clipboard locked");
        return true;
      });
      const single = useCopyFeedback({ feedbackDuration: 500 });
      const keyed = useKeyedCopyFeedback();
      await single.copy("hello");
      expect(single.isCopied()).toBe(true);
      vi.advanceTimersByTime(500);
      expect(single.isCopied()).toBe(false);
      fail = true;
      const error = vi.spyOn(console, "error").mockImplementation(() => {});
      await single.copy("hello");
      expect(single.isCopied()).toBe(false);
      await keyed.copy("row-3", "text");
      expect(keyed.copiedKey()).toBe("row-3:error");
      expect(error).toHaveBeenCalledWith("[Clipboard] Failed to copy row-3:", expect.any(Error));
      vi.advanceTimersByTime(2000);
      expect(keyed.copiedKey()).toBe("");
      dispose();
    });
  });

  it("fade on idle waits for the pointer to leave", () => {
    createRoot((dispose) => {
      const f = createFadeOnIdle({ delay: 1000 });
      f.startFade();
      f.handleEnter();
      vi.advanceTimersByTime(2000);
      expect(f.fading()).toBe(false);
      f.handleLeave();
      vi.advanceTimersByTime(999);
      expect(f.fading()).toBe(false);
      vi.advanceTimersByTime(1);
      expect(f.fading()).toBe(true);
      f.reset();
      expect([f.fading(), f.hovered()]).toEqual([false, false]);
      dispose();
    });
  });
});

describe("dialogs and icons", () => {
  it("a confirm dialog without a message shows no message paragraph; Escape cancels", () => {
    const onCancel = vi.fn();
    const root = document.createElement("div");
    document.body.appendChild(root);
    const dispose = render(
      () => (
        <ConfirmDialog isOpen title="Remove?" message="" onConfirm={() => {}} onCancel={onCancel} />
      ),
      root,
    );
    expect(document.querySelector('[role="dialog"]')).not.toBeNull();
    expect(document.querySelector(".confirm-title")?.textContent).toBe("Remove?");
    expect(document.querySelector(".confirm-message")).toBeNull();
    escape();
    expect(onCancel).toHaveBeenCalled();
    dispose();
  });

  it("draws every named icon; brand glyphs carry their name and colour", () => {
    const root = document.createElement("div");
    document.body.appendChild(root);
    const dispose = render(() => ICON_NAMES.map((name) => <Icon name={name} />), root);
    expect(root.querySelectorAll("svg").length).toBe(ICON_NAMES.length);
    dispose();
    const d2 = render(() => <Icon name="brand-discord" size={20} />, root);
    const svg = root.querySelector('svg[role="img"]')!;
    expect(svg.getAttribute("aria-label")).toBe("Discord");
    expect(svg.getAttribute("fill")).toBe("#5865F2");
    expect(svg.getAttribute("width")).toBe("20px");
    d2();
  });
});

describe("dialog focus", () => {
  it("moves the focus in, keeps Tab inside, closes on a backdrop click, and gives the focus back", async () => {
    const { Modal } = await import("./Modal");
    const { createSignal } = await import("solid-js");
    const opener = document.createElement("button");
    document.body.appendChild(opener);
    opener.focus();
    const root = document.createElement("div");
    document.body.appendChild(root);
    const [open, setOpen] = createSignal(true);
    const onClose = vi.fn(() => setOpen(false));
    const dispose = render(
      () => (
        <Modal isOpen={open()} onClose={onClose} fadeMs={0}>
          <input id="first" />
          <button id="last">OK</button>
        </Modal>
      ),
      root,
    );
    // The focus moves in on the next frame.
    const close = document.querySelector<HTMLElement>(".modal-close-button")!;
    await settled(() => expect(document.activeElement).toBe(close));
    document.getElementById("last")!.focus();
    const tab = new KeyboardEvent("keydown", { key: "Tab", bubbles: true, cancelable: true });
    window.dispatchEvent(tab);
    expect(tab.defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(close);
    document.querySelector<HTMLElement>(".modal-backdrop")!.click();
    expect(onClose).toHaveBeenCalled();
    await settled(() => expect(document.querySelector('[role="dialog"]')).toBeNull());
    expect(document.activeElement).toBe(opener);
    dispose();
  });
});
