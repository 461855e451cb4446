// The page's recent results: the current one and an in-memory history, newest first.
import { createStore, produce } from "solid-js/store";

export interface HistoryItem {
  id: string;
  text: string;
  timestamp: Date;
  language: string;
  model: string;
  duration: number;
}

interface TranscriptionState {
  isRecording: boolean;
  isTranscribing: boolean;
  currentResult: HistoryItem | null;
  history: HistoryItem[];
  error: string | null;
  progress: number;
}

const initial = (): TranscriptionState => ({
  isRecording: false,
  isTranscribing: false,
  currentResult: null,
  history: [],
  error: null,
  progress: 0,
});

const [state, setState] = createStore<TranscriptionState>(initial());

export const transcription = {
  state,
  completeTranscription(item: HistoryItem) {
    setState(
      produce((s) => {
        s.isTranscribing = false;
        s.currentResult = item;
        s.history.unshift(item);
        s.progress = 100;
      }),
    );
  },
  clearCurrentResult: () => setState({ currentResult: null, progress: 0 }),
  startRecording: () => setState({ isRecording: true, error: null, progress: 0 }),
  stopRecording: () => setState({ isRecording: false }),
  startTranscription: () => setState({ isTranscribing: true, error: null, progress: 0 }),
  updateProgress: (n: number) => setState({ progress: Math.min(100, Math.max(0, n)) }),
  setError: (text: string) =>
    setState({ isRecording: false, isTranscribing: false, error: text, progress: 0 }),
  clearError: () => setState({ error: null }),
  removeFromHistory: (id: string) => setState("history", (h) => h.filter((i) => i.id !== id)),
  clearHistory: () => setState({ history: [] }),
  reset: () => setState(initial()),
};
