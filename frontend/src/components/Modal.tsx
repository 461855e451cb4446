import { Show, onCleanup, type JSX } from "solid-js";
import { Fade } from "./Fade";
import { ModalCloseButton } from "./ModalCloseButton";

export interface ModalProps {
  isOpen?: boolean;
  maxWidth?: "max-w-2xl" | "max-w-settings" | "max-w-md" | (string & {});
  onClose?: () => void;
  hideCloseButton?: boolean;
  ariaLabelledBy?: string;
  zIndex?: number;
  fadeMs?: number;
  /** Focus the first control on opening (default); false focuses the dialog itself. */
  focusFirst?: boolean;
  children?: JSX.Element;
}

const FOCUSABLE =
  'a[href], button:not([disabled]), textarea:not([disabled]), input:not([type="hidden"]):not([disabled]), select:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(container: HTMLElement): HTMLElement[] {
  return Array.from(container.querySelectorAll<HTMLElement>(FOCUSABLE));
}

function DialogBody(props: ModalProps & { zIndex: number }) {
  let container!: HTMLDivElement;
  const previous = document.activeElement as HTMLElement | null;

  queueMicrotask(() => {
    requestAnimationFrame(() => {
      if (!container?.isConnected) return;
      const first = props.focusFirst === false ? null : focusables(container)[0];
      (first ?? container).focus({ preventScroll: true });
    });
  });

  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape" && props.onClose) {
      e.stopPropagation();
      props.onClose();
      return;
    }
    if (e.key !== "Tab") return;
    const items = focusables(container);
    if (items.length === 0) {
      e.preventDefault();
      container.focus();
      return;
    }
    const first = items[0]!;
    const last = items[items.length - 1]!;
    const active = document.activeElement;
    const inside = active instanceof Node && container.contains(active);
    if (e.shiftKey && (active === first || !inside)) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && active === last) {
      e.preventDefault();
      first.focus();
    }
  };
  window.addEventListener("keydown", onKey);
  onCleanup(() => {
    window.removeEventListener("keydown", onKey);
    // Take the focus out of the closing dialog first: a focused select keeps its native
    // popup on screen otherwise, since removing an element sends it no blur.
    const active = document.activeElement;
    if (active instanceof HTMLElement && container?.contains(active)) active.blur();
    if (previous && previous.isConnected) previous.focus();
  });

  return (
    <div
      class="modal-backdrop"
      style={{ "z-index": String(props.zIndex) }}
      onClick={(e) => {
        if (e.target === e.currentTarget) props.onClose?.();
      }}
    >
      <div
        ref={container}
        class={`modal-dialog ${props.maxWidth ?? "max-w-2xl"}`}
        role="dialog"
        aria-modal="true"
        tabIndex={-1}
        aria-labelledby={props.ariaLabelledBy}
      >
        <Show when={props.onClose && !props.hideCloseButton}>
          <ModalCloseButton onClose={() => props.onClose?.()} />
        </Show>
        <div class="modal-content">{props.children}</div>
      </div>
    </div>
  );
}

/** The dialog frame: backdrop, focus trap, Escape and backdrop click to close. */
export function Modal(props: ModalProps) {
  return (
    <Fade ms={props.fadeMs ?? 90}>
      <Show when={props.isOpen}>
        <DialogBody {...props} zIndex={props.zIndex ?? 50} />
      </Show>
    </Fade>
  );
}
