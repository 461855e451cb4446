// The native commands of the user's own models, typed: import from a file or a repository,
// the list, the selection, removal and where each one lives.
import { mustInvoke } from "./ipc";

export interface CustomModelInfo {
  name: string;
  format: string;
  sizeBytes: number;
  source: string;
  originalFilename: string;
  importedAt: string;
  isLoadable: boolean;
  sourcePath: string | null;
}

export interface CustomModelEntry {
  info: CustomModelInfo;
  path: string;
  /** False when the model directory holds no tokenizer.json: the model's output is token numbers. */
  hasTokenizer?: boolean;
}

export interface HfOnnxFile {
  path: string;
  sizeBytes: number;
}

export const customModelCommands = {
  importFromFile: (sourcePath: string, displayName: string, companionDataPath: string | null) =>
    mustInvoke<CustomModelInfo>("import_custom_model_from_file", {
      sourcePath,
      companionDataPath,
      displayName,
    }),
  listHfOnnxFiles: (url: string) => mustInvoke<HfOnnxFile[]>("list_hf_onnx_files", { url }),
  importFromUrl: (url: string, filePath: string) =>
    mustInvoke<CustomModelInfo>("import_custom_model_from_url", { url, filePath }),
  remove: (path: string) => mustInvoke("remove_custom_model", { path }),
  dirPath: (modelDirName: string) =>
    mustInvoke<string>("get_custom_model_dir_path", { modelDirName }),
  info: () => mustInvoke<CustomModelInfo | null>("get_custom_model_info"),
  list: () => mustInvoke<CustomModelEntry[]>("list_custom_models"),
  select: (path: string) => mustInvoke("select_custom_model", { path }),
};
