// "Language (UI)": one button per interface language; a click switches and saves it.
import { For, Show } from "solid-js";
import { Icon } from "../components/Icon";
import { SUPPORTED_LOCALES, locale, t } from "../i18n";
import { setLocale } from "../stores/locale";
import { SettingsSection } from "../components/controls";

export function LanguageSection() {
  return (
    <SettingsSection title={t("languageSettings.title")} icon="globe">
      <div class="language-choices" role="group" aria-label={t("languageSettings.title")}>
        <For each={SUPPORTED_LOCALES}>
          {(l) => {
            const translated = () => t(`languageSettings.${l.code}`);
            const active = () => locale.current === l.code;
            return (
              <button
                type="button"
                class="language-choice"
                classList={{ active: active() }}
                aria-pressed={active()}
                data-locale={l.code}
                onClick={() => setLocale(l.code)}
              >
                <span class="language-own-name">{l.name}</span>
                <Show when={translated() !== l.name}>
                  <span class="language-translated">{translated()}</span>
                </Show>
                <Show when={l.beta}>
                  <span class="beta-tag">BETA</span>
                </Show>
                <Show when={active()}>
                  <Icon name="check" size={14} class="language-check" />
                </Show>
              </button>
            );
          }}
        </For>
      </div>
    </SettingsSection>
  );
}
