// A title's tooltip for the keyboard: the web view shows a title only under the pointer, so a
// control reached by Tab shows its title in a page-drawn tooltip below it (the look of the
// "?" hints) for as long as it keeps the keyboard focus. A control whose title sits on a part
// of it (an icon inside a button) names that text in `data-focus-tooltip`.

export function installFocusTooltips(doc: Document = document): () => void {
  let tip: HTMLDivElement | null = null;
  let owner: HTMLElement | null = null;
  let frame = 0;

  const hide = () => {
    cancelAnimationFrame(frame);
    tip?.remove();
    tip = null;
    owner = null;
  };
  const place = () => {
    if (!tip || !owner) return;
    if (!owner.isConnected || doc.activeElement !== owner) return hide();
    const r = owner.getBoundingClientRect();
    const w = tip.offsetWidth;
    const centre = r.left + r.width / 2;
    const width = doc.documentElement.clientWidth;
    const left = Math.min(Math.max(8, centre - w / 2), Math.max(8, width - 8 - w));
    tip.style.left = `${left}px`;
    tip.style.top = `${r.bottom + 6}px`;
    tip.style.setProperty("--arrow", `${centre - left}px`);
  };
  const onFocusIn = (e: FocusEvent) => {
    hide();
    const el = e.target;
    if (!(el instanceof HTMLElement)) return;
    // Its own title, the title of a part of it, or (a checkbox in its label) its label's.
    const labels = (el as HTMLInputElement).labels;
    const text = (
      el.getAttribute("title") ??
      el.getAttribute("data-focus-tooltip") ??
      labels?.[0]?.getAttribute("title")
    )?.trim();
    if (!text || !el.matches(":focus-visible")) return;
    owner = el;
    tip = doc.createElement("div");
    tip.className = "hint-tooltip focus-tooltip";
    tip.setAttribute("role", "tooltip");
    tip.textContent = text;
    doc.body.appendChild(tip);
    // Placed once it has its width, and again when the control moves (a scroll, also the one
    // that brings a control reached by Tab into view); it goes when the control leaves.
    frame = requestAnimationFrame(place);
  };
  const onPointer = () => hide();
  const onScroll = () => {
    if (!tip) return;
    cancelAnimationFrame(frame);
    frame = requestAnimationFrame(place);
  };

  doc.addEventListener("focusin", onFocusIn);
  doc.addEventListener("focusout", hide);
  doc.addEventListener("pointerdown", onPointer, true);
  doc.addEventListener("scroll", onScroll, true);
  return () => {
    hide();
    doc.removeEventListener("focusin", onFocusIn);
    doc.removeEventListener("focusout", hide);
    doc.removeEventListener("pointerdown", onPointer, true);
    doc.removeEventListener("scroll", onScroll, true);
  };
}
