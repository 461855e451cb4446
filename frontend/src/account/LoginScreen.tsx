// Sign-in: the identity provider in the browser, or an e-mail link / 6-digit code.
import { Match, Show, Switch, createEffect, createSignal, on, onCleanup } from "solid-js";
import { Icon } from "../components/Icon";
import { ModalCloseButton } from "../components/ModalCloseButton";
import {
  ModalPriority,
  Z_INDEX,
  focusables,
  modalStack,
  trapFocus,
} from "../components/ModalStack";
import { label, showLabel, t, type Label } from "../i18n";
import { isServerOfflineConfirmed, isServerOnline } from "../online/serverStatus";
import { LINKS } from "../services/endpoints";
import { safeInvoke } from "../services/ipc";
import { openExternalUrl } from "../services/openExternalUrl";
import { AuthService } from "./authService";
import { authStore } from "./authStore";
import {
  createLinkCountdown,
  createSendCooldown,
  isRateLimitText,
  sanitizeEmailInput,
} from "./countdowns";
import { OtpCodeInput, TimeSlot } from "./OtpCodeInput";
import { ProviderSignInButton } from "./ProviderSignInButton";

export type LoginView = "idle" | "input" | "error" | "sending" | "sent";

export interface LoginScreenProps {
  visible: boolean;
  onClose: () => void;
  mode?: "login" | "link";
  /** Tests and the account section may pass their own service. */
  service?: () => ReturnType<typeof AuthService.getInstance>;
  /** Whether the maker's service is reachable; the server-status store by default. */
  serverOnline?: () => boolean;
  serverOfflineConfirmed?: () => boolean;
}

// One cool-down for every login screen of the page (the account section has its own screen).
const cooldown = createSendCooldown();

export function LoginScreen(props: LoginScreenProps) {
  const mode = () => props.mode ?? "login";
  const service = () => (props.service ?? AuthService.getInstance)();
  const online = () => (props.serverOnline ?? isServerOnline)();
  const offlineConfirmed = () => (props.serverOfflineConfirmed ?? isServerOfflineConfirmed)();

  const [view, setView] = createSignal<LoginView>("idle");
  const [email, setEmail] = createSignal("");
  // Errors are kept as labels, so the language selector reaches them while they show.
  const [emailError, setEmailError] = createSignal<Label>("");
  const [codeError, setCodeError] = createSignal<Label>("");
  const [verifying, setVerifying] = createSignal(false);
  const [layer, setLayer] = createSignal<string | null>(null);
  let emailField: HTMLInputElement | undefined;
  let otp: { focusFirst: () => void; reset: () => void } | undefined;

  const countdown = createLinkCountdown(() => {
    setView("input");
    setEmailError(label("login.linkExpired"));
    queueMicrotask(() => emailField?.focus({ preventScroll: true }));
  });
  onCleanup(() => countdown.cleanup());

  const zIndex = () => {
    const id = layer();
    return (id && modalStack.getZIndex(id)) || Z_INDEX.HIGH;
  };

  createEffect(
    on(
      () => props.visible,
      (visible) => {
        if (visible) {
          if (mode() === "login") void safeInvoke("track_login_intent");
          setLayer(
            modalStack.push({ onClose: () => props.onClose(), priority: ModalPriority.BACKGROUND }),
          );
        } else {
          const id = layer();
          if (id) modalStack.pop(id);
          setLayer(null);
          setView("idle");
          setEmail("");
          setEmailError("");
          setCodeError("");
          setVerifying(false);
        }
      },
    ),
  );
  createEffect(() => {
    if (!props.visible) return;
    const off = cooldown.subscribe();
    onCleanup(off);
  });
  onCleanup(() => {
    const id = layer();
    if (id) modalStack.pop(id);
  });

  createEffect(
    on(view, (v, prev) => {
      if (v === "sent" && prev !== "sent") {
        countdown.start();
        queueMicrotask(() => otp?.focusFirst());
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
      service().stopPolling();
      setView("idle");
      setEmail("");
    }
    clearErrors();
    authStore.clearError();
    try {
      if (mode() === "link") await service().linkAccount("google");
      else await service().initiateLogin();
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
    const result = await service().sendMagicLink(address);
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
    const result = await service().verifyOtpCode(email().trim(), code);
    setVerifying(false);
    if (!result.success) {
      setCodeError(result.error || label("login.otpVerifyFailed"));
      otp?.reset();
    }
  };

  const providerDisabled = () => !online() || authStore.isAuthLoading() || view() === "sending";

  return (
    <Show when={props.visible}>
      <div
        ref={(el) =>
          // The screen starts on the way to sign in that can be taken: the provider
          // button, else the e-mail one; offline, on the close button, the first control.
          onCleanup(
            trapFocus(el, {
              initial: () =>
                [".provider-button", ".login-email-button"]
                  .map((c) => el.querySelector<HTMLButtonElement>(c))
                  .find((b) => b !== null && !b.disabled) ?? focusables(el)[0],
            }),
          )
        }
        class="login-overlay"
        role="dialog"
        aria-modal="true"
        aria-labelledby="login-title"
        style={{ "z-index": String(zIndex()) }}
        data-testid="login-screen"
        onClick={(e) => e.target === e.currentTarget && props.onClose()}
      >
        <div class="login-card">
          <ModalCloseButton onClose={() => props.onClose()} />
          <h2 id="login-title" class="login-title">
            {mode() === "link" ? t("login.linkAccount") : t("login.welcome")}
          </h2>
          <p class="login-subtitle">
            {mode() === "link" ? t("login.connectOtherAccounts") : t("login.signInToUnlock")}
          </p>

          <Show when={mode() === "link" || view() === "idle"}>
            <ProviderSignInButton
              provider="google"
              mode={mode()}
              disabled={providerDisabled()}
              offline={offlineConfirmed()}
              onclick={() => void onProvider()}
            />
          </Show>

          <Show when={mode() === "login"}>
            <Switch>
              <Match when={view() === "idle"}>
                <div class="login-divider">
                  <span>{t("common.or")}</span>
                </div>
                <button
                  type="button"
                  class="login-email-button"
                  disabled={!online() || authStore.isAuthLoading()}
                  onClick={() => {
                    setView("input");
                    clearErrors();
                    queueMicrotask(() => emailField?.focus());
                  }}
                >
                  <Icon name="mail" size={18} /> {t("login.continueWithEmail")}
                </button>
              </Match>
              <Match when={view() === "input" || view() === "error"}>
                <form
                  class="login-email-form"
                  onSubmit={(e) => {
                    e.preventDefault();
                    void send();
                  }}
                >
                  <input
                    ref={emailField}
                    type="email"
                    class="login-email-input"
                    classList={{ error: emailError() !== "" }}
                    maxLength={254}
                    autocomplete="email"
                    autocapitalize="off"
                    spellcheck={false}
                    placeholder={t("login.enterYourEmail")}
                    aria-label={t("login.enterYourEmail")}
                    disabled={!online()}
                    value={email()}
                    onInput={(e) => {
                      const clean = sanitizeEmailInput(e.currentTarget.value);
                      if (clean !== e.currentTarget.value) e.currentTarget.value = clean;
                      setEmail(clean);
                    }}
                    onKeyDown={(e) => {
                      if (e.key === "Escape") {
                        setView("idle");
                        setEmail("");
                      }
                    }}
                  />
                  <Show when={emailError()}>
                    <p class="login-field-error" role="alert">
                      {showLabel(emailError())}
                    </p>
                  </Show>
                  <button
                    type="submit"
                    class="login-send-button"
                    disabled={!online() || email().trim() === "" || cooldown.store().active}
                  >
                    <Show
                      when={cooldown.store().active && cooldown.store().display}
                      fallback={t("login.sendMagicLink")}
                    >
                      {(d) => <TimeSlot text={t("login.sendMagicLinkCooldown")} time={d()} />}
                    </Show>
                  </button>
                  <button
                    type="button"
                    class="link-button"
                    onClick={() => {
                      setView("idle");
                      setEmail("");
                      setEmailError("");
                    }}
                  >
                    {t("login.backToOptions")}
                  </button>
                </form>
              </Match>
              <Match when={view() === "sending"}>
                <p class="login-sending" role="status">
                  <span class="spinner-sm" aria-hidden="true" /> {t("login.sendingMagicLink")}
                </p>
              </Match>
              <Match when={view() === "sent"}>
                <div class="login-sent">
                  <div class="login-sent-icon">
                    <Icon name="mail" size={28} color="#22d3ee" />
                    <Show when={countdown.countdown()}>
                      {(c) => <span class="login-countdown-badge">{c()}</span>}
                    </Show>
                  </div>
                  <h3 class="login-sent-title">{t("login.checkYourEmail")}</h3>
                  <p class="login-sent-address">{email()}</p>
                  <OtpCodeInput
                    ref={(api) => (otp = api)}
                    cooldownState={cooldown.store()}
                    error={showLabel(codeError())}
                    verifying={verifying()}
                    onSubmit={(code) => void submitCode(code)}
                    onResend={() => void send()}
                  />
                  <button
                    type="button"
                    class="link-button"
                    onClick={() => {
                      setView("input");
                      setCodeError("");
                    }}
                  >
                    {t("login.goBack")}
                  </button>
                </div>
              </Match>
            </Switch>
          </Show>

          <Show when={authStore.authError()}>
            {(err) => (
              <p
                class="login-alert"
                classList={{ warning: err() === "Session expired" }}
                role="alert"
              >
                <Icon name="info" size={16} /> {err()}
              </p>
            )}
          </Show>

          <Show when={mode() === "login"}>
            <footer class="login-footer">
              <p class="login-local">
                <Icon name="lock" size={14} /> <strong>{t("login.transcriptionsStayLocal")}</strong>
              </p>
              <p class="login-legal">
                {t("login.byContinuing")}
                <br />
                <a
                  href={LINKS.terms}
                  rel="noreferrer noopener"
                  onClick={(e) => (e.preventDefault(), void openExternalUrl(LINKS.terms))}
                >
                  {t("login.termsOfService")}
                </a>{" "}
                {t("common.and")}{" "}
                <a
                  href={LINKS.privacy}
                  rel="noreferrer noopener"
                  onClick={(e) => (e.preventDefault(), void openExternalUrl(LINKS.privacy))}
                >
                  {t("login.privacyPolicy")}
                </a>
              </p>
            </footer>
          </Show>
        </div>
      </div>
    </Show>
  );
}
