// What the model dialog lists and names: the selectable models of its category (the custom
// entry as imported), the filters, and the chosen model's name, link and size.
import { createMemo } from "solid-js";
import { t } from "../i18n";
import {
  getModelById,
  hubFileLink,
  hubModelLink,
  isModelCompatible,
  listSelectableModels,
  modelCatalog,
  type ModelEntry,
} from "./catalog";
import type { DialogState } from "./modelDialogState";

export function createDialogList(st: DialogState) {
  const { category, chosen, customDl } = st;
  const entries = createMemo<ModelEntry[]>(() =>
    listSelectableModels(st.ortAvailable(), category()).map((m) => {
      if (m.id !== "custom") return m;
      const info = st.customInfo();
      return info
        ? {
            ...m,
            name: info.name,
            sizeBytes: info.sizeBytes,
            description: t("models.customImportedDesc"),
            gpuRecommendation: t("models.customBadge"),
          }
        : { ...m, name: t("modelDownload.customModelsName"), description: t("models.customDesc") };
    }),
  );
  const vram = () => st.gpu()?.vramMb ?? null;
  const compatible = (m: ModelEntry) => isModelCompatible(m, vram(), st.ortAvailable());
  const shown = createMemo(() =>
    entries().filter(
      (m) =>
        (!st.hideIncompatible() || vram() === null || compatible(m)) &&
        (!st.easternOnly() ||
          category() !== "transcription" ||
          m.backend === "hosted" ||
          m.supportsEasternLanguages === true),
    ),
  );
  const chosenEntry = createMemo<ModelEntry | undefined>(() => {
    const id = chosen();
    if (id === "custom") return entries().find((m) => m.id === "custom") ?? getModelById("custom");
    return getModelById(id);
  });
  return {
    shown,
    compatible,
    comingSoon: () => modelCatalog.filter((m) => m.category === category() && m.isComingSoon),
    isRecommended: (m: ModelEntry) =>
      m.isRecommended === true || st.recommendation()?.model_id === m.id,
    chosenEntry,
    chosenName: () => {
      if (chosen() === "custom")
        return customDl()?.name || chosenEntry()?.name || t("modelDownload.customModelsName");
      return chosenEntry()?.name ?? chosen();
    },
    link: () => {
      if (chosen() === "custom") return hubFileLink(customDl()?.hfUrl, customDl()?.hfFilePath);
      return hubModelLink(chosenEntry());
    },
    totalBytes: () =>
      chosen() === "custom" ? (customDl()?.totalBytes ?? 0) : (chosenEntry()?.sizeBytes ?? 0),
  };
}
