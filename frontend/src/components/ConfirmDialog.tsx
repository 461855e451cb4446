import { Show } from "solid-js";
import { Icon, type IconName } from "./Icon";
import { Modal } from "./Modal";

export interface ConfirmDialogProps {
  isOpen?: boolean;
  title?: string;
  message?: string;
  confirmText?: string;
  cancelText?: string;
  icon?: IconName;
  danger?: boolean;
  fadeMs?: number;
  zIndex?: number;
  onConfirm: () => void;
  onCancel: () => void;
}

/** A yes/no question. Escape and a click beside the dialog count as cancel. */
export function ConfirmDialog(props: ConfirmDialogProps) {
  return (
    <Modal
      isOpen={props.isOpen}
      onClose={props.onCancel}
      hideCloseButton
      fadeMs={props.fadeMs ?? 0}
      zIndex={props.zIndex}
      maxWidth="max-w-md"
    >
      <div class="confirm-dialog">
        <Show when={props.icon}>
          {(name) => (
            <Icon
              name={name()}
              size={32}
              strokeWidth={1.75}
              color={props.danger ? "#F87171" : "#a1a1aa"}
            />
          )}
        </Show>
        <h2 class="confirm-title">{props.title ?? "Are you sure?"}</h2>
        <Show when={(props.message ?? "") !== ""}>
          <p class="confirm-message">{props.message}</p>
        </Show>
        <div class="confirm-actions">
          <button type="button" class="btn btn-secondary" onClick={() => props.onCancel()}>
            {props.cancelText ?? "Cancel"}
          </button>
          <button
            type="button"
            class={`btn ${props.danger ? "btn-danger" : "btn-primary"}`}
            onClick={() => props.onConfirm()}
          >
            {props.confirmText ?? "Confirm"}
          </button>
        </div>
      </div>
    </Modal>
  );
}
