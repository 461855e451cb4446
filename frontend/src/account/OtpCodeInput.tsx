// Six single-digit fields for the code from the sign-in e-mail.
import { For, Show, createSignal } from "solid-js";
import { t } from "../i18n";
import type { CooldownState } from "./countdowns";

export interface OtpCodeInputProps {
  cooldownState?: CooldownState;
  error?: string;
  verifying?: boolean;
  onSubmit: (code: string) => void;
  onResend: () => void;
  ref?: (api: { focusFirst: () => void; reset: () => void }) => void;
}

const N = 6;

/** A text with "{time}" in it, the time in its own span. */
export function TimeSlot(props: { text: string; time: string }) {
  const parts = () => props.text.split("{time}");
  return (
    <>
      {parts()[0]}
      <span class="timer">{props.time}</span>
      {parts().slice(1).join("")}
    </>
  );
}

/** The arrow keys move between the fields. */
const ARROWS: Record<string, number> = { ArrowLeft: -1, ArrowRight: 1 };

export function OtpCodeInput(props: OtpCodeInputProps) {
  const [digits, setDigits] = createSignal<string[]>(Array(N).fill(""));
  const fields: HTMLInputElement[] = [];
  const focus = (i: number) => fields[Math.max(0, Math.min(N - 1, i))]?.focus();
  const setAt = (i: number, v: string) => setDigits((d) => d.map((x, j) => (j === i ? v : x)));
  const complete = () => digits().every((d) => d !== "");

  const api = {
    focusFirst: () => focus(0),
    reset: () => {
      setDigits(Array(N).fill(""));
      focus(0);
    },
  };
  props.ref?.(api);

  const onInput = (i: number, e: InputEvent) => {
    const el = e.currentTarget as HTMLInputElement;
    const only = el.value.replace(/\D/g, "");
    if (only === "") {
      setAt(i, "");
      el.value = "";
      return;
    }
    const last = only.at(-1)!;
    setAt(i, last);
    el.value = last;
    if (i < N - 1) focus(i + 1);
  };

  const onKeyDown = (i: number, e: KeyboardEvent) => {
    if (e.key === "Enter") {
      if (complete() && !props.verifying) props.onSubmit(digits().join(""));
      return;
    }
    if (e.key === "Backspace") {
      e.preventDefault();
      if (digits()[i] !== "") setAt(i, "");
      else if (i > 0) {
        setAt(i - 1, "");
        focus(i - 1);
      }
    } else if (ARROWS[e.key]) {
      e.preventDefault();
      focus(i + ARROWS[e.key]!);
    }
  };

  const onPaste = (e: ClipboardEvent) => {
    e.preventDefault();
    const pasted = (e.clipboardData?.getData("text") ?? "").replace(/\D/g, "").slice(0, N);
    if (!pasted) return;
    setDigits(Array.from({ length: N }, (_, j) => pasted[j] ?? ""));
    if (pasted.length === N) {
      focus(N - 1);
      props.onSubmit(pasted);
    } else {
      focus(pasted.length);
    }
  };

  return (
    <div class="otp">
      <p class="otp-label">{t("login.enterOtpCode")}</p>
      <div class="otp-fields">
        <For each={digits()}>
          {(d, i) => (
            <input
              ref={(el) => (fields[i()] = el)}
              type="text"
              inputmode="numeric"
              pattern="[0-9]"
              maxLength={2}
              autocomplete="one-time-code"
              aria-label={`${t("login.otpDigitLabel")} ${i() + 1}`}
              class="otp-digit"
              classList={{ error: Boolean(props.error), filled: d !== "" }}
              value={d}
              disabled={props.verifying}
              onFocus={(e) => e.currentTarget.select()}
              onInput={(e) => onInput(i(), e)}
              onKeyDown={(e) => onKeyDown(i(), e)}
              onPaste={onPaste}
            />
          )}
        </For>
      </div>
      <Show when={props.error}>
        <p class="otp-error" role="alert">
          {props.error}
        </p>
      </Show>
      <Show when={props.verifying}>
        <p class="otp-verifying">
          <span class="spinner-sm" aria-hidden="true" /> {t("login.verifyingCode")}
        </p>
      </Show>
      <Show
        when={props.cooldownState?.active && props.cooldownState.display}
        fallback={
          <button
            type="button"
            class="link-button"
            disabled={props.verifying}
            onClick={() => !props.cooldownState?.active && props.onResend()}
          >
            {t("login.resendCode")}
          </button>
        }
      >
        {(display) => (
          <p class="otp-cooldown">
            <TimeSlot text={t("login.sendMagicLinkCooldown")} time={display()} />
          </p>
        )}
      </Show>
    </div>
  );
}
