// The keyboard of a menu button (the WAI-ARIA pattern): Enter, Space or the arrows on the
// button open the menu on its first (Up: last) item; inside it the arrows move round, Home and
// End jump to the ends, Escape and a chosen item close it with the focus back on the button,
// and Tab closes it and goes on from the button. Items are not Tab stops of their own.

const ITEMS = '[role="menuitem"], [role="menuitemradio"], [role="menuitemcheckbox"]';

export interface MenuButtonOptions {
  trigger: () => HTMLElement | undefined;
  menu: () => HTMLElement | undefined;
  isOpen: () => boolean;
  /** Shows the menu (and takes its layer); the items are in the page when it returns. */
  show: () => void;
  /** Hides the menu (and gives its layer up); the focus stays where it is. */
  hide: () => void;
}

export function createMenuButton(o: MenuButtonOptions) {
  const items = () => Array.from(o.menu()?.querySelectorAll<HTMLElement>(ITEMS) ?? []);
  const focusItem = (which: "first" | "last" | number) => {
    const all = items();
    if (all.length === 0) return;
    const i =
      which === "first" ? 0 : which === "last" ? all.length - 1 : (which + all.length) % all.length;
    all[i]!.focus({ preventScroll: true });
  };
  const open = (focus: "first" | "last" = "first") => {
    if (!o.isOpen()) o.show();
    focusItem(focus);
  };
  /** Closes; the focus goes back to the button unless it has already moved elsewhere. */
  const close = () => {
    const inside = o.menu()?.contains(document.activeElement) ?? false;
    o.hide();
    if (inside || document.activeElement === document.body || document.activeElement === null) {
      o.trigger()?.focus({ preventScroll: true });
    }
  };
  const toggle = () => (o.isOpen() ? close() : open("first"));
  const onTriggerKey = (e: KeyboardEvent) => {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    e.preventDefault();
    open(e.key === "ArrowUp" ? "last" : "first");
  };
  const onMenuKey = (e: KeyboardEvent) => {
    const at = items().indexOf(document.activeElement as HTMLElement);
    const moves: Record<string, () => void> = {
      ArrowDown: () => focusItem(at + 1),
      ArrowUp: () => focusItem(at < 0 ? -1 : at - 1),
      Home: () => focusItem("first"),
      End: () => focusItem("last"),
    };
    const move = moves[e.key];
    if (move) {
      e.preventDefault();
      move();
    } else if (e.key === "Tab") {
      // From the button, so that the key's own move goes on to the control after it.
      close();
    }
  };
  /** An item's action: close first (the focus back on the button), then run it. */
  const choose = (fn?: () => void) => () => {
    close();
    fn?.();
  };
  return { items, focusItem, open, close, toggle, onTriggerKey, onMenuKey, choose };
}
