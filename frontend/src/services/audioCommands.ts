// The microphone's native commands, typed: the input devices, the voice-activity threshold and
// the level test of the audio settings.
import { mustInvoke, safeInvoke } from "./ipc";

export interface AudioInputDevice {
  id: string;
  name: string;
}

export const getAudioInputDevices = () => mustInvoke<AudioInputDevice[]>("get_audio_input_devices");

export const setVadThreshold = (threshold: number) =>
  safeInvoke("set_vad_threshold", { threshold });

export const startVadTest = (deviceId: string | null) => mustInvoke("start_vad_test", { deviceId });

export const stopVadTest = () => safeInvoke("stop_vad_test");
