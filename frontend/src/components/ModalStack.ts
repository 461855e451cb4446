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

/** The newest of the highest: ties in z-index go to the layer pushed last. */
function highest(layers: readonly ModalLayer[], by: (l: ModalLayer) => number): ModalLayer | null {
  let best: ModalLayer | null = null;
  for (const layer of layers) {
    if (!best || by(layer) > by(best) || (by(layer) === by(best) && layer.timestamp >= best.timestamp)) best = layer;
  }
  return best;
}

export function createModalStack(target: Window | null = typeof window === "undefined" ? null : window) {
  const [layers, setLayers] = createSignal<readonly ModalLayer[]>([]);
  let clock = 0;
  // Date.now() can repeat within a millisecond; a counter keeps push order strict.
  const stamp = () => Math.max(Date.now(), clock + 1);

  function push({ id, onClose, priority = ModalPriority.NORMAL, allowEsc = true }: PushOptions): string {
    const layerId = id ?? `modal-${Date.now()}-${randomSuffix()}`;
    const rest = layers().filter((l) => l.id !== layerId);
    const base = BASE_BY_PRIORITY[priority] ?? Z_INDEX.NORMAL;
    const same = rest.filter((l) => l.priority === priority);
    // One step above the highest layer of the same priority, so a layer pushed after a
    // pop never shares a z-index with one still open.
    const zIndex = same.length === 0 ? base : Math.max(base + 10 * same.length, ...same.map((l) => l.zIndex + 10));
    clock = stamp();
    setLayers([...rest, { id: layerId, onClose, priority, zIndex, timestamp: clock, allowEsc }]);
    return layerId;
  }

  function pop(id: string): void {
    setLayers(layers().filter((l) => l.id !== id));
  }

  const topModal = () => {
    const all = layers();
    let best: ModalLayer | null = null;
    for (const l of all) {
      if (!best || l.priority > best.priority || (l.priority === best.priority && l.timestamp >= best.timestamp)) best = l;
    }
    return best;
  };

  function closeTop(): void {
    topModal()?.onClose();
  }

  function closeAll(): void {
    for (const l of layers()) l.onClose();
    setLayers([]);
  }

  const getZIndex = (id: string): number | null => layers().find((l) => l.id === id)?.zIndex ?? null;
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
          highest(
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
