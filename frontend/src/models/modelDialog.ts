// What the model dialog's views read and do: the dialog's store (modelDialogStore.ts) owns the
// state and the actions; each view is drawn from this one record.
import type { Accessor, Setter } from "solid-js";
import type { Label } from "../i18n";
import type { GpuInfo } from "../stores/systemContext";
import type { ModelCategory, ModelEntry } from "./catalog";
import type { CustomDownloadInfo } from "./downloadStore";
import type { CategoryStore } from "./modelStore";

export type DialogView =
  "selection" | "ready" | "downloading" | "success" | "error" | "info" | "confirm-delete";

export interface ModelDialog {
  category: Accessor<ModelCategory>;
  active: () => CategoryStore;
  /** Any view but Error, which only a failure (with its text) opens. */
  setView: (view: Exclude<DialogView, "error">) => void;
  chosen: Accessor<string>;
  chosenEntry: Accessor<ModelEntry | undefined>;
  chosenName: () => string;
  link: () => string | null;
  customDl: Accessor<CustomDownloadInfo | null>;
  partial: Accessor<number | null>;
  customPartial: Accessor<number | null>;
  error: Accessor<Label>;
  errorKind: Accessor<"download" | "delete">;
  gpu: Accessor<GpuInfo | null>;
  vram: () => number | null;
  hideIncompatible: Accessor<boolean>;
  setHideIncompatible: Setter<boolean>;
  easternOnly: Accessor<boolean>;
  setEasternOnly: Setter<boolean>;
  shown: Accessor<ModelEntry[]>;
  comingSoon: () => ModelEntry[];
  downloaded: (id: string) => boolean;
  compatible: (m: ModelEntry) => boolean;
  isRecommended: (m: ModelEntry) => boolean;
  progress: Accessor<number>;
  speed: Accessor<string>;
  timeRemaining: Accessor<string>;
  status: Accessor<string>;
  totalBytes: () => number;
  completing: Accessor<boolean>;
  fadingOut: Accessor<boolean>;
  close: () => void;
  choose: (id: string) => Promise<void>;
  startDownload: () => Promise<void>;
  resumeCustom: () => Promise<void>;
  cancelOrPause: () => Promise<void>;
  tryAgain: () => Promise<void>;
  deletePartial: () => Promise<void>;
  useModel: () => Promise<void>;
  deleteModel: () => Promise<void>;
  openDownloadFolder: () => Promise<void>;
  backFromDeleteError: () => void;
}
