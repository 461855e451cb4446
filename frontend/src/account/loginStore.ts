// The sign-in screen's state: the e-mail flow's steps (address, sending, link sent with its
// code), its errors as labels, the link's countdown, the shared send cool-down, and the
// screen's layer in the modal stack.
import { createEffect, createSignal, on, onCleanup } from "solid-js";
import { ModalPriority, Z_INDEX, modalStack } from "../components/ModalStack";
import { label, type Label } from "../i18n";
import { trackLoginIntent } from "./authApi";
import type { AuthService } from "./authService";
import { authStore } from "./authStore";
import { createLinkCountdown, createSendCooldown, isRateLimitText } from "./countdowns";

export type LoginView = "idle" | "input" | "error" | "sending" | "sent";

// One cool-down for every login screen of the page (the account section has its own screen).
const cooldown = createSendCooldown();

export interface LoginOptions {
  visible: () => boolean;
  onClose: () => void;
  mode: () => "login" | "link";
  service: () => AuthService;
}

/** The screen's layer while it shows; leaving empties the e-mail flow. */
function watchVisible(o: LoginOptions, leave: () => void) {
  const [layer, setLayer] = createSignal<string | null>(null);
  createEffect(
    on(o.visible, (visible) => {
      if (visible) {
        if (o.mode() === "login") void trackLoginIntent();
        setLayer(
          modalStack.push({ onClose: () => o.onClose(), priority: ModalPriority.BACKGROUND }),
        );
      } else {
        const id = layer();
        if (id) modalStack.pop(id);
        setLayer(null);
        leave();
      }
    }),
  );
  createEffect(() => {
    if (!o.visible()) return;
    const off = cooldown.subscribe();
    onCleanup(off);
  });
  onCleanup(() => {
    const id = layer();
    if (id) modalStack.pop(id);
  });
  return () => {
    const id = layer();
    return (id && modalStack.getZIndex(id)) || Z_INDEX.HIGH;
  };
}

export function createLogin(o: LoginOptions) {
  const [view, setView] = createSignal<LoginView>("idle");
  const [email, setEmail] = createSignal("");
  // Errors are kept as labels, so the language selector reaches them while they show.
  const [emailError, setEmailError] = createSignal<Label>("");
  const [codeError, setCodeError] = createSignal<Label>("");
  const [verifying, setVerifying] = createSignal(false);
  const fields: {
    email?: HTMLInputElement;
    otp?: { focusFirst: () => void; reset: () => void };
  } = {};

  const countdown = createLinkCountdown(() => {
    setView("input");
    setEmailError(label("login.linkExpired"));
    queueMicrotask(() => fields.email?.focus({ preventScroll: true }));
  });
  onCleanup(() => countdown.cleanup());

  const zIndex = watchVisible(o, () => {
    setView("idle");
    setEmail("");
    setEmailError("");
    setCodeError("");
    setVerifying(false);
  });

  createEffect(
    on(view, (v, prev) => {
      if (v === "sent" && prev !== "sent") {
        countdown.start();
        queueMicrotask(() => fields.otp?.focusFirst());
      } else if (v !== "sent" && prev === "sent") {
        countdown.stop();
      }
    }),
  );

  const clearErrors = () => {
    setEmailError("");
    setCodeError("");
  };

  const onProvider = async () => {
    if (view() === "sending" || view() === "sent") {
      o.service().stopPolling();
      setView("idle");
      setEmail("");
    }
    clearErrors();
    authStore.clearError();
    try {
      if (o.mode() === "link") await o.service().linkAccount("google");
      else await o.service().initiateLogin();
    } catch (err) {
      console.error("[Login] Provider sign-in failed:", err);
    }
  };

  const send = async () => {
    clearErrors();
    const address = email().trim();
    if (!address) return setEmailError(label("login.pleaseEnterEmail"));
    if (!address.includes("@") || !address.includes("."))
      return setEmailError(label("login.pleaseEnterValidEmail"));
    if (cooldown.store().active) return;
    setView("sending");
    const result = await o.service().sendMagicLink(address);
    if (result.success) {
      cooldown.start();
      setView("sent");
      return;
    }
    if (isRateLimitText(result.error)) cooldown.startFromRateLimit();
    setView("error");
    setEmailError(result.error || label("errors.failedToSendMagicLink"));
  };

  const submitCode = async (code: string) => {
    setCodeError("");
    setVerifying(true);
    const result = await o.service().verifyOtpCode(email().trim(), code);
    setVerifying(false);
    if (!result.success) {
      setCodeError(result.error || label("login.otpVerifyFailed"));
      fields.otp?.reset();
    }
  };

  return {
    ...{ view, setView, email, setEmail, emailError, setEmailError, codeError, setCodeError },
    verifying,
    fields,
    countdown,
    cooldown,
    zIndex,
    clearErrors,
    onProvider,
    send,
    submitCode,
  };
}

export type Login = ReturnType<typeof createLogin>;
