import { Show, onCleanup, onMount, type JSX } from "solid-js";
import { Fade } from "./Fade";
import { ModalCloseButton } from "./ModalCloseButton";
import { isTopFocusLayer, trapFocus } from "./ModalStack";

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
  /** The control that takes the focus on opening, when it is not the first one. */
  initialFocus?: () => HTMLElement | null | undefined;
  children?: JSX.Element;
}

function DialogBody(props: ModalProps & { zIndex: number }) {
  let container!: HTMLDivElement;
  let release: (() => void) | undefined;

  // Escape belongs to the top dialog only: one press closes one dialog.
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== "Escape" || !props.onClose || !isTopFocusLayer(container, e)) return;
    e.stopPropagation();
    props.onClose();
  };
  onMount(() => {
    release = trapFocus(container, {
      initial: props.initialFocus ?? (props.focusFirst === false ? "container" : "first"),
    });
    window.addEventListener("keydown", onKey);
  });
  onCleanup(() => {
    window.removeEventListener("keydown", onKey);
    release?.();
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

/** The dialog frame: backdrop, focus kept inside while it is the top layer, Escape and backdrop click to close. */
export function Modal(props: ModalProps) {
  return (
    <Fade ms={props.fadeMs ?? 90}>
      <Show when={props.isOpen}>
        <DialogBody {...props} zIndex={props.zIndex ?? 50} />
      </Show>
    </Fade>
  );
}
