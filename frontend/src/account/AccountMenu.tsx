// The account control in the top-right corner: avatar or user icon, and its menu.
import { Show, createEffect, createSignal, on, onCleanup, onMount } from "solid-js";
import { ConfirmDialog } from "../components/ConfirmDialog";
import { Icon } from "../components/Icon";
import { ModalPriority, modalStack } from "../components/ModalStack";
import { createMenuButton } from "../components/menuButton";
import { createFadeOnIdle } from "../components/timed";
import { MAKER_X_PROFILE } from "../config";
import { t } from "../i18n";
import { LINKS } from "../services/endpoints";
import { openExternalUrl } from "../services/openExternalUrl";
import { AuthService } from "./authService";
import { authStore } from "./authStore";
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
  const [open, setOpen] = createSignal(false);
  const [layer, setLayer] = createSignal<string | null>(null);
  const [avatarFailed, setAvatarFailed] = createSignal(false);
  const [revealed, setRevealed] = createSignal(false);
  const [placeholderOut, setPlaceholderOut] = createSignal(false);
  const [glow, setGlow] = createSignal(false);
  const [confirming, setConfirming] = createSignal(false);
  const [signingOut, setSigningOut] = createSignal(false);
  const fade = createFadeOnIdle({ delay: 5000 });
  let root: HTMLDivElement | undefined;
  let trigger: HTMLButtonElement | undefined;
  let menu: HTMLDivElement | undefined;
  let playedThisPeriod = false;
  const timers: ReturnType<typeof setTimeout>[] = [];
  const later = (ms: number, fn: () => void) => timers.push(setTimeout(fn, ms));

  const user = () => authStore.currentUser();
  const signedIn = () => authStore.isAuthenticated() && user() !== null;

  createEffect(() => {
    if (!signedIn()) {
      setRevealed(false);
      setPlaceholderOut(false);
      setGlow(false);
      setAvatarFailed(false);
      playedThisPeriod = false;
    } else if (!authStore.isAuthSuccess() && !playedThisPeriod && !revealed()) {
      setRevealed(true);
    }
  });
  // After an interactive sign-in the avatar comes in with a short reveal, once.
  createEffect(
    on(authStore.isAuthSuccess, (success, prev) => {
      if (prev === true && success === false && signedIn() && !playedThisPeriod) {
        playedThisPeriod = true;
        setRevealed(false);
        setPlaceholderOut(true);
        later(300, () => {
          setRevealed(true);
          later(100, () => {
            setGlow(true);
            later(2600, () => setGlow(false));
          });
        });
      }
    }),
  );

  const close = () => {
    setOpen(false);
    const id = layer();
    if (id) modalStack.pop(id);
    setLayer(null);
  };
  const menuKeys = createMenuButton({
    trigger: () => trigger,
    menu: () => menu,
    isOpen: open,
    show: () => {
      setOpen(true);
      setLayer(
        modalStack.push({ onClose: () => menuKeys.close(), priority: ModalPriority.NORMAL }),
      );
    },
    hide: close,
  });
  // A chosen item closes the menu first and gives the focus back to the trigger, so a
  // dialog it opens can return the focus there.
  const act = menuKeys.choose;

  onMount(() => {
    fade.startFade();
    const outside = (e: MouseEvent) => {
      if (open() && root && !root.contains(e.target as Node)) close();
    };
    document.addEventListener("mousedown", outside, true);
    onCleanup(() => document.removeEventListener("mousedown", outside, true));
  });
  onCleanup(() => {
    close();
    fade.cleanup();
    timers.forEach(clearTimeout);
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

  const displayName = () => {
    const u = user();
    if (!u) return "User";
    if (u.nickname && u.nickname !== u.email) return u.nickname;
    return u.email.split("@")[0] || "User";
  };

  const dimmed = () => fade.fading() && !fade.hovered() && !open();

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
        <button
          ref={trigger}
          type="button"
          class="account-trigger"
          classList={{
            "signing-out": signingOut(),
            glow: glow(),
            "reduced-motion": prefersReducedMotion(),
          }}
          aria-label={t("accountMenu.accountMenu")}
          aria-haspopup="menu"
          aria-expanded={open()}
          aria-controls={open() ? "account-menu-items" : undefined}
          onClick={menuKeys.toggle}
          onKeyDown={menuKeys.onTriggerKey}
        >
          <Show when={signedIn()} fallback={<Icon name="user" size={20} />}>
            <Show
              when={revealed()}
              fallback={
                <span class="avatar-placeholder" classList={{ out: placeholderOut() }}>
                  <Icon name="user" size={20} />
                </span>
              }
            >
              <Show
                when={user()?.picture && !avatarFailed()}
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
                    setAvatarFailed(true);
                  }}
                />
              </Show>
            </Show>
            <Show when={glow()}>
              <span class="avatar-glow" aria-hidden="true" />
            </Show>
          </Show>
        </button>
      </Show>

      <Show when={open()}>
        <div class="account-dropdown" style={{ "z-index": "9100" }}>
          <Show when={signedIn()}>
            <div class="menu-header">
              <Icon name="user" size={16} />
              <div>
                <div class="menu-name">{displayName()}</div>
                <div class="menu-email">{user()?.email}</div>
              </div>
            </div>
          </Show>
          <div
            ref={menu}
            id="account-menu-items"
            role="menu"
            aria-label={t("accountMenu.accountMenu")}
            onKeyDown={menuKeys.onMenuKey}
          >
            <Show
              when={signedIn()}
              fallback={
                <>
                  <button
                    type="button"
                    role="menuitem"
                    tabIndex={-1}
                    class="menu-item"
                    onClick={act(props.onLoginClick)}
                  >
                    <Icon name="login" size={16} /> {t("auth.loginRegister")}
                  </button>
                  <button
                    type="button"
                    role="menuitem"
                    tabIndex={-1}
                    class="menu-item"
                    data-testid="open-settings"
                    onClick={act(props.onSettingsClick)}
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
                onClick={act(props.onSettingsClick)}
              >
                <Icon name="settings" size={16} /> {t("accountMenu.settings")}
              </button>
              <button
                type="button"
                role="menuitem"
                tabIndex={-1}
                class="menu-item danger"
                onClick={act(() => setConfirming(true))}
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
                onClick={act(() => void openExternalUrl(LINKS.discord))}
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
                onClick={act(() => void openExternalUrl(MAKER_X_PROFILE))}
              >
                <Icon name="brand-x" size={16} color="currentColor" />
              </button>
            </div>
          </div>
        </div>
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
