// The account control's state: the avatar's reveal after a sign-in, and the menu with its
// layer in the modal stack and the menu button's keyboard (components/menuButton.ts).
import { createEffect, createSignal, on, onCleanup } from "solid-js";
import { ModalPriority, modalStack } from "../components/ModalStack";
import { createMenuButton } from "../components/menuButton";
import { authStore } from "./authStore";

/** The avatar: placeholder, reveal and glow once per sign-in, and a picture that failed. */
export function createAvatarReveal(signedIn: () => boolean) {
  const [avatarFailed, setAvatarFailed] = createSignal(false);
  const [revealed, setRevealed] = createSignal(false);
  const [placeholderOut, setPlaceholderOut] = createSignal(false);
  const [glow, setGlow] = createSignal(false);
  let playedThisPeriod = false;
  const timers: ReturnType<typeof setTimeout>[] = [];
  const later = (ms: number, fn: () => void) => timers.push(setTimeout(fn, ms));
  onCleanup(() => timers.forEach(clearTimeout));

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
  return { avatarFailed, setAvatarFailed, revealed, placeholderOut, glow };
}

/** The menu: open and closed, its layer, and the keys of the trigger and of the items. */
export function createMenu() {
  const [open, setOpen] = createSignal(false);
  const [layer, setLayer] = createSignal<string | null>(null);
  const refs: { trigger?: HTMLButtonElement; menu?: HTMLDivElement } = {};

  const close = () => {
    setOpen(false);
    const id = layer();
    if (id) modalStack.pop(id);
    setLayer(null);
  };
  const menuKeys = createMenuButton({
    trigger: () => refs.trigger,
    menu: () => refs.menu,
    isOpen: open,
    show: () => {
      setOpen(true);
      setLayer(
        modalStack.push({ onClose: () => menuKeys.close(), priority: ModalPriority.NORMAL }),
      );
    },
    hide: close,
  });
  return {
    open,
    refs,
    close,
    toggle: menuKeys.toggle,
    onTriggerKey: menuKeys.onTriggerKey,
    onMenuKey: menuKeys.onMenuKey,
    // A chosen item closes the menu first and gives the focus back to the trigger, so a
    // dialog it opens can return the focus there.
    act: menuKeys.choose,
  };
}
