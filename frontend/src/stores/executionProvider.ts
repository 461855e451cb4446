// Which execution provider the speech engines use. Detection that hangs is abandoned
// after a while and the store reports the CPU.
import { createRoot, createSignal } from "solid-js";
import {
  getExecutionProvider,
  type ExecutionProviderInfo,
  type ExecutionProviderRow,
} from "../services/modelCommands";

export type { ExecutionProviderInfo, ExecutionProviderRow };

export const EP_DETECTION_TIMEOUT_MS = 8000;

export const CPU_FALLBACK: ExecutionProviderInfo = {
  active: "cpu",
  preferred: null,
  providers: [],
  status_message: "Execution provider detection timed out; using the CPU",
  is_cpu_fallback: true,
};

export function createExecutionProviderStore(timeoutMs = EP_DETECTION_TIMEOUT_MS) {
  const [info, setInfo] = createSignal<ExecutionProviderInfo | null>(null);
  const [isLoading, setIsLoading] = createSignal(false);
  const [isDone, setIsDone] = createSignal(false);
  let running: Promise<void> | null = null;

  function initialize(): Promise<void> {
    if (running) {
      console.log("[EP Store] Init already in flight, returning existing promise");
      return running;
    }
    setIsLoading(true);
    const started = performance.now();
    running = (async () => {
      let timer: ReturnType<typeof setTimeout> | undefined;
      const timeout = new Promise<"timeout">((resolve) => {
        timer = setTimeout(() => resolve("timeout"), timeoutMs);
      });
      try {
        const result = await Promise.race([getExecutionProvider(), timeout]);
        if (result === "timeout") {
          console.warn(
            `[EP Store] GPU detection timed out after ${timeoutMs}ms - defaulting to CPU`,
          );
          setInfo(CPU_FALLBACK);
        } else {
          setInfo(result);
          console.log(
            `[EP Store] Detected: ${result.active} (CPU fallback: ${result.is_cpu_fallback}, ${Math.round(performance.now() - started)}ms)`,
          );
        }
      } catch (err) {
        console.warn("[EP Store] Failed to get execution provider:", err);
      } finally {
        clearTimeout(timer);
        setIsLoading(false);
        setIsDone(true);
        running = null;
      }
    })();
    return running;
  }

  return {
    info,
    isLoading,
    /** The first detection has ended (with an answer, a time-out or a failure). */
    isDone,
    active: () => info()?.active ?? "cpu",
    preferred: () => info()?.preferred ?? null,
    isCpuFallback: () => info()?.is_cpu_fallback ?? true,
    initialize,
  };
}

export type ExecutionProviderStore = ReturnType<typeof createExecutionProviderStore>;

export const executionProviderStore: ExecutionProviderStore = createRoot(() =>
  createExecutionProviderStore(),
);
