// The Account section of the settings: e-mail and the linked sign-in methods.
import { Show, createSignal, type JSX } from "solid-js";
import { Icon } from "../components/Icon";
import { t } from "../i18n";
import { authStore } from "./authStore";
import { isGoogleLinked } from "./countdowns";
import { LoginScreen } from "./LoginScreen";

/** `frame` is the settings modal's section frame (title, icon, id); plain markup without it. */
export function AccountSection(props: {
  frame?: (p: { title: string; icon: string; children: JSX.Element }) => JSX.Element;
}) {
  const [linking, setLinking] = createSignal(false);
  const user = () => authStore.currentUser();
  const body = () => (
    <div class="account-section" data-testid="account-section">
      <div class="setting-row">
        <span class="account-email">{user()?.email}</span>
      </div>
      <div class="setting-row column">
        <div class="setting-label">{t("account.accountLinks")}</div>
        <div class="setting-hint">{t("account.accountLinksHint")}</div>
        <div class="account-link-row" data-provider="google">
          <Show
            when={isGoogleLinked(user())}
            fallback={<span class="link-mark empty" aria-hidden="true" />}
          >
            <Icon name="check" size={14} color="#84cc16" />
          </Show>
          <Icon name="brand-google" size={14} />
          <span>{t("account.google")}</span>
          <Show
            when={isGoogleLinked(user())}
            fallback={
              <button
                type="button"
                class="btn btn-secondary btn-sm"
                onClick={() => setLinking(true)}
              >
                {t("account.linkWithGoogle")}
              </button>
            }
          >
            <span class="linked-tag">{t("account.linked")}</span>
          </Show>
        </div>
        <div class="account-link-row" data-provider="email">
          <Icon name="check" size={14} color="#84cc16" />
          <Icon name="mail" size={14} />
          <span>{t("account.email")}</span>
          <span class="account-link-email">{user()?.email}</span>
        </div>
        <Show when={["google", "apple", "facebook"].includes(user()?.provider ?? "")}>
          <div class="setting-hint">{t("account.syncedViaSocialLink")}</div>
        </Show>
      </div>
      <LoginScreen visible={linking()} mode="link" onClose={() => setLinking(false)} />
    </div>
  );
  return (
    <Show when={authStore.isAuthenticated() && user()}>
      {props.frame
        ? props.frame({ title: t("settings.account"), icon: "account", children: body() })
        : body()}
    </Show>
  );
}
