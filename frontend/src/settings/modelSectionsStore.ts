// The state of the model sections: the Voice Model section's selected model (its name and row,
// the GPU line, the CPU badge when the engines fell back to the processor, the models folder)
// and the GPU Acceleration section's execution-provider choice.
import { createEffect, createSignal, on, onCleanup, onMount } from "solid-js";
import { t } from "../i18n";
import { isMac, isWindows } from "../hotkeys/platform";
import { getModelById } from "../models/catalog";
import { customModelChanged, getCustomModelInfo } from "../models/customModels";
import { modelStore } from "../models/modelStore";
import {
  getExecutionProvider,
  getModelsDir,
  openDirectory,
  setPreferredExecutionProvider,
  type ExecutionProviderInfo,
} from "../services/modelCommands";
import { executionProviderStore } from "../stores/executionProvider";
import { isInShell } from "../services/platform";
import { useSettings } from "../stores/settings";
import { getGpuInfo } from "../stores/systemContext";

export const modelSectionTiming = { highlightMs: 1500, errorToastMs: 5000 };

export function createVoiceModel() {
  const store = useSettings();
  const [gpuText, setGpuText] = createSignal<string | null>(null);
  const [cpuFallback, setCpuFallback] = createSignal(false);
  const [customName, setCustomName] = createSignal<string | null>(null);
  const selected = () => modelStore.state().selectedModel;
  const exists = () => modelStore.state().modelExists;
  const entry = () => getModelById(selected());
  const row = () => store.availableModels().find((m) => m.value === selected());

  onMount(() => {
    if (!isInShell()) return;
    void getGpuInfo()
      .then((g) => setGpuText(g.displayString))
      .catch(() => setGpuText(null));
    getExecutionProvider()
      .then((r) => setCpuFallback(r?.is_cpu_fallback === true))
      .catch(() => setCpuFallback(false));
  });
  createEffect(
    on([customModelChanged, selected], ([, id]) => {
      if (id !== "custom") return;
      getCustomModelInfo()
        .then((info) => setCustomName(info?.name ?? null))
        .catch(() => setCustomName(null));
    }),
  );

  const name = () => {
    if (selected() === "custom") return customName() ?? t("modelSelector.customModel");
    // The settings' model rows only list the tensor-library models; the catalogue names the rest.
    return row()?.label ?? entry()?.name ?? selected();
  };
  const openDirLabel = () =>
    isWindows()
      ? t("modelSettings.openModelsDirWindows")
      : isMac()
        ? t("modelSettings.openModelsDirMac")
        : t("modelSettings.openModelsDirOther");
  const openModelsDir = async () => {
    try {
      await openDirectory(await getModelsDir());
    } catch (err) {
      console.warn("[ModelSection] Failed to open models directory:", err);
    }
  };

  return {
    store,
    gpuText,
    cpuFallback,
    selected,
    exists,
    entry,
    row,
    name,
    openDirLabel,
    openModelsDir,
  };
}

/** The GPU Acceleration section's state: the providers as detected, the preference chosen now
 * and at load (a change applies after a restart), and a failed save's text for a while. */
export function createGpuAcceleration() {
  const [status, setStatus] = createSignal<ExecutionProviderInfo | null>(null);
  const [atLoad, setAtLoad] = createSignal("auto");
  const [choice, setChoice] = createSignal("auto");
  const [loading, setLoading] = createSignal(true);
  const [error, setError] = createSignal("");
  let errorTimer: ReturnType<typeof setTimeout> | undefined;
  let alive = true;
  onCleanup(() => {
    alive = false;
    clearTimeout(errorTimer);
  });

  onMount(() => {
    if (!isInShell()) {
      setLoading(false);
      return;
    }
    // Wait for the store's own detection, so the two never run at the same time.
    const load = async () => {
      try {
        const reply = await getExecutionProvider();
        if (!alive) return;
        setStatus(reply);
        setAtLoad(reply.preferred ?? "auto");
        setChoice(reply.preferred ?? "auto");
      } catch (err) {
        console.warn("[GpuAcceleration] Failed to load EP status:", err);
      }
      if (alive) setLoading(false);
    };
    if (executionProviderStore.isDone() || !executionProviderStore.isLoading()) {
      void load();
      return;
    }
    createEffect(
      on(executionProviderStore.isLoading, (busy, was) => {
        if (!busy && was) void load();
      }),
    );
  });

  const choose = async (provider: string) => {
    if (provider === choice()) return;
    const previous = choice();
    setChoice(provider);
    try {
      await setPreferredExecutionProvider(provider);
      setError("");
    } catch (err) {
      console.warn("[GpuAcceleration] Failed to set provider:", err);
      // The preference was not saved: the radio goes back to what is in effect.
      setChoice(previous);
      setError(err instanceof Error ? err.message : String(err));
      clearTimeout(errorTimer);
      errorTimer = setTimeout(() => setError(""), modelSectionTiming.errorToastMs);
    }
  };

  return { status, atLoad, choice, loading, error, choose };
}
