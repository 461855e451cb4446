// Left of the record button: the toasts of the routes that just ran and, below them, the
// chips of the last run, shown while the pointer is over the area (or once, as a peek).
import { For, Show, createEffect, createMemo, createSignal, on, onCleanup } from "solid-js";
import { Icon, type IconName } from "../../components/Icon";
import { useKeyedCopyFeedback } from "../../components/timed";
import { t } from "../../i18n";
import { openDirectoryRaw } from "../../services/systemCommands";
import { lastRun } from "../../recording/textPipeline";
import {
  folderOf,
  pointerLeft,
  setHovered,
  toasts,
  type OutputToast,
} from "../../recording/toasts";
import {
  buildChips,
  clearProjection,
  createHistoryPeek,
  projectChip,
  releaseChip,
  type Chip,
} from "./lastRunChips";

export const CHIP_COPIED_MS = 1300;
export const FOLDER_ERROR_MS = 2000;

const TOAST_ICON: Record<string, IconName> = {
  copy_to_clipboard: "clipboard",
  paste_at_cursor: "paste",
  save_as_file: "save",
  transformed: "premium",
};
const TOAST_LABEL: Record<string, () => string> = {
  copy_to_clipboard: () => t("toast.copied"),
  paste_at_cursor: () => t("toast.pasted"),
  save_as_file: () => t("toast.saved"),
  transformed: () => t("toast.transformed"),
};

function ToastChip(props: { toast: OutputToast }) {
  const [folderError, setFolderError] = createSignal(false);
  let errorTimer: ReturnType<typeof setTimeout> | undefined;
  onCleanup(() => clearTimeout(errorTimer));
  const isSave = () => props.toast.mode === "save_as_file";
  const openFolder = async () => {
    const path = props.toast.filePath;
    if (!isSave() || !path) return;
    try {
      await openDirectoryRaw(folderOf(path));
    } catch (err) {
      console.warn("Failed to open folder:", err);
      setFolderError(true);
      clearTimeout(errorTimer);
      errorTimer = setTimeout(() => setFolderError(false), FOLDER_ERROR_MS);
    }
  };
  return (
    <div class="toast-wrap">
      <div
        class="toast-chip"
        classList={{ clickable: isSave() && props.toast.filePath !== null }}
        role="status"
        aria-live="polite"
        data-mode={props.toast.mode}
        title={isSave() ? (props.toast.filePath ?? undefined) : undefined}
        onMouseEnter={() => setHovered(props.toast.id, true)}
        onMouseLeave={() => pointerLeft(props.toast.id)}
        onClick={() => void openFolder()}
      >
        <Icon
          name={
            isSave() && props.toast.hovered ? "folder" : (TOAST_ICON[props.toast.mode] ?? "check")
          }
          size={14}
        />
        <span>{TOAST_LABEL[props.toast.mode]?.() ?? props.toast.mode}</span>
      </div>
      <Show when={folderError()}>
        <div class="toast-error" role="alert">
          {t("errors.failedToOpenFolder")}
        </div>
      </Show>
    </div>
  );
}

export function OutputNotificationsArea(props: {
  onHistoryHoverChange?: (visible: boolean) => void;
}) {
  const chips = createMemo(() => buildChips(lastRun(), t));
  const [hovered, setAreaHovered] = createSignal(false);
  const noToast = () => toasts().length === 0;
  const peek = createHistoryPeek(() => noToast() && chips().length > 0);
  const visible = createMemo(
    () => (hovered() || peek.peeking()) && noToast() && chips().length > 0,
  );
  const copy = useKeyedCopyFeedback({ feedbackDuration: CHIP_COPIED_MS });

  createEffect(on(visible, (v) => props.onHistoryHoverChange?.(v), { defer: true }));
  onCleanup(() => {
    copy.cleanup();
    clearProjection();
  });

  const enterChip = (chip: Chip) => {
    if (chip.text !== null && chip.text !== "") projectChip({ label: chip.label, text: chip.text });
  };
  const activate = (chip: Chip) => {
    if (chip.clickable && chip.text !== null) void copy.copy(chip.key, chip.text);
  };

  return (
    <div
      class="output-notifications"
      role="region"
      aria-label="Output notifications area"
      aria-live="polite"
      onMouseEnter={() => {
        setAreaHovered(true);
        peek.pointerEntered();
      }}
      onMouseLeave={() => setAreaHovered(false)}
    >
      <For each={toasts()}>{(toast) => <ToastChip toast={toast} />}</For>
      <div
        class="last-run-chips"
        classList={{ shown: visible() }}
        data-testid="last-run-chips"
        aria-hidden={visible() ? undefined : "true"}
        inert={visible() ? undefined : true}
      >
        <For each={chips()}>
          {(chip) => {
            const copied = () => copy.copiedKey() === chip.key;
            return (
              <button
                type="button"
                class="run-chip"
                classList={{ clickable: chip.clickable, copied: copied() }}
                data-chip={chip.key}
                aria-label={chip.clickable ? `Copy ${chip.label}` : chip.label}
                aria-disabled={chip.clickable ? undefined : "true"}
                onMouseEnter={() => enterChip(chip)}
                onFocus={() => enterChip(chip)}
                onMouseLeave={releaseChip}
                onBlur={releaseChip}
                onClick={() => activate(chip)}
              >
                <Icon name={copied() ? "check" : (chip.icon as IconName)} size={13} />
                <span>{copied() ? t("common.copied") : chip.label}</span>
              </button>
            );
          }}
        </For>
      </div>
    </div>
  );
}
