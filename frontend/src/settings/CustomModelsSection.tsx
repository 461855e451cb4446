// The "Custom Models" settings section: the imported models and the way into the import dialog.
import { createEffect, on } from "solid-js";
import { t } from "../i18n";
import { DocsButton, ModelCards, createModelList } from "../models/CustomModels";
import { customModelChanged } from "../models/customModels";
import { SettingsSection } from "../components/controls";

export function CustomModelsSection(props: { onImport?: () => void; importOpen?: () => boolean }) {
  const list = createModelList();
  createEffect(
    on([customModelChanged, () => props.importOpen?.() ?? false], () => void list.refresh()),
  );
  return (
    <SettingsSection
      title={t("customModel.title")}
      id="custom-models"
      icon="upload"
      extra={<DocsButton />}
    >
      <div class="model-section-content" data-testid="custom-models-section">
        <p class="setting-hint-line">{t("customModel.sectionHint")}</p>
        <ModelCards list={list} />
        <button type="button" class="btn" onClick={() => props.onImport?.()}>
          {list.models().length > 0
            ? t("customModel.importAnother")
            : t("customModel.importCustom")}
        </button>
      </div>
    </SettingsSection>
  );
}
