// Release notes are outside text: escape first, then add only headings, bold, code, list
// items and line breaks. Never links, never attributes.
export function renderReleaseNotes(markdown: string): string {
  let html = markdown.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  html = html
    .replace(/^### (.*)$/gm, "<h3>$1</h3>")
    .replace(/^## (.*)$/gm, "<h2>$1</h2>")
    .replace(/^# (.*)$/gm, "<h1>$1</h1>")
    .replace(/\*\*(.+?)\*\*/g, "<strong>$1</strong>")
    .replace(/`([^`]+)`/g, "<code>$1</code>")
    .replace(/^[-*] (.*)$/gm, "<li>$1</li>")
    .replace(/(?:<li>.*<\/li>\n?)+/g, (run) => `<ul>${run.replace(/\n/g, "")}</ul>`)
    .replace(/\n(?!<h[123]>|<ul>|<li>)/g, "<br>");
  return html.replace(/\n/g, "");
}

/** "1.2.0-beta.7" → "beta.7"; "0.9.2" → "v0.9.2". */
export function versionLabel(version: string): string {
  const m = /-beta\.(\d+)/.exec(version);
  return m ? `beta.${m[1]}` : `v${version}`;
}

/** The address without scheme, user information and a leading "www.". */
export function displayAddress(url: string): string {
  try {
    const u = new URL(url);
    const host = u.host.replace(/^www\./i, "");
    const rest = `${u.pathname === "/" ? "" : u.pathname}${u.search}${u.hash}`;
    return `${host}${rest}`;
  } catch {
    return url
      .replace(/^[a-z]+:\/\//i, "")
      .replace(/^[^@/]*@/, "")
      .replace(/^www\./i, "");
  }
}
