// The Custom Models section until the custom-model screen exists: its title and hint, so
// search, navigation and highlighting work.
import { t } from "../i18n";
import { SettingsSection } from "./controls";

export function CustomModelsSection() {
  return (
    <SettingsSection title={t("customModel.title")} icon="upload">
      <p class="setting-hint-line">{t("customModel.sectionHint")}</p>
    </SettingsSection>
  );
}
