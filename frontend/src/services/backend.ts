// The call every recording and transcription command goes through: a time-out per command
// class, retries with back-off on connection errors only, and one relaunch of the app when
// the native side stays unreachable. Transcriptions are never retried, so the same audio is
// never transcribed twice.
import { isInShell, rawInvoke } from "./ipc";
import { shellProcess } from "./bridge";
import { t } from "../i18n";

export const TRANSCRIPTION_COMMANDS = new Set([
  "transcribe_audio",
  "stop_audio_recording_and_transcribe",
  "transcribe_open_mic_chunk",
]);

export const timing = {
  commandTimeoutMs: 30_000,
  transcriptionTimeoutMs: 300_000,
  retryDelaysMs: [1000, 2000, 4000],
  restartDelayMs: 1500,
  initTimeoutMs: 10_000,
};
export const MAX_RETRIES = 3;

export class TimeoutError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "TimeoutError";
  }
}

export function withTimeout<T>(promise: Promise<T>, ms: number, message?: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(
      () => reject(new TimeoutError(message ?? `Operation timed out after${ms}ms`)),
      ms,
    );
    promise.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}

function messageOf(err: unknown): string | null {
  return err instanceof Error ? err.message : null;
}

function isConnectionError(err: unknown): boolean {
  const m = messageOf(err);
  if (m === null) return false;
  return (
    m === "TIMEOUT" ||
    m.includes("Connection refused") ||
    m.includes("WebSocket") ||
    m.includes("timeout")
  );
}

let restartAttempted = false;

export function scheduleRestart(): void {
  if (restartAttempted) {
    console.warn("⚠️ Auto-restart already attempted, skipping");
    return;
  }
  restartAttempted = true;
  setTimeout(() => {
    shellProcess.relaunch().catch((err: unknown) => {
      console.error("Auto-restart failed:", err);
      restartAttempted = false;
    });
  }, timing.restartDelayMs);
}

/** Tests only. */
export function resetBackendState(): void {
  restartAttempted = false;
  backendReady = false;
}

let backendReady = false;

export function isBackendReady(): boolean {
  return backendReady;
}

export async function invokeWithRetry<T>(
  command: string,
  args: Record<string, unknown> = {},
  attempt = 0,
): Promise<T> {
  if (!isInShell() || !backendReady) throw new Error(t("errors.webModeFull"));
  const transcription = TRANSCRIPTION_COMMANDS.has(command);
  const limit = transcription ? timing.transcriptionTimeoutMs : timing.commandTimeoutMs;
  try {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const timeout = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(new Error("TIMEOUT")), limit);
    });
    try {
      return await Promise.race([rawInvoke<T>(command, args), timeout]);
    } finally {
      clearTimeout(timer);
    }
  } catch (err) {
    if (isConnectionError(err)) {
      if (transcription) throw new Error(t("errors.transcriptionTimeout", { seconds: "300" }));
      if (attempt < MAX_RETRIES) {
        const delays = timing.retryDelaysMs;
        const wait = delays[Math.min(attempt, delays.length - 1)] ?? 4000;
        await new Promise((r) => setTimeout(r, wait));
        return invokeWithRetry<T>(command, args, attempt + 1);
      }
      scheduleRestart();
      throw new Error(t("errors.connectionLost"));
    }
    const m = messageOf(err);
    if (
      m !== null &&
      (m.includes("command not found") ||
        m.includes("not registered") ||
        m.includes("failed to initialize"))
    ) {
      throw new Error(t("errors.serverInitializing"));
    }
    throw err;
  }
}

/**
 * Confirms the native side answers and clears a recorder left running by an earlier page.
 * Only a success is remembered; `onTimeout` lets the caller show the connection text.
 */
export async function initializeBackendApi(onTimeout?: () => void): Promise<boolean> {
  if (backendReady) return true;
  if (!isInShell()) return false;
  try {
    await withTimeout(
      (async () => {
        await rawInvoke("reset_recording_state").catch(() => undefined);
      })(),
      timing.initTimeoutMs,
    );
    backendReady = true;
    return true;
  } catch (err) {
    if (err instanceof TimeoutError) onTimeout?.();
    return false;
  }
}
