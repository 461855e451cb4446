import { onCleanup, onMount } from "solid-js";
import { t } from "../i18n";
import { Icon } from "./Icon";
import { isInTopFocusLayer } from "./ModalStack";

/**
 * The "Close (ESC)" tooltip of a dialog's close button, drawn by the page. A native title
 * tooltip is the web view's own window: it stays on screen when the button disappears
 * under a pointer that has not moved, which is exactly what a click on close does.
 */
export function CloseEscTooltip() {
  return (
    <span class="tooltip close-tooltip" role="tooltip" aria-hidden="true">
      {t("common.closeEsc")}
    </span>
  );
}

/**
 * The dialog close button. While it exists, Escape anywhere in the window closes too
 * (unless the modal registry took the key first, or another dialog is on top), so `onClose`
 * must be safe to run twice.
 */
export function ModalCloseButton(props: { onClose: () => void; class?: string }) {
  let button!: HTMLButtonElement;
  onMount(() => {
    // Under another dialog, the press is that dialog's.
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && isInTopFocusLayer(button, e)) props.onClose();
    };
    window.addEventListener("keydown", onKey);
    onCleanup(() => window.removeEventListener("keydown", onKey));
  });
  return (
    <button
      ref={button}
      type="button"
      class={`modal-close-button ${props.class ?? ""}`}
      aria-label={t("common.closeEsc")}
      onClick={() => props.onClose()}
    >
      <Icon name="close" size={20} />
      <CloseEscTooltip />
    </button>
  );
}
