import { onCleanup, onMount } from "solid-js";
import { t } from "../i18n";
import { Icon } from "./Icon";

/**
 * The dialog close button. While it exists, Escape anywhere in the window closes too
 * (unless the modal registry took the key first), so `onClose` must be safe to run twice.
 */
export function ModalCloseButton(props: { onClose: () => void; class?: string }) {
  onMount(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") props.onClose();
    };
    window.addEventListener("keydown", onKey);
    onCleanup(() => window.removeEventListener("keydown", onKey));
  });
  return (
    <button
      type="button"
      class={`modal-close-button ${props.class ?? ""}`}
      aria-label={t("common.closeEsc")}
      title={t("common.closeEsc")}
      onClick={() => props.onClose()}
    >
      <Icon name="close" size={20} />
    </button>
  );
}
