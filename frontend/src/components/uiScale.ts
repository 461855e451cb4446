// Scales the whole interface (CSS zoom) from the settings, optionally following the
// window width, and grows the window so a larger scale still fits.
import { createRoot, createSignal, createEffect, on, type Accessor } from "solid-js";
import { appWindow } from "../services/bridge";
import { isInShell } from "../services/ipc";
import type { AppSettings } from "../services/settingsTypes";

export const REFERENCE_WIDTH = 650;
export const REFERENCE_HEIGHT = 720;
export const SCALE_STORAGE_KEY = "murmurline.uiScale";

export function clampScale(value: unknown): number {
  const n = typeof value === "number" ? value : Number.NaN;
  if (!Number.isFinite(n) || n <= 0) return 1;
  return Math.min(2, Math.max(0.5, n));
}

export function computeScale(
  mode: string | null | undefined,
  manual: unknown,
  withWindow: boolean,
  windowWidth: number | null,
  referenceWidth: number | null,
): number {
  const base = mode === "manual" ? clampScale(manual) : 1;
  if (withWindow && windowWidth && referenceWidth)
    return clampScale((base * windowWidth) / referenceWidth);
  return base;
}

/** Window growth for a scale: never shrinks; null when nothing grows by a pixel. */
export function growthTarget(scale: number, current: { width: number; height: number }) {
  if (scale <= 1) return null;
  const width = Math.max(current.width, REFERENCE_WIDTH * scale);
  const height = Math.max(current.height, REFERENCE_HEIGHT * scale);
  if (width - current.width < 1 && height - current.height < 1) return null;
  return { width, height };
}

export interface UiScaleDeps {
  settings: Accessor<AppSettings | null>;
  innerWidth?: () => number;
  window?: {
    innerSize(): Promise<{ width: number; height: number }>;
    scaleFactor(): Promise<number>;
    setLogicalSize(w: number, h: number): Promise<void>;
    center(): Promise<void>;
    onResized(handler: () => void): Promise<() => void>;
  } | null;
  inShell?: () => boolean;
}

export function createUiScaleService(deps: UiScaleDeps) {
  const win = deps.window === undefined ? appWindow : deps.window;
  const inShell = deps.inShell ?? isInShell;
  const innerWidth = deps.innerWidth ?? (() => window.innerWidth);
  const [scale, setScale] = createSignal(1);

  let withWindow = false;
  let referenceWidth: number | null = null;
  let lastGrownFor = 1;
  let growth: Promise<void> = Promise.resolve();
  let running: (() => void) | null = null;

  function applyScale(value: number): void {
    if (typeof document === "undefined" || !document.body) return;
    const v = clampScale(value);
    const root = document.documentElement;
    if (v === 1) root.style.removeProperty("zoom");
    else root.style.setProperty("zoom", String(v));
    root.style.setProperty("--ui-zoom", String(v));
    setScale(v);
    try {
      window.localStorage.setItem(SCALE_STORAGE_KEY, String(v));
    } catch {
      // The scale still applies.
    }
  }

  function growWindowFor(value: number): Promise<void> {
    growth = growth.then(async () => {
      if (value <= 1 || !win) return;
      try {
        const [size, factor] = await Promise.all([win.innerSize(), win.scaleFactor()]);
        const logical = { width: size.width / factor, height: size.height / factor };
        const target = growthTarget(value, logical);
        if (!target) return;
        await win.setLogicalSize(target.width, target.height);
        await new Promise((r) => setTimeout(r, 50));
        window.dispatchEvent(new Event("resize"));
      } catch {
        // Growing the window is a courtesy; the page is scaled anyway.
      }
    });
    return growth;
  }

  function react(record: AppSettings | null): void {
    if (!record) return;
    const nowWithWindow = record.ui_scale_with_window === true;
    if (nowWithWindow && !withWindow) referenceWidth = innerWidth();
    if (!nowWithWindow) referenceWidth = null;
    withWindow = nowWithWindow;
    const value = computeScale(
      record.ui_scale_mode,
      record.ui_scale_manual,
      withWindow,
      innerWidth(),
      referenceWidth,
    );
    if (!withWindow && Math.abs(value - lastGrownFor) > 0.001) {
      void growWindowFor(value);
      lastGrownFor = value;
    }
    applyScale(value);
  }

  function start(): () => void {
    if (running) return running;
    try {
      const stored = Number(window.localStorage.getItem(SCALE_STORAGE_KEY));
      if (Number.isFinite(stored) && stored > 0 && stored !== 1) applyScale(stored);
    } catch {
      // Nothing stored.
    }
    let disposeRoot = () => {};
    createRoot((dispose) => {
      disposeRoot = dispose;
      createEffect(on(deps.settings, (record) => react(record)));
    });
    let unlisten: (() => void) | null = null;
    let stopped = false;
    if (inShell() && win) {
      void win
        .onResized(() => {
          if (withWindow) react(deps.settings());
        })
        .then((off) => {
          if (stopped) off();
          else unlisten = off;
        })
        .catch(() => undefined);
    }
    running = () => {
      stopped = true;
      disposeRoot();
      unlisten?.();
      running = null;
    };
    return running;
  }

  async function resizeWindowToScale(value = 1): Promise<void> {
    if (!win) return;
    try {
      await win.setLogicalSize(REFERENCE_WIDTH * value, REFERENCE_HEIGHT * value);
      await win.center();
    } catch {
      // Ignored: the window keeps its size.
    }
  }

  return { start, scale, resizeWindowToScale, applyScale };
}

export type UiScaleService = ReturnType<typeof createUiScaleService>;

let shared: UiScaleService | null = null;

export function getUiScaleService(settings: Accessor<AppSettings | null>): UiScaleService {
  if (!shared) shared = createRoot(() => createUiScaleService({ settings }));
  return shared;
}
