// Short-lived confirmations of each delivered output. A hovered toast stays.
import { createSignal } from "solid-js";

export interface OutputToast {
  id: number;
  mode: string;
  text: string;
  filePath: string | null;
  originalText?: string;
  hovered: boolean;
}

export const TOAST_MS = 3000;
export const TOAST_RECHECK_MS = 1500;

const [toasts, setToasts] = createSignal<OutputToast[]>([]);
export { toasts };
const timers = new Map<number, ReturnType<typeof setTimeout>>();
let nextId = 1;

function schedule(id: number, ms: number): void {
  clearTimeout(timers.get(id));
  timers.set(
    id,
    setTimeout(() => {
      const toast = toasts().find((x) => x.id === id);
      if (toast?.hovered) schedule(id, TOAST_RECHECK_MS);
      else removeToast(id);
    }, ms),
  );
}

export function showOutputToast(t: {
  mode: string;
  text: string;
  filePath?: string | null;
  originalText?: string;
}): number {
  const id = nextId++;
  setToasts((list) => [
    ...list,
    {
      id,
      mode: t.mode,
      text: t.text,
      filePath: t.filePath ?? null,
      originalText: t.originalText,
      hovered: false,
    },
  ]);
  schedule(id, TOAST_MS);
  return id;
}

export function setHovered(id: number, hovered: boolean): void {
  setToasts((list) => list.map((x) => (x.id === id ? { ...x, hovered } : x)));
}

export function pointerLeft(id: number): void {
  setHovered(id, false);
  schedule(id, TOAST_RECHECK_MS);
}

export function removeToast(id: number): void {
  clearTimeout(timers.get(id));
  timers.delete(id);
  setToasts((list) => list.filter((x) => x.id !== id));
}

/**
 * The folder of a saved file: up to the last separator, or the whole path without one.
 * A file at the root opens the root itself, not the file.
 */
export function folderOf(path: string): string {
  const i = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  if (i < 0) return path;
  return i === 0 ? path.slice(0, 1) : path.slice(0, i);
}
