// Covers the window while the browser sign-in runs; a welcome once it succeeded.
import { Show, createEffect, createSignal, onCleanup } from "solid-js";
import { Z_INDEX } from "../components/ModalStack";
import { LINK_DISPLAY_FROM, LINK_SECONDS, formatMinSec } from "./countdowns";

export interface SignInStatusOverlayProps {
  visible: boolean;
  success: boolean;
  fadingOut?: boolean;
  userName?: string | null;
  onTimeout: () => void;
}

export function SignInStatusOverlay(props: SignInStatusOverlayProps) {
  const [remaining, setRemaining] = createSignal(LINK_SECONDS);
  const [waitingLong, setWaitingLong] = createSignal(false);
  let tick: ReturnType<typeof setInterval> | null = null;
  let textTimer: ReturnType<typeof setTimeout> | null = null;
  const end = () => {
    if (tick !== null) clearInterval(tick);
    if (textTimer !== null) clearTimeout(textTimer);
    tick = null;
    textTimer = null;
    setRemaining(LINK_SECONDS);
    setWaitingLong(false);
  };
  createEffect(() => {
    const running = props.visible && !props.success;
    if (!running) {
      end();
      return;
    }
    if (tick !== null) return;
    const started = Date.now();
    textTimer = setTimeout(() => setWaitingLong(true), 3000);
    tick = setInterval(() => {
      const r = Math.max(0, LINK_SECONDS - Math.floor((Date.now() - started) / 1000));
      setRemaining(r);
      if (r === 0) {
        end();
        props.onTimeout();
      }
    }, 1000);
  });
  onCleanup(end);

  const message = () => {
    if (props.success && props.userName) return `Welcome, ${props.userName}`;
    return waitingLong() ? "Awaiting user login..." : "Authenticating with Google...";
  };
  return (
    <Show when={props.visible}>
      <div
        class="signin-overlay"
        classList={{ success: props.success, "fading-out": Boolean(props.fadingOut) }}
        role="status"
        aria-live="polite"
        style={{ "z-index": String(Z_INDEX.BLOCKING) }}
        data-testid="signin-overlay"
      >
        <div class="two-ring-spinner" aria-hidden="true">
          <span class="ring outer" />
          <span class="ring inner" />
        </div>
        <p class="signin-overlay-message">{message()}</p>
        <Show when={!props.success && remaining() <= LINK_DISPLAY_FROM}>
          <p class="signin-overlay-countdown">(ESC) Cancels in {formatMinSec(remaining())}</p>
        </Show>
      </div>
    </Show>
  );
}
