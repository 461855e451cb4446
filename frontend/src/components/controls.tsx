// The building blocks of every settings section: the collapsible section, the row with
// its hint, warning and documentation button, the switch row, the slider and placeholders.
import { For, Show, createSignal, onCleanup, type JSX } from "solid-js";
import { Portal } from "solid-js/web";
import { Icon, type IconName } from "./Icon";
import { t } from "../i18n";
import { openExternalUrl } from "../services/openExternalUrl";
import { rampGradient, rampThumbColor, snapValue, valuePercent, type RampStop } from "./slider";

export function SettingsSection(props: {
  title: string;
  id?: string;
  icon?: IconName;
  collapsible?: boolean;
  defaultOpen?: boolean;
  /** A small control beside the title (a folder button, a "?"), outside the header button. */
  extra?: JSX.Element;
  children?: JSX.Element;
}) {
  const [open, setOpen] = createSignal(props.defaultOpen ?? true);
  const collapsible = () => props.collapsible ?? true;
  const label = () => (open() ? t("settings.collapseSection") : t("settings.expandSection"));
  return (
    <section class="settings-section" id={props.id}>
      <button
        type="button"
        class="settings-section-header"
        title={collapsible() ? label() : undefined}
        aria-expanded={collapsible() ? open() : undefined}
        disabled={!collapsible()}
        onClick={() => collapsible() && setOpen(!open())}
      >
        <Show when={props.icon}>
          {(icon) => <Icon name={icon()} size={16} class="section-icon" />}
        </Show>
        <span class="settings-section-title">{props.title}</span>
        <Show when={collapsible()}>
          <Icon name="chevron-down" size={16} class={`chevron ${open() ? "open" : "collapsed"}`} />
        </Show>
      </button>
      <Show when={props.extra}>
        <span class="settings-section-extra">{props.extra}</span>
      </Show>
      <Show when={open()}>
        <div class="settings-section-body">{props.children}</div>
      </Show>
    </section>
  );
}

/** A "?" that shows its text in a tooltip attached to the body, clamped inside the window. */
export function HintTooltip(props: { hint: string; class?: string }) {
  const [shown, setShown] = createSignal(false);
  const [pos, setPos] = createSignal({ left: 0, top: 0, arrow: 0 });
  let icon: HTMLSpanElement | undefined;
  let tip: HTMLDivElement | undefined;
  let frame = 0;
  const place = () => {
    if (!icon || !tip) return;
    const r = icon.getBoundingClientRect();
    const w = tip.offsetWidth;
    const centre = r.left + r.width / 2;
    const left = Math.min(Math.max(8, centre - w / 2), Math.max(8, window.innerWidth - 8 - w));
    setPos({ left, top: r.bottom + 6, arrow: centre - left });
  };
  const show = () => {
    setShown(true);
    cancelAnimationFrame(frame);
    frame = requestAnimationFrame(place);
  };
  const hide = () => setShown(false);
  onCleanup(() => cancelAnimationFrame(frame));
  const stop = (e: Event) => {
    e.stopPropagation();
    e.preventDefault();
  };
  return (
    <>
      <span
        ref={icon}
        class={props.class ? `hint-icon ${props.class}` : "hint-icon"}
        role="button"
        tabIndex={0}
        aria-label={props.hint}
        onMouseEnter={show}
        onMouseLeave={hide}
        onFocus={show}
        onBlur={hide}
        onClick={stop}
        // A button that shows its hint: Enter and Space show it (the row does not get them),
        // Escape hides a shown one and goes no further, so it closes nothing under it. A
        // listener on the icon itself: the page's Escape chain listens at the document, where
        // Solid's delegated handlers run.
        on:keydown={(e: KeyboardEvent) => {
          if (e.key === "Enter" || e.key === " ") {
            stop(e);
            show();
          } else if (e.key === "Escape" && shown()) {
            stop(e);
            hide();
          }
        }}
      >
        ?
      </span>
      <Show when={shown()}>
        <Portal>
          <div
            ref={tip}
            class="hint-tooltip"
            role="tooltip"
            style={{
              left: `${pos().left}px`,
              top: `${pos().top}px`,
              "--arrow": `${pos().arrow}px`,
            }}
          >
            {props.hint}
          </div>
        </Portal>
      </Show>
    </>
  );
}

export function WarningIcon(props: { warning: string }) {
  const [shown, setShown] = createSignal(false);
  return (
    <span
      class="warning-icon"
      role="img"
      tabIndex={0}
      onMouseEnter={() => setShown(true)}
      onMouseLeave={() => setShown(false)}
      onFocus={() => setShown(true)}
      onBlur={() => setShown(false)}
      aria-label={props.warning}
    >
      <Icon name="warning" size={14} />
      <Show when={shown()}>
        <span class="warning-text" role="tooltip">
          {props.warning}
        </span>
      </Show>
    </span>
  );
}

export interface SettingRowProps {
  label: string;
  hint?: string;
  warning?: string;
  docsUrl?: string;
  docsTooltip?: string;
  isDefault?: boolean;
  class?: string;
  children?: JSX.Element;
}

export function SettingRow(props: SettingRowProps) {
  return (
    <div class={`setting-row ${props.class ?? ""}`}>
      <div class="setting-row-label">
        <span class="setting-label-text">{props.label}</span>
        <Show when={props.warning}>{(w) => <WarningIcon warning={w()} />}</Show>
        <Show when={props.hint}>{(h) => <HintTooltip hint={h()} />}</Show>
        <Show when={props.docsUrl}>
          {(url) => (
            <button
              type="button"
              class="docs-button"
              title={props.docsTooltip}
              aria-label={props.docsTooltip}
              onClick={() => void openExternalUrl(url())}
            >
              <Icon name="book" size={13} />
            </button>
          )}
        </Show>
        <Show when={props.isDefault}>
          <span class="default-tag">{t("settings.defaultTag")}</span>
        </Show>
      </div>
      <div class="setting-row-control">{props.children}</div>
    </div>
  );
}

export function Switch(props: {
  checked: boolean;
  label: string;
  disabled?: boolean;
  title?: string;
  onChange: (v: boolean) => void;
}) {
  return (
    <button
      type="button"
      role="switch"
      class="setting-switch"
      classList={{ on: props.checked }}
      aria-checked={props.checked}
      aria-label={props.label}
      title={props.title}
      aria-disabled={props.disabled ? "true" : undefined}
      onClick={() => !props.disabled && props.onChange(!props.checked)}
    >
      <span class="setting-switch-thumb" />
    </button>
  );
}

export function SettingToggle(
  props: SettingRowProps & { checked: boolean; onchange: (v: boolean) => void },
) {
  return (
    <SettingRow {...props}>
      <Switch checked={props.checked} label={props.label} onChange={props.onchange} />
    </SettingRow>
  );
}

export interface SettingSliderProps {
  value: number;
  min?: number;
  max?: number;
  step?: number;
  disabled?: boolean;
  labels?: string[];
  labelPositions?: number[];
  variant?: "lime" | "ramp";
  rampStops?: RampStop[];
  ariaLabel?: string;
  oninput?: (v: number) => void;
  oncommit?: (v: number) => void;
}

export function SettingSlider(props: SettingSliderProps) {
  const min = () => props.min ?? 0;
  const max = () => props.max ?? 100;
  const step = () => props.step ?? 1;
  const pct = () => valuePercent(props.value, min(), max());
  const thumbColor = () =>
    props.variant === "ramp" ? rampThumbColor(props.rampStops ?? [], pct()) : "#84cc16";
  let el: HTMLDivElement | undefined;
  let last = props.value;

  const fromPointer = (clientX: number) => {
    if (!el) return props.value;
    const r = el.getBoundingClientRect();
    const f = r.width > 0 ? Math.min(1, Math.max(0, (clientX - r.left) / r.width)) : 0;
    return snapValue(min() + f * (max() - min()), min(), max(), step());
  };
  const move = (e: PointerEvent) => {
    last = fromPointer(e.clientX);
    props.oninput?.(last);
  };
  const up = () => {
    window.removeEventListener("pointermove", move);
    window.removeEventListener("pointerup", up);
    props.oncommit?.(last);
  };
  onCleanup(() => {
    window.removeEventListener("pointermove", move);
    window.removeEventListener("pointerup", up);
  });
  const down = (e: PointerEvent) => {
    if (props.disabled) return;
    e.preventDefault();
    last = fromPointer(e.clientX);
    props.oninput?.(last);
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };
  const key = (e: KeyboardEvent) => {
    if (props.disabled) return;
    let next: number | null = null;
    if (e.key === "ArrowRight" || e.key === "ArrowUp")
      next = snapValue(props.value + step(), min(), max(), step());
    else if (e.key === "ArrowLeft" || e.key === "ArrowDown")
      next = snapValue(props.value - step(), min(), max(), step());
    else if (e.key === "Home") next = min();
    else if (e.key === "End") next = max();
    if (next === null) return;
    e.preventDefault();
    props.oninput?.(next);
    props.oncommit?.(next);
  };
  const labelAt = (i: number, count: number) =>
    props.labelPositions
      ? (props.labelPositions[i] ?? 0)
      : count <= 1
        ? 0
        : (i / (count - 1)) * 100;

  return (
    <div class="setting-slider" classList={{ disabled: props.disabled === true }}>
      <div
        ref={el}
        class="slider-track"
        classList={{ ramp: props.variant === "ramp" }}
        role="slider"
        tabIndex={props.disabled ? -1 : 0}
        aria-label={props.ariaLabel}
        aria-valuemin={min()}
        aria-valuemax={max()}
        aria-valuenow={props.value}
        aria-disabled={props.disabled ? "true" : undefined}
        style={
          props.variant === "ramp"
            ? { "background-image": rampGradient(props.rampStops ?? []) }
            : undefined
        }
        onPointerDown={down}
        onKeyDown={key}
      >
        <Show
          when={props.variant === "ramp"}
          fallback={<div class="slider-fill" style={{ width: `${pct()}%` }} />}
        >
          {/* The ramp shows its colours up to the value; the rest is covered. */}
          <div class="slider-cover" style={{ left: `${pct()}%` }} />
        </Show>
        <div class="slider-thumb" style={{ left: `${pct()}%`, background: thumbColor() }} />
      </div>
      <Show when={(props.labels ?? []).length > 0}>
        <div class="slider-labels" aria-hidden="true">
          <For each={props.labels}>
            {(label, i) => (
              <span
                class="slider-label"
                style={{ left: `${labelAt(i(), props.labels?.length ?? 0)}%` }}
              >
                {label}
              </span>
            )}
          </For>
        </div>
      </Show>
    </div>
  );
}

export function Skeleton(props: { width?: string; height?: string; rounded?: string }) {
  return (
    <div
      class="skeleton"
      style={{
        width: props.width ?? "100%",
        height: props.height ?? "1rem",
        "border-radius": props.rounded ?? "0.375rem",
      }}
    />
  );
}

const SKELETON_GROUPS: [string, number, string][] = [
  ["4rem", 3, "40%"],
  ["5rem", 4, "55%"],
  ["6rem", 3, "45%"],
];

export function SettingsSkeleton() {
  return (
    <div class="settings-skeleton" data-testid="settings-skeleton" aria-busy="true">
      <For each={SKELETON_GROUPS}>
        {([heading, rows, width]) => (
          <div class="skeleton-group">
            <Skeleton width={heading} height="0.625rem" />
            <For each={Array.from({ length: rows })}>
              {() => (
                <div class="skeleton-row">
                  <Skeleton width={width} height="0.875rem" />
                  <Skeleton width="2.5rem" height="1.25rem" rounded="0.625rem" />
                </div>
              )}
            </For>
          </div>
        )}
      </For>
    </div>
  );
}
