// The account control in the top-right corner: avatar or user icon, and its menu.
import { Show, createSignal, onCleanup, onMount } from "solid-js";
import { ConfirmDialog } from "../components/ConfirmDialog";
import { Icon } from "../components/Icon";
import { createFadeOnIdle } from "../components/timed";
import { MAKER_X_PROFILE } from "../config";
import { t } from "../i18n";
import { LINKS } from "../services/endpoints";
import { openExternalUrl } from "../services/openExternalUrl";
import { AuthService } from "./authService";
import { authStore } from "./authStore";
import { createAvatarReveal, createMenu } from "./accountMenuState";
import { initialsOf } from "./countdowns";

export interface AccountMenuProps {
  onLoginClick?: () => void;
  onSettingsClick?: () => void;
  service?: () => ReturnType<typeof AuthService.getInstance>;
}

const prefersReducedMotion = () =>
  typeof window !== "undefined" &&
  typeof window.matchMedia === "function" &&
  window.matchMedia("(prefers-reduced-motion: reduce)").matches;

export function AccountMenu(props: AccountMenuProps) {
  const service = () => (props.service ?? AuthService.getInstance)();
  const [confirming, setConfirming] = createSignal(false);
  const [signingOut, setSigningOut] = createSignal(false);
  const fade = createFadeOnIdle({ delay: 5000 });
  let root: HTMLDivElement | undefined;
  const avatar = createAvatarReveal(signedIn);
  const m = createMenu();

  onMount(() => {
    fade.startFade();
    const outside = (e: MouseEvent) => {
      if (m.open() && root && !root.contains(e.target as Node)) m.close();
    };
    document.addEventListener("mousedown", outside, true);
    onCleanup(() => document.removeEventListener("mousedown", outside, true));
  });
  onCleanup(() => {
    m.close();
    fade.cleanup();
  });

  const signOut = async () => {
    setConfirming(false);
    setSigningOut(true);
    await new Promise((r) => setTimeout(r, 300));
    try {
      await service().logout();
    } finally {
      setSigningOut(false);
    }
  };

  const dimmed = () => fade.fading() && !fade.hovered() && !m.open();

  return (
    <div
      ref={root}
      class="account-menu"
      classList={{ dimmed: dimmed() }}
      onMouseEnter={() => fade.handleEnter()}
      onMouseLeave={() => fade.handleLeave()}
      data-testid="account-menu"
    >
      <Show
        when={!authStore.isAuthLoading()}
        fallback={
          <div class="account-loading" role="status">
            <span class="spinner-sm" aria-hidden="true" /> {t("auth.loadingAccount")}
          </div>
        }
      >
        <AvatarTrigger m={m} avatar={avatar} signingOut={signingOut()} />
      </Show>

      <Show when={m.open()}>
        <AccountDropdown
          m={m}
          signedIn={signedIn()}
          onLoginClick={props.onLoginClick}
          onSettingsClick={props.onSettingsClick}
          onSignOut={() => setConfirming(true)}
        />
      </Show>

      <ConfirmDialog
        isOpen={confirming()}
        danger
        icon="logout"
        title={t("auth.signOutConfirmTitle")}
        message={t("auth.signOutConfirmMessage")}
        confirmText={t("auth.signOutConfirmButton")}
        cancelText={t("common.cancel")}
        onConfirm={() => void signOut()}
        onCancel={() => setConfirming(false)}
      />
    </div>
  );
}

const user = () => authStore.currentUser();
const signedIn = () => authStore.isAuthenticated() && user() !== null;

function displayName(): string {
  const u = user();
  if (!u) return "User";
  if (u.nickname && u.nickname !== u.email) return u.nickname;
  return u.email.split("@")[0] || "User";
}

type Avatar = ReturnType<typeof createAvatarReveal>;
type Menu = ReturnType<typeof createMenu>;

/** The avatar (or the user icon) that opens the menu. */
function AvatarTrigger(props: { m: Menu; avatar: Avatar; signingOut: boolean }) {
  const m = props.m;
  const avatar = props.avatar;
  return (
    <button
      ref={(el) => (m.refs.trigger = el)}
      type="button"
      class="account-trigger"
      classList={{
        "signing-out": props.signingOut,
        glow: avatar.glow(),
        "reduced-motion": prefersReducedMotion(),
      }}
      aria-label={t("accountMenu.accountMenu")}
      aria-haspopup="menu"
      aria-expanded={m.open()}
      aria-controls={m.open() ? "account-menu-items" : undefined}
      onClick={m.toggle}
      onKeyDown={m.onTriggerKey}
    >
      <Show when={signedIn()} fallback={<Icon name="user" size={20} />}>
        <Show
          when={avatar.revealed()}
          fallback={
            <span class="avatar-placeholder" classList={{ out: avatar.placeholderOut() }}>
              <Icon name="user" size={20} />
            </span>
          }
        >
          <Show
            when={user()?.picture && !avatar.avatarFailed()}
            fallback={
              <span class="avatar-initials" aria-hidden="true">
                {initialsOf(user()?.nickname, user()?.email)}
              </span>
            }
          >
            <img
              class="avatar-image"
              src={user()!.picture}
              alt={user()?.nickname || "User"}
              referrerpolicy="no-referrer"
              width="40"
              height="40"
              onError={() => {
                console.warn("Avatar image failed to load, falling back to placeholder");
                avatar.setAvatarFailed(true);
              }}
            />
          </Show>
        </Show>
        <Show when={avatar.glow()}>
          <span class="avatar-glow" aria-hidden="true" />
        </Show>
      </Show>
    </button>
  );
}

function AccountDropdown(props: {
  m: Menu;
  signedIn: boolean;
  onLoginClick?: () => void;
  onSettingsClick?: () => void;
  onSignOut: () => void;
}) {
  const m = props.m;
  return (
    <div class="account-dropdown" style={{ "z-index": "9100" }}>
      <Show when={props.signedIn}>
        <div class="menu-header">
          <Icon name="user" size={16} />
          <div>
            <div class="menu-name">{displayName()}</div>
            <div class="menu-email">{user()?.email}</div>
          </div>
        </div>
      </Show>
      <div
        ref={(el) => (m.refs.menu = el)}
        id="account-menu-items"
        role="menu"
        aria-label={t("accountMenu.accountMenu")}
        onKeyDown={m.onMenuKey}
      >
        <Show
          when={props.signedIn}
          fallback={
            <>
              <button
                type="button"
                role="menuitem"
                tabIndex={-1}
                class="menu-item"
                onClick={m.act(props.onLoginClick)}
              >
                <Icon name="login" size={16} /> {t("auth.loginRegister")}
              </button>
              <button
                type="button"
                role="menuitem"
                tabIndex={-1}
                class="menu-item"
                data-testid="open-settings"
                onClick={m.act(props.onSettingsClick)}
              >
                <Icon name="sliders" size={16} /> {t("accountMenu.settings")}
              </button>
            </>
          }
        >
          <button
            type="button"
            role="menuitem"
            tabIndex={-1}
            class="menu-item"
            data-testid="open-settings"
            onClick={m.act(props.onSettingsClick)}
          >
            <Icon name="settings" size={16} /> {t("accountMenu.settings")}
          </button>
          <button
            type="button"
            role="menuitem"
            tabIndex={-1}
            class="menu-item danger"
            onClick={m.act(props.onSignOut)}
          >
            <Icon name="logout" size={16} /> {t("auth.signOut")}
          </button>
        </Show>
        <div class="menu-social">
          <button
            type="button"
            role="menuitem"
            tabIndex={-1}
            class="icon-button"
            aria-label={t("social.joinDiscord")}
            title={t("social.joinDiscord")}
            onClick={m.act(() => void openExternalUrl(LINKS.discord))}
          >
            <Icon name="brand-discord" size={16} color="currentColor" />
          </button>
          <button
            type="button"
            role="menuitem"
            tabIndex={-1}
            class="icon-button"
            aria-label={t("social.followOnX")}
            title={t("social.followOnX")}
            onClick={m.act(() => void openExternalUrl(MAKER_X_PROFILE))}
          >
            <Icon name="brand-x" size={16} color="currentColor" />
          </button>
        </div>
      </div>
    </div>
  );
}
