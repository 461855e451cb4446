// The model dialog's deletions (a model, a partial download) and the download folder.
import { getModelById, modelCatalog } from "./catalog";
import { getCustomModelDirPath } from "./customModels";
import {
  deleteCustomPartialDownload,
  deleteModel as deleteModelFiles,
  deletePartialDownload,
  errorText,
  getModelsDir,
  openDirectory,
} from "../services/modelCommands";
import type { DialogState } from "./modelDialogState";

export async function deletePartial(st: DialogState): Promise<void> {
  const custom = st.chosen() === "custom";
  try {
    if (custom) {
      await deleteCustomPartialDownload(st.customDl()?.modelDirName ?? "");
      st.setCustomPartial(null);
    } else {
      await deletePartialDownload(st.chosen());
      st.setPartial(null);
    }
  } catch (err) {
    console.warn(
      custom ? "Failed to delete custom partial download:" : "Failed to delete partial:",
      err,
    );
    st.fail(errorText(err), "delete");
  }
}

export async function deleteModel(st: DialogState): Promise<void> {
  const id = st.chosen();
  const store = st.active();
  const category = st.category;
  const wasSelected = store.state().selectedModel === id;
  try {
    await deleteModelFiles(id);
    await store.refreshDownloadedModels();
    if (wasSelected) {
      // Only a model of the dialog's own category may take the deleted one's place.
      const map = store.state().downloadedModels;
      const candidates = Object.keys(map).filter(
        (m) => m !== id && map[m] && (getModelById(m)?.category ?? "transcription") === category(),
      );
      const rec = modelCatalog.find(
        (m) => m.category === category() && m.isRecommended && candidates.includes(m.id),
      );
      const next = rec?.id ?? candidates[0];
      if (next) {
        await store.selectModel(next);
        st.setChosen(next);
      }
    }
    st.setView("selection");
  } catch (err) {
    console.warn("Failed to delete model:", err);
    st.fail(errorText(err), "delete");
  }
}

export async function openDownloadFolder(st: DialogState): Promise<void> {
  try {
    const dir = st.customDl()?.modelDirName;
    const path =
      st.ds.isCustomDownload() && dir ? await getCustomModelDirPath(dir) : await getModelsDir();
    await openDirectory(path);
  } catch (err) {
    console.warn("Failed to open download directory:", err);
  }
}

// "Back" after a failed deletion: to the model's page when it is on disk, else to the
// download view it came from (a partial download has no info page).
export function backFromDeleteError(st: DialogState): void {
  if (st.chosen() !== "custom" && st.downloaded(st.chosen())) st.setView("info");
  else st.setView("ready");
}
