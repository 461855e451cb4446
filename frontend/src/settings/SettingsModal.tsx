// The settings dialog: a search header, sixteen sections in one scrolling column, and a
// footer with a two-step Reset and Done. Its content is mounted anew at every opening.
import { For, Show, createSignal, onCleanup, type JSX } from "solid-js";
import { Icon } from "../components/Icon";
import { Modal } from "../components/Modal";
import { focusables } from "../components/ModalStack";
import { t } from "../i18n";
import { useSettings } from "../stores/settings";
import { SettingsContext, type SettingsContextValue } from "./context";
import { SettingsSkeleton } from "../components/controls";
import { SEARCH_DEBOUNCE_MS, SECTIONS, sectionMatches } from "./model";

export const settingsTiming = { scrollDelayMs: 100, highlightMs: 1500, resetConfirmMs: 3000 };

export interface SettingsModalProps {
  isOpen: boolean;
  initialSection?: string | null;
  onClose: () => void;
  /** Tells the owner that the modal closed itself (the two-way `isOpen`). */
  setIsOpen?: (open: boolean) => void;
  isAuthenticated?: () => boolean;
  /** Called once when the modal is created (model stores refresh their lists). */
  onCreate?: () => void;
  /** The section bodies by section key; sections without one show nothing but their wrapper. */
  sections: Partial<Record<string, () => JSX.Element>>;
}

export function SettingsHeader(props: {
  title?: string;
  search: string;
  setSearch: (v: string) => void;
  onClose?: () => void;
  ref?: (api: { focus: () => void }) => void;
}) {
  let input!: HTMLInputElement;
  props.ref?.({ focus: () => input.focus() });
  const onWindowKey = (e: KeyboardEvent) => {
    if ((e.ctrlKey || e.metaKey) && e.key === "f") {
      e.preventDefault();
      input.focus();
    }
  };
  window.addEventListener("keydown", onWindowKey);
  onCleanup(() => window.removeEventListener("keydown", onWindowKey));
  return (
    <div class="settings-header">
      <Icon name="settings" size={18} class="settings-header-icon" />
      <h2 class="settings-title" id="settings-title">
        {props.title ?? t("settings.title")}
      </h2>
      <div class="settings-search">
        <Icon name="search" size={14} class="settings-search-icon" />
        <input
          ref={input}
          type="text"
          data-testid="settings-search"
          placeholder={t("settings.searchPlaceholder")}
          aria-label={t("settings.searchAriaLabel")}
          value={props.search}
          onInput={(e) => props.setSearch(e.currentTarget.value)}
          // A listener on the field itself: Solid's delegated handlers run at the document,
          // where the page's Escape chain listens too, so stopping there would be too late.
          on:keydown={(e: KeyboardEvent) => {
            if (e.key !== "Escape") return;
            // The field handles its own Escape: it never closes the settings.
            e.preventDefault();
            e.stopPropagation();
            if (props.search !== "") props.setSearch("");
            else input.blur();
          }}
        />
        <Show when={props.search !== ""}>
          <button
            type="button"
            class="icon-button settings-search-clear"
            aria-label={t("settings.clearSearch")}
            onClick={() => props.setSearch("")}
          >
            <Icon name="close" size={13} />
          </button>
        </Show>
      </div>
      <Show when={props.onClose}>
        <button
          type="button"
          class="icon-button"
          aria-label={t("settings.closeSettings")}
          title={t("settings.closeSettings")}
          onClick={() => props.onClose?.()}
        >
          <Icon name="close" size={18} />
        </button>
      </Show>
    </div>
  );
}

export function SettingsFooter(props: { onReset: () => void; onDone: () => void }) {
  const [confirming, setConfirming] = createSignal(false);
  let timer: ReturnType<typeof setTimeout> | undefined;
  const disarm = () => {
    clearTimeout(timer);
    setConfirming(false);
  };
  onCleanup(() => clearTimeout(timer));
  return (
    <div class="settings-footer">
      <button
        type="button"
        class="btn settings-reset"
        classList={{ confirming: confirming() }}
        data-testid="settings-reset"
        onBlur={disarm}
        onClick={() => {
          if (confirming()) {
            disarm();
            props.onReset();
            return;
          }
          setConfirming(true);
          timer = setTimeout(() => setConfirming(false), settingsTiming.resetConfirmMs);
        }}
      >
        {confirming() ? t("settingsFooter.confirmReset") : t("settingsFooter.reset")}
      </button>
      <button type="button" class="btn btn-primary" onClick={() => props.onDone()}>
        {t("settingsFooter.done")}
      </button>
    </div>
  );
}

/** The search field's text, the query it settles into, and which sections match it. */
function createSectionSearch() {
  const [search, setSearchText] = createSignal("");
  const [query, setQuery] = createSignal("");
  let debounce: ReturnType<typeof setTimeout> | undefined;
  const setSearch = (v: string) => {
    setSearchText(v);
    clearTimeout(debounce);
    if (v === "") setQuery("");
    else debounce = setTimeout(() => setQuery(v), SEARCH_DEBOUNCE_MS);
  };
  onCleanup(() => clearTimeout(debounce));
  const matches = (key: string) => {
    const info = SECTIONS.find((s) => s.key === key);
    return info ? sectionMatches(info, query(), t) : true;
  };
  const noneMatch = () =>
    search() !== "" && query() !== "" && !SECTIONS.some((s) => sectionMatches(s, query(), t));
  return { search, setSearch, query, matches, noneMatch };
}

function SettingsContent(props: SettingsModalProps & { close: () => void }) {
  const store = useSettings();
  const { search, setSearch, matches, noneMatch } = createSectionSearch();
  let scrollTimer: ReturnType<typeof setTimeout> | undefined;
  let highlightTimer: ReturnType<typeof setTimeout> | undefined;
  let scroller: HTMLDivElement | undefined;
  onCleanup(() => {
    clearTimeout(scrollTimer);
    clearTimeout(highlightTimer);
  });

  // Bring the requested section into view once the content is there, and give the focus to
  // its first control (the one the user came for: the microphone list from the bottom
  // bar's microphone button), unless the user has put the focus somewhere already. Without
  // a section, the frame gives the focus to its first control: the search field.
  const section = props.initialSection ?? null;
  let waitForControl: MutationObserver | undefined;
  onCleanup(() => waitForControl?.disconnect());
  const focusSectionStart = (el: HTMLElement) => {
    const dialog = el.closest<HTMLElement>('[role="dialog"]');
    // Only while the focus is still on the opener or the frame (which may not have it yet).
    const free = () => {
      const a = document.activeElement;
      return !!dialog && !(a instanceof HTMLElement && a !== dialog && dialog.contains(a));
    };
    const body = el.querySelector<HTMLElement>(".settings-section-body") ?? el;
    // The section's first control, also while it waits for its data (a list still loading
    // is disabled): it takes the focus once it can.
    const first = body.querySelector<HTMLElement>(
      'select, input, textarea, button, a[href], [tabindex]:not([tabindex="-1"])',
    );
    const take = () => {
      if (!free()) return true;
      const target = first && focusables(el).includes(first) ? first : null;
      if (target) target.focus({ preventScroll: true });
      return target !== null;
    };
    if (take() || !first) return;
    waitForControl = new MutationObserver(() => {
      if (take() || !first.isConnected) waitForControl?.disconnect();
    });
    waitForControl.observe(first, { attributes: true, attributeFilter: ["disabled"] });
  };
  requestAnimationFrame(() => {
    if (section === null) return;
    scrollTimer = setTimeout(() => {
      const el =
        scroller?.querySelector<HTMLElement>(`#${CSS.escape(section)}`) ??
        document.getElementById(section);
      if (!el) return;
      // Scroll only the section column: scrollIntoView would also move the dialog frame
      // and push the header out of sight.
      if (scroller) {
        const top =
          el.getBoundingClientRect().top -
          scroller.getBoundingClientRect().top +
          scroller.scrollTop;
        scroller.scrollTo({ top, behavior: "smooth" });
      }
      focusSectionStart(el);
      el.classList.add("section-highlight");
      highlightTimer = setTimeout(
        () => el.classList.remove("section-highlight"),
        settingsTiming.highlightMs,
      );
    }, settingsTiming.scrollDelayMs);
  });

  const ctx: SettingsContextValue = {
    settings: store.settings,
    updateSetting: (key, value) => store.updateSetting(key, value),
    availableModels: store.availableModels,
    isLoading: store.isLoading,
    isAuthenticated: () => props.isAuthenticated?.() ?? false,
  };

  const reset = async () => {
    try {
      await store.resetToDefaults();
    } catch (err) {
      console.warn("[Settings] Reset failed:", err);
      return;
    }
    await store.loadSettings();
  };

  return (
    <SettingsContext.Provider value={ctx}>
      <div class="settings-modal" data-testid="settings-modal">
        <SettingsHeader search={search()} setSearch={setSearch} onClose={props.close} />
        <div class="settings-scroll" ref={scroller}>
          <Show when={!store.isLoading()} fallback={<SettingsSkeleton />}>
            <For each={SECTIONS}>
              {(info) => (
                <div
                  class="settings-section-wrap"
                  data-section={info.key}
                  hidden={!matches(info.key)}
                >
                  {props.sections[info.key]?.()}
                </div>
              )}
            </For>
            <Show when={noneMatch()}>
              <p class="settings-no-results">{t("settings.noResults", { query: search() })}</p>
            </Show>
          </Show>
        </div>
        <SettingsFooter onReset={() => void reset()} onDone={props.close} />
      </div>
    </SettingsContext.Provider>
  );
}

export function SettingsModal(props: SettingsModalProps) {
  const store = useSettings();
  void store.loadSettings().catch(() => undefined);
  props.onCreate?.();

  const close = () => {
    const routes = store.settings()?.output_to;
    props.setIsOpen?.(false);
    props.onClose();
    // At least one route must stay, or a dictation would go nowhere.
    if (!Array.isArray(routes) || routes.length === 0) {
      void store.updateSetting("output_to", ["copy_to_clipboard"]).catch(() => undefined);
    }
  };

  // The frame mounts the content per opening, so every section starts fresh.
  return (
    <Modal
      isOpen={props.isOpen}
      maxWidth="max-w-settings"
      hideCloseButton
      onClose={close}
      ariaLabelledBy="settings-title"
      focusFirst={!props.initialSection}
    >
      <SettingsContent {...props} close={close} />
    </Modal>
  );
}
