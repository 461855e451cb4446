// Settings section: interface scale, scaling with the window, and a reset.
import { Slider } from "@kobalte/core/slider";
import { Switch } from "@kobalte/core/switch";
import { For, Show } from "solid-js";
import { t } from "../i18n";
import { useSettings } from "../stores/settings";
import type { UiScaleService } from "../components/uiScale";
import { SettingsSection } from "../components/controls";

export function AccessibilitySection(props: { uiScale: UiScaleService }) {
  const store = useSettings();
  const mode = () => (store.settings()?.ui_scale_mode === "manual" ? "manual" : "auto");
  const percent = () => {
    const manual = store.settings()?.ui_scale_manual;
    return typeof manual === "number" && Number.isFinite(manual) ? Math.round(manual * 100) : 100;
  };
  const saveManual = (value: number) =>
    void store
      .updateSetting("ui_scale_manual", Math.min(2, Math.max(0.5, value / 100)))
      .catch(() => undefined);

  const reset = async () => {
    try {
      await store.updateSetting("ui_scale_mode", "auto");
      await store.updateSetting("ui_scale_manual", 1);
      await store.updateSetting("ui_scale_with_window", false);
    } catch {
      return;
    }
    await new Promise((r) => requestAnimationFrame(() => r(undefined)));
    await props.uiScale.resizeWindowToScale(props.uiScale.scale());
  };

  return (
    <SettingsSection title={t("accessibility.title")} icon="accessibility">
      <div class="settings-row">
        <div class="settings-row-text">
          <div class="settings-row-label">{t("accessibility.uiScale")}</div>
          <div class="settings-row-hint">{t("accessibility.uiScaleHint")}</div>
        </div>
        <div role="radiogroup" aria-label={t("accessibility.uiScale")} class="segmented">
          <For each={["auto", "manual"] as const}>
            {(value) => (
              <button
                type="button"
                role="radio"
                aria-checked={mode() === value}
                classList={{ "segmented-item": true, active: mode() === value }}
                onClick={() =>
                  void store.updateSetting("ui_scale_mode", value).catch(() => undefined)
                }
              >
                {value === "auto" ? t("accessibility.autoMode") : t("accessibility.manualMode")}
              </button>
            )}
          </For>
        </div>
      </div>

      <Show
        when={mode() === "manual"}
        fallback={<p class="settings-row-hint">{t("accessibility.autoModeHint")}</p>}
      >
        <Slider
          class="scale-slider"
          minValue={50}
          maxValue={200}
          step={5}
          value={[percent()]}
          onChange={(v) => saveManual(v[0] ?? 100)}
          onChangeEnd={(v) => saveManual(v[0] ?? 100)}
          getValueLabel={(p) => `${p.values[0]}%`}
        >
          <div class="scale-slider-head">
            <Slider.Label class="sr-only">{t("accessibility.uiScale")}</Slider.Label>
            <Slider.ValueLabel class="scale-slider-value" />
          </div>
          <Slider.Track class="scale-slider-track">
            <Slider.Fill class="scale-slider-fill" />
            <Slider.Thumb class="scale-slider-thumb">
              <Slider.Input />
            </Slider.Thumb>
          </Slider.Track>
          <div class="scale-slider-ticks" aria-hidden="true">
            <span>50%</span>
            <span>100%</span>
            <span>150%</span>
            <span>200%</span>
          </div>
        </Slider>
      </Show>

      <Switch
        class="settings-row switch-row"
        checked={store.settings()?.ui_scale_with_window === true}
        onChange={(on) =>
          void store.updateSetting("ui_scale_with_window", on).catch(() => undefined)
        }
      >
        <Switch.Input />
        <div class="settings-row-text">
          <Switch.Label class="settings-row-label">
            {t("accessibility.scaleWithWindow")}
          </Switch.Label>
          <Switch.Description class="settings-row-hint">
            {t("accessibility.scaleWithWindowHint")}
          </Switch.Description>
        </div>
        <Switch.Control class="switch-control">
          <Switch.Thumb class="switch-thumb" />
        </Switch.Control>
      </Switch>

      <div class="settings-row">
        <div class="settings-row-text">
          <div class="settings-row-label">{t("accessibility.reset")}</div>
          <div class="settings-row-hint">{t("accessibility.resetHint")}</div>
        </div>
        <button type="button" class="btn btn-secondary" onClick={() => void reset()}>
          {t("accessibility.resetButton")}
        </button>
      </div>
    </SettingsSection>
  );
}
