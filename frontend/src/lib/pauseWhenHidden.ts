// While the window is hidden or minimised nobody sees the pages move: every CSS animation
// holds still (global.css pauses them under the mark set here) and picks up where it was when
// the window comes back.
export const HIDDEN_MARK = "data-window-hidden";

export function pauseAnimationsWhenHidden(doc: Document = document): () => void {
  const sync = () => {
    if (doc.visibilityState === "hidden") doc.documentElement.setAttribute(HIDDEN_MARK, "");
    else doc.documentElement.removeAttribute(HIDDEN_MARK);
  };
  sync();
  doc.addEventListener("visibilitychange", sync);
  return () => doc.removeEventListener("visibilitychange", sync);
}
