// The bodies of the settings modal's sections, by section key.
import type { JSX } from "solid-js";
import { AccessibilitySection } from "./AccessibilitySection";
import type { UiScaleService } from "../components/uiScale";
import {
  AboutSettingsSection,
  AccountSettingsSection,
  CloudSyncSection,
  CustomizeSection,
  DataSection,
  McpServerSection,
} from "./AccountSections";
import { GpuAccelerationSection, TransformModelSection, VoiceModelSection } from "./ModelSections";
import { CustomModelsSection } from "./CustomModelsSection";
import { AudioInputSection, OutputSection, RecordingSection } from "./AudioSections";
import { HotkeysSection } from "./HotkeysSection";
import { LanguageSection } from "./LanguageSection";

export interface SectionOptions {
  uiScale: UiScaleService;
  appVersion?: () => string;
  /** Opens the model download dialog on a category ("transcription" or "transformation"). */
  openModelDialog?: (category: "transcription" | "transformation") => void;
  /** Opens the custom-model import dialog, and whether it is open. */
  openImport?: () => void;
  importOpen?: () => boolean;
}

export function settingsSections(o: SectionOptions): Partial<Record<string, () => JSX.Element>> {
  const change = (category: "transcription" | "transformation") =>
    o.openModelDialog ? () => o.openModelDialog?.(category) : undefined;
  return {
    account: () => <AccountSettingsSection />,
    "audio-input": () => <AudioInputSection />,
    recording: () => <RecordingSection />,
    hotkeys: () => <HotkeysSection />,
    "voice-model": () => <VoiceModelSection onChangeModel={change("transcription")} />,
    "custom-models": () => (
      <CustomModelsSection onImport={o.openImport} importOpen={o.importOpen} />
    ),
    transform: () => <TransformModelSection onChangeModel={change("transformation")} />,
    gpu: () => <GpuAccelerationSection />,
    output: () => <OutputSection />,
    language: () => <LanguageSection />,
    customize: () => <CustomizeSection />,
    accessibility: () => <AccessibilitySection uiScale={o.uiScale} />,
    "cloud-sync": () => <CloudSyncSection />,
    "mcp-server": () => <McpServerSection />,
    data: () => <DataSection />,
    about: () => <AboutSettingsSection />,
  };
}
