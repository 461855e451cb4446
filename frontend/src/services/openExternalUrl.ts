// Outside links (terms, privacy, help, community) open in the user's browser, never in
// the app's own web view.
import { getPlatform } from "./platform";
import { isInShell, safeInvoke } from "./ipc";

const COMMAND_BY_PLATFORM = {
  wsl: "open_url_wsl",
  windows: "open_url_windows",
  macos: "open_url_mac",
  linux: "open_url_linux",
  unknown: "open_url_linux",
} as const;

export async function openExternalUrl(url: string): Promise<void> {
  if (!isInShell()) {
    window.open(url, "_blank", "noopener,noreferrer");
    return;
  }
  await safeInvoke(COMMAND_BY_PLATFORM[getPlatform()], { url });
}

/**
 * Click handler for anchors: keeps the web view where it is and hands the link to the
 * system browser. Install once on the document so every outside link is covered.
 */
export function interceptExternalLinks(root: Document = document): () => void {
  const onClick = (event: MouseEvent) => {
    if (event.defaultPrevented || event.button > 1) return;
    const target = event.target as Element | null;
    const anchor = target?.closest?.("a[href]") as HTMLAnchorElement | null;
    if (!anchor) return;
    const href = anchor.getAttribute("href") ?? "";
    let parsed: URL;
    try {
      parsed = new URL(href, window.location.href);
    } catch {
      return;
    }
    if (!/^(https?|mailto):$/i.test(parsed.protocol) || parsed.origin === window.location.origin)
      return;
    event.preventDefault();
    void openExternalUrl(parsed.href);
  };
  root.addEventListener("click", onClick, true);
  root.addEventListener("auxclick", onClick, true);
  return () => {
    root.removeEventListener("click", onClick, true);
    root.removeEventListener("auxclick", onClick, true);
  };
}
