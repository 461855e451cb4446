// Short class messages for the error bubble under the record button. Fixed English texts.
import { buildModeWord } from "../../config";

export type ErrorType =
  "model_missing" | "gpu_error" | "audio_device" | "server_offline" | "generic";
export type ErrorAction = "openDownloadModal" | "openGpuSettings" | "openAudioSettings" | "retry";

/**
 * `kind`: the kind of the command failure the message came from. A model the native side
 * found missing ("model_not_found") is one whatever its wording; otherwise the text decides.
 */
export function classifyRecordingError(
  message: string,
  kind: string | null = null,
): {
  message: string;
  type: ErrorType;
  action: ErrorAction | null;
} {
  const m = message.toLowerCase();
  if (
    kind === "model_not_found" ||
    (m.includes("model") && ["not found", "download", "missing"].some((w) => m.includes(w)))
  ) {
    return { message: "Model missing", type: "model_missing", action: "openDownloadModal" };
  }
  if (["cuda", "gpu", "directml", "onnx"].some((w) => m.includes(w))) {
    return { message: "GPU unavailable", type: "gpu_error", action: "openGpuSettings" };
  }
  // "mic" as a word only: "dynamic" or "atomic" in a message say nothing about a microphone.
  if (["microphone", "audio", "input device"].some((w) => m.includes(w)) || /\bmic\b/.test(m)) {
    return {
      message: "Microphone not detected",
      type: "audio_device",
      action: "openAudioSettings",
    };
  }
  if (["server", "offline", "connection"].some((w) => m.includes(w))) {
    return {
      message: `${buildModeWord()} server offline`,
      type: "server_offline",
      action: "retry",
    };
  }
  return { message, type: "generic", action: null };
}
