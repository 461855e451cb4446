// Registry of full-window layers. Escape closes the top layer that allows it and goes
// no further, so nothing underneath reacts to the same key press.
import { createRoot, createSignal } from "solid-js";
import { tinykeys } from "tinykeys";

export const ModalPriority = {
  BACKGROUND: 0,
  NORMAL: 1,
  HIGH: 2,
  BLOCKING: 3,
} as const;

export type ModalPriorityValue = (typeof ModalPriority)[keyof typeof ModalPriority];

export const Z_INDEX = {
  BACKGROUND: 100,
  NORMAL: 200,
  HIGH: 300,
  BLOCKING: 9999,
  DEBUG_TOOLS: 10000,
} as const;

const BASE_BY_PRIORITY: Record<number, number> = {
  0: Z_INDEX.BACKGROUND,
  1: Z_INDEX.NORMAL,
  2: Z_INDEX.HIGH,
  3: Z_INDEX.BLOCKING,
};

export interface ModalLayer {
  id: string;
  onClose: () => void;
  priority: number;
  zIndex: number;
  timestamp: number;
  allowEsc: boolean;
}

export interface PushOptions {
  id?: string;
  onClose: () => void;
  priority?: number;
  allowEsc?: boolean;
}

function randomSuffix(): string {
  let s = "";
  while (s.length < 9) s += Math.random().toString(36).slice(2);
  return s.slice(0, 9);
}

/**
 * The top of a list kept in push order: the entry of highest rank, ties going to the one
 * pushed last. Without a rank, the last pushed. The registry's layers (a re-pushed id moves
 * to the end) and the focus layers are both such lists, so "top" means the same everywhere;
 * only the rank differs: priority for `topModal`, z-index for Escape.
 */
function topOf<T>(items: readonly T[], rank: (item: T) => number = () => 0): T | undefined {
  let best: T | undefined;
  for (const item of items) if (best === undefined || rank(item) >= rank(best)) best = item;
  return best;
}

export function createModalStack(
  target: Window | null = typeof window === "undefined" ? null : window,
) {
  const [layers, setLayers] = createSignal<readonly ModalLayer[]>([]);
  let clock = 0;
  // Date.now() can repeat within a millisecond; a counter keeps push order strict.
  const stamp = () => Math.max(Date.now(), clock + 1);

  function push({
    id,
    onClose,
    priority = ModalPriority.NORMAL,
    allowEsc = true,
  }: PushOptions): string {
    const layerId = id ?? `modal-${Date.now()}-${randomSuffix()}`;
    const rest = layers().filter((l) => l.id !== layerId);
    const base = BASE_BY_PRIORITY[priority] ?? Z_INDEX.NORMAL;
    const same = rest.filter((l) => l.priority === priority);
    // One step above the highest layer of the same priority, so a layer pushed after a
    // pop never shares a z-index with one still open.
    const zIndex =
      same.length === 0
        ? base
        : Math.max(base + 10 * same.length, ...same.map((l) => l.zIndex + 10));
    clock = stamp();
    setLayers([...rest, { id: layerId, onClose, priority, zIndex, timestamp: clock, allowEsc }]);
    return layerId;
  }

  function pop(id: string): void {
    setLayers(layers().filter((l) => l.id !== id));
  }

  const topModal = (): ModalLayer | null => topOf(layers(), (l) => l.priority) ?? null;

  function closeTop(): void {
    topModal()?.onClose();
  }

  function closeAll(): void {
    for (const l of layers()) l.onClose();
    setLayers([]);
  }

  const getZIndex = (id: string): number | null =>
    layers().find((l) => l.id === id)?.zIndex ?? null;
  const isOpen = (id: string): boolean => layers().some((l) => l.id === id);

  let removeKeys: (() => void) | null = null;
  if (target) {
    removeKeys = tinykeys(
      target,
      {
        Escape: (event) => {
          const all = layers();
          if (all.length === 0) return;
          event.preventDefault();
          event.stopImmediatePropagation();
          topOf(
            all.filter((l) => l.allowEsc),
            (l) => l.zIndex,
          )?.onClose();
        },
      },
      { capture: true },
    );
  }

  return {
    push,
    pop,
    closeTop,
    closeAll,
    getZIndex,
    isOpen,
    layers,
    topModal,
    isAnyModalOpen: () => layers().length > 0,
    topModalId: () => topModal()?.id ?? null,
    modalCount: () => layers().length,
    dispose: () => removeKeys?.(),
  };
}

export type ModalStackApi = ReturnType<typeof createModalStack>;

/** The page's registry. */
export const modalStack: ModalStackApi = createRoot(() => createModalStack());

// --- Keyboard focus of full-window layers. The top layer keeps the focus to itself: Tab and
// Shift+Tab wrap inside it, and focus that lands anywhere else is brought back. Closing a
// layer gives the focus back to the control that opened it; when that control is gone (a
// menu item, a re-drawn button), to the control that opened its menu, to the control now
// drawn in its place, or to the layer underneath.

const FOCUSABLE =
  'a[href], button:not([disabled]), textarea:not([disabled]), input:not([type="hidden"]):not([disabled]), select:not([disabled]), [tabindex]:not([tabindex="-1"])';

/** The controls of a container that Tab can reach, in document order. */
export function focusables(container: HTMLElement): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(FOCUSABLE)).filter(
    (el) => el.tabIndex >= 0 && el.getClientRects().length > 0 && !el.closest("[inert], [hidden]"),
  );
}

interface FocusLayer {
  container: HTMLElement;
  returnTo: HTMLElement | null;
  /** The button of the menu the returnTo element sat in. */
  menuOpener: HTMLElement | null;
  /** A selector for the control drawn in place of returnTo, should it be re-drawn. */
  returnKey: string | null;
  fallback: (() => HTMLElement | null) | undefined;
  /** The control the layer starts on, when it names one; also where it resumes. */
  preferred: (() => HTMLElement | null | undefined) | undefined;
  last: HTMLElement | null;
}

const focusLayers: FocusLayer[] = [];

const topFocusLayer = (): FocusLayer | undefined => topOf(focusLayers);

// The top layer when the key press being handled began: a layer that closes on the press
// does not hand the same press to the one below it.
let keyTop: { event: KeyboardEvent; container: HTMLElement | undefined } | null = null;
const noteKeyTop = (event: KeyboardEvent) => {
  keyTop = { event, container: topFocusLayer()?.container };
};
const topFor = (event?: Event) =>
  event && keyTop?.event === event ? keyTop.container : topFocusLayer()?.container;

/** Whether the element is inside the top layer (or no layer holds the focus), as of `event`. */
export function isInTopFocusLayer(el: Node | null, event?: Event): boolean {
  if (focusLayers.length === 0) return true;
  const top = topFor(event);
  return !!top && el !== null && top.contains(el);
}

/** Whether this container is the top layer, as of `event`. */
export function isTopFocusLayer(container: HTMLElement | undefined, event?: Event): boolean {
  return container !== undefined && topFor(event) === container;
}

function menuOpenerOf(el: HTMLElement): HTMLElement | null {
  const menu = el.closest<HTMLElement>('[role="menu"]');
  if (!menu?.id) return null;
  return document.querySelector<HTMLElement>(`[aria-controls="${CSS.escape(menu.id)}"]`);
}

function keyOf(el: HTMLElement): string | null {
  const testId = el.getAttribute("data-testid");
  if (testId) return `[data-testid="${CSS.escape(testId)}"]`;
  return el.id ? `#${CSS.escape(el.id)}` : null;
}

const usable = (el: HTMLElement | null | undefined): el is HTMLElement =>
  !!el && el.isConnected && focusables(el.parentElement ?? document.body).includes(el);

function focusInto(layer: FocusLayer, backwards = false): void {
  const preferred = backwards ? null : layer.preferred?.();
  if (usable(preferred) && layer.container.contains(preferred)) {
    preferred.focus({ preventScroll: true });
    return;
  }
  const items = focusables(layer.container);
  const target = backwards ? items[items.length - 1] : items[0];
  (target ?? layer.container).focus({ preventScroll: true });
}

// WebKitGTK can report Shift+Tab by its key code only.
const isTab = (e: KeyboardEvent) => e.key === "Tab" || e.code === "Tab" || e.keyCode === 9;

function onFocusKey(e: KeyboardEvent): void {
  if (!isTab(e) || e.defaultPrevented) return;
  const top = topFocusLayer();
  if (!top) return;
  const items = focusables(top.container);
  const active = document.activeElement;
  if (items.length === 0) {
    e.preventDefault();
    top.container.focus({ preventScroll: true });
    return;
  }
  const first = items[0]!;
  const last = items[items.length - 1]!;
  const inside = active instanceof HTMLElement && top.container.contains(active);
  if (!inside || active === top.container) {
    e.preventDefault();
    (e.shiftKey ? last : first).focus({ preventScroll: true });
  } else if (e.shiftKey && active === first) {
    e.preventDefault();
    last.focus({ preventScroll: true });
  } else if (!e.shiftKey && active === last) {
    e.preventDefault();
    first.focus({ preventScroll: true });
  }
}

function onFocusIn(e: FocusEvent): void {
  const top = topFocusLayer();
  const target = e.target;
  if (!top || !(target instanceof HTMLElement)) return;
  if (top.container.contains(target)) {
    top.last = target;
    return;
  }
  // Focus went behind the top layer (a script, a browser's own Tab order): bring it back,
  // wrapping round when it left from either end.
  const items = focusables(top.container);
  const from = top.last;
  if (from && from === items[0] && items.length > 1)
    items[items.length - 1]!.focus({ preventScroll: true });
  else if (from && from === items[items.length - 1] && items.length > 1)
    items[0]!.focus({ preventScroll: true });
  else if (usable(from) && top.container.contains(from)) from.focus({ preventScroll: true });
  else focusInto(top);
}

export interface FocusTrapOptions {
  /** Where the focus goes on opening: the first control (default), the layer itself, or an element of the caller's choice. */
  initial?: "first" | "container" | (() => HTMLElement | null | undefined);
  /** Where the focus goes on closing when no opener can take it. */
  fallback?: () => HTMLElement | null;
}

/**
 * Makes `container` the top focus layer until the returned release is called. The focus
 * moves into it after the next frame unless something inside already took it.
 */
export function trapFocus(container: HTMLElement, options: FocusTrapOptions = {}): () => void {
  const active =
    document.activeElement instanceof HTMLElement && document.activeElement !== document.body
      ? document.activeElement
      : null;
  const layer: FocusLayer = {
    container,
    returnTo: active,
    menuOpener: active ? menuOpenerOf(active) : null,
    returnKey: active ? keyOf(active) : null,
    fallback: options.fallback,
    preferred: typeof options.initial === "function" ? options.initial : undefined,
    last: null,
  };
  if (focusLayers.length === 0) {
    window.addEventListener("keydown", noteKeyTop, true);
    window.addEventListener("keydown", onFocusKey);
    document.addEventListener("focusin", onFocusIn);
  }
  focusLayers.push(layer);

  let released = false;
  // After the next frame; a layer that fades in from hidden takes the focus a few frames on.
  const initial = options.initial ?? "first";
  let tries = 10;
  const focusInitial = () => {
    if (released || !container.isConnected) return;
    const active = document.activeElement;
    if (container.contains(active) && (active !== container || initial === "container")) return;
    if (initial === "container") container.focus({ preventScroll: true });
    else if (initial === "first") focusInto(layer);
    else (initial() ?? container).focus({ preventScroll: true });
    if (!container.contains(document.activeElement) && --tries > 0)
      requestAnimationFrame(focusInitial);
  };
  requestAnimationFrame(focusInitial);

  return () => {
    if (released) return;
    released = true;
    const wasTop = topFocusLayer() === layer;
    focusLayers.splice(focusLayers.indexOf(layer), 1);
    if (focusLayers.length === 0) {
      window.removeEventListener("keydown", noteKeyTop, true);
      window.removeEventListener("keydown", onFocusKey);
      document.removeEventListener("focusin", onFocusIn);
    }
    if (!wasTop) return;
    // Take the focus out of the closing layer first: a focused select keeps its native
    // popup on screen otherwise, since removing an element sends it no blur.
    const focused = document.activeElement;
    if (focused instanceof HTMLElement && container.contains(focused)) focused.blur();
    const below = topFocusLayer();
    const redrawn = layer.returnKey ? document.querySelector<HTMLElement>(layer.returnKey) : null;
    const target = [layer.returnTo, layer.menuOpener, redrawn, layer.fallback?.()].find(
      (el) => usable(el) && !container.contains(el) && isInTopFocusLayer(el),
    );
    if (target) {
      // A control that is still fading in takes the focus a few frames on.
      let tries = 10;
      const give = () => {
        if (focusLayers.length > 0 && !isInTopFocusLayer(target)) return;
        target.focus({ preventScroll: true });
        if (document.activeElement !== target && target.isConnected && --tries > 0)
          requestAnimationFrame(give);
      };
      give();
    } else if (below) {
      if (usable(below.last) && below.container.contains(below.last))
        below.last.focus({ preventScroll: true });
      else focusInto(below);
    }
  };
}

/**
 * Tab order of a screen with no layer open: it wraps round inside `root`, so the focus never
 * leaves for the document itself (a stop on nothing the user can see) at either end.
 */
export function wrapScreenFocus(root: HTMLElement): () => void {
  const onKey = (e: KeyboardEvent) => {
    if (!isTab(e) || e.defaultPrevented || focusLayers.length > 0) return;
    const items = focusables(root);
    if (items.length === 0) return;
    const first = items[0]!;
    const last = items[items.length - 1]!;
    const active = document.activeElement;
    const inside = active instanceof HTMLElement && active !== root && root.contains(active);
    if (!inside) (e.shiftKey ? last : first).focus({ preventScroll: true });
    else if (e.shiftKey && active === first) last.focus({ preventScroll: true });
    else if (!e.shiftKey && active === last) first.focus({ preventScroll: true });
    else return;
    e.preventDefault();
  };
  window.addEventListener("keydown", onKey);
  return () => window.removeEventListener("keydown", onKey);
}
