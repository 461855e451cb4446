// The live preview under the record button: 30 words a page, a page turn while more words
// wait, and a fade-out 10 s after the final segment.
import { createSignal } from "solid-js";
import { cleanText } from "../../recording/textPipeline";
import { useSettings } from "../../stores/settings";

/** What a transcription segment says of itself, beside its text. */
export interface SegmentFlags {
  isTransformed?: boolean;
  isOriginalBeforeTransform?: boolean;
  originalText?: string;
  isSilence?: boolean;
}

export const previewTiming = {
  pageTurnMs: 1500,
  fadeMs: 300,
  transformGlowMs: 600,
  hideMs: 10_000,
  hideFadeMs: 500,
};
export const WORDS_PER_PAGE = 30;

export function createPreviewStore() {
  const [text, setText] = createSignal("");
  const [isVisible, setVisible] = createSignal(false);
  const [isFading, setFading] = createSignal(false);
  const [pageIndex, setPageIndex] = createSignal(0);
  const [isSilenceResult, setSilence] = createSignal(false);
  const [isShowingOriginal, setShowingOriginal] = createSignal(false);
  const [isTransforming, setTransforming] = createSignal(false);
  // The whole text of the latest segment: the expanded view shows all of it, not only the
  // page of 30 words on show.
  const [fullText, setFullText] = createSignal("");
  let hideTimer: ReturnType<typeof setTimeout> | undefined;
  let hideFadeTimer: ReturnType<typeof setTimeout> | undefined;
  let turnTimer: ReturnType<typeof setTimeout> | undefined;
  let turnFadeTimer: ReturnType<typeof setTimeout> | undefined;
  let glowTimer: ReturnType<typeof setTimeout> | undefined;
  let turnScheduled = false;
  let words: string[] = [];

  const page = () =>
    words
      .slice(pageIndex() * WORDS_PER_PAGE, pageIndex() * WORDS_PER_PAGE + WORDS_PER_PAGE)
      .join(" ");
  const cancelTurn = () => {
    clearTimeout(turnTimer);
    clearTimeout(turnFadeTimer);
    turnScheduled = false;
  };
  const cleanup = () => {
    clearTimeout(hideTimer);
    clearTimeout(hideFadeTimer);
    clearTimeout(glowTimer);
    cancelTurn();
  };

  function handleSegment(segment: string, isFinal: boolean, flags: SegmentFlags = {}): void {
    clearTimeout(hideTimer);
    clearTimeout(hideFadeTimer);
    clearTimeout(glowTimer);
    if (flags.isOriginalBeforeTransform) {
      setShowingOriginal(true);
      setTransforming(false);
    } else if (flags.isTransformed) {
      setTransforming(true);
      glowTimer = setTimeout(() => {
        setTransforming(false);
        setShowingOriginal(false);
      }, previewTiming.transformGlowMs);
    } else {
      setTransforming(false);
      setShowingOriginal(false);
    }
    setSilence(flags.isSilence === true);
    const s = useSettings().settings();
    const cleaned = flags.isSilence === true ? segment : cleanText(segment, s, false);
    words = cleaned.trim().split(" ").filter(Boolean);
    setFullText(words.join(" "));
    if (!isFading()) setText(page());
    if (words.length > (pageIndex() + 1) * WORDS_PER_PAGE && !turnScheduled) {
      turnScheduled = true;
      turnTimer = setTimeout(() => {
        setFading(true);
        turnFadeTimer = setTimeout(() => {
          setPageIndex((n) => n + 1);
          setFading(false);
          turnScheduled = false;
          setText(page());
        }, previewTiming.fadeMs);
      }, previewTiming.pageTurnMs);
    }
    setVisible(true);
    if (!turnScheduled) setFading(false);
    if (isFinal) {
      cancelTurn();
      hideTimer = setTimeout(() => {
        setFading(true);
        hideFadeTimer = setTimeout(() => {
          setVisible(false);
          setText("");
          setFullText("");
          setFading(false);
          setPageIndex(0);
        }, previewTiming.hideFadeMs);
      }, previewTiming.hideMs);
    }
  }

  function reset(): void {
    cleanup();
    words = [];
    setText("");
    setFullText("");
    setVisible(false);
    setFading(false);
    setPageIndex(0);
    setSilence(false);
    setShowingOriginal(false);
    setTransforming(false);
  }

  return {
    text,
    fullText,
    isVisible,
    isFading,
    pageIndex,
    isSilenceResult,
    isShowingOriginal,
    isTransforming,
    handleSegment,
    reset,
    cleanup,
  };
}

export type PreviewStore = ReturnType<typeof createPreviewStore>;
