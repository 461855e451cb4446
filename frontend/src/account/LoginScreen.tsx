// Sign-in: the identity provider in the browser, or an e-mail link / 6-digit code. The
// screen's state is loginStore.ts.
import { Match, Show, Switch, onCleanup } from "solid-js";
import { Icon } from "../components/Icon";
import { ModalCloseButton } from "../components/ModalCloseButton";
import { focusables, trapFocus } from "../components/ModalStack";
import { showLabel, t } from "../i18n";
import { isServerOfflineConfirmed, isServerOnline } from "../online/serverStatus";
import { LINKS } from "../services/endpoints";
import { openExternalUrl } from "../services/openExternalUrl";
import { AuthService } from "./authService";
import { authStore } from "./authStore";
import { sanitizeEmailInput } from "./countdowns";
import { createLogin, type Login } from "./loginStore";
import { OtpCodeInput, TimeSlot } from "./OtpCodeInput";
import { ProviderSignInButton } from "./ProviderSignInButton";

export type { LoginView } from "./loginStore";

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

export function LoginScreen(props: LoginScreenProps) {
  const mode = () => props.mode ?? "login";
  const online = () => (props.serverOnline ?? isServerOnline)();
  const offlineConfirmed = () => (props.serverOfflineConfirmed ?? isServerOfflineConfirmed)();
  const l = createLogin({
    visible: () => props.visible,
    onClose: () => props.onClose(),
    mode,
    service: () => (props.service ?? AuthService.getInstance)(),
  });
  const providerDisabled = () => !online() || authStore.isAuthLoading() || l.view() === "sending";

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
        style={{ "z-index": String(l.zIndex()) }}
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

          <Show when={mode() === "link" || l.view() === "idle"}>
            <ProviderSignInButton
              provider="google"
              mode={mode()}
              disabled={providerDisabled()}
              offline={offlineConfirmed()}
              onclick={() => void l.onProvider()}
            />
          </Show>

          <Show when={mode() === "login"}>
            <Switch>
              <Match when={l.view() === "idle"}>
                <div class="login-divider">
                  <span>{t("common.or")}</span>
                </div>
                <button
                  type="button"
                  class="login-email-button"
                  disabled={!online() || authStore.isAuthLoading()}
                  onClick={() => {
                    l.setView("input");
                    l.clearErrors();
                    queueMicrotask(() => l.fields.email?.focus());
                  }}
                >
                  <Icon name="mail" size={18} /> {t("login.continueWithEmail")}
                </button>
              </Match>
              <Match when={l.view() === "input" || l.view() === "error"}>
                <EmailForm l={l} online={online()} />
              </Match>
              <Match when={l.view() === "sending"}>
                <p class="login-sending" role="status">
                  <span class="spinner-sm" aria-hidden="true" /> {t("login.sendingMagicLink")}
                </p>
              </Match>
              <Match when={l.view() === "sent"}>
                <SentPanel l={l} />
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
            <LoginFooter />
          </Show>
        </div>
      </div>
    </Show>
  );
}

function EmailForm(props: { l: Login; online: boolean }) {
  const l = props.l;
  const online = () => props.online;
  return (
    <form
      class="login-email-form"
      onSubmit={(e) => {
        e.preventDefault();
        void l.send();
      }}
    >
      <input
        ref={(el) => (l.fields.email = el)}
        type="email"
        class="login-email-input"
        classList={{ error: l.emailError() !== "" }}
        maxLength={254}
        autocomplete="email"
        autocapitalize="off"
        spellcheck={false}
        placeholder={t("login.enterYourEmail")}
        aria-label={t("login.enterYourEmail")}
        disabled={!online()}
        value={l.email()}
        onInput={(e) => {
          const clean = sanitizeEmailInput(e.currentTarget.value);
          if (clean !== e.currentTarget.value) e.currentTarget.value = clean;
          l.setEmail(clean);
        }}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            l.setView("idle");
            l.setEmail("");
          }
        }}
      />
      <Show when={l.emailError()}>
        <p class="login-field-error" role="alert">
          {showLabel(l.emailError())}
        </p>
      </Show>
      <button
        type="submit"
        class="login-send-button"
        disabled={!online() || l.email().trim() === "" || l.cooldown.store().active}
      >
        <Show
          when={l.cooldown.store().active && l.cooldown.store().display}
          fallback={t("login.sendMagicLink")}
        >
          {(d) => <TimeSlot text={t("login.sendMagicLinkCooldown")} time={d()} />}
        </Show>
      </button>
      <button
        type="button"
        class="link-button"
        onClick={() => {
          l.setView("idle");
          l.setEmail("");
          l.setEmailError("");
        }}
      >
        {t("login.backToOptions")}
      </button>
    </form>
  );
}

function SentPanel(props: { l: Login }) {
  const l = props.l;
  return (
    <div class="login-sent">
      <div class="login-sent-icon">
        <Icon name="mail" size={28} color="#22d3ee" />
        <Show when={l.countdown.countdown()}>
          {(c) => <span class="login-countdown-badge">{c()}</span>}
        </Show>
      </div>
      <h3 class="login-sent-title">{t("login.checkYourEmail")}</h3>
      <p class="login-sent-address">{l.email()}</p>
      <OtpCodeInput
        ref={(api) => (l.fields.otp = api)}
        cooldownState={l.cooldown.store()}
        error={showLabel(l.codeError())}
        verifying={l.verifying()}
        onSubmit={(code) => void l.submitCode(code)}
        onResend={() => void l.send()}
      />
      <button
        type="button"
        class="link-button"
        onClick={() => {
          l.setView("input");
          l.setCodeError("");
        }}
      >
        {t("login.goBack")}
      </button>
    </div>
  );
}

function LoginFooter() {
  return (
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
  );
}
