// Requests to the maker's online service. Inside the shell they run natively (only the
// granted hosts are reachable); in a plain browser they use the page's own fetch.
import { getCurrentLocale, acceptLanguageFor } from "../i18n";
import { nativeFetch } from "./bridge";
import { isInShell } from "./ipc";

export interface ApiFetchOptions {
  method?: string;
  headers?: Record<string, string>;
  body?: string | null;
  signal?: AbortSignal;
}

export function buildHeaders(callerHeaders: Record<string, string> = {}): Record<string, string> {
  const headers: Record<string, string> = {};
  try {
    const lang = acceptLanguageFor(getCurrentLocale());
    if (lang) headers["Accept-Language"] = lang;
  } catch {
    // No locale: no header.
  }
  // A caller's header wins whatever its capitalisation.
  for (const [name, value] of Object.entries(callerHeaders)) {
    for (const existing of Object.keys(headers)) {
      if (existing.toLowerCase() === name.toLowerCase()) delete headers[existing];
    }
    headers[name] = value;
  }
  return headers;
}

export async function apiFetch(url: string, options: ApiFetchOptions = {}): Promise<Response> {
  const headers = buildHeaders(options.headers);
  if (isInShell()) {
    return nativeFetch(url, {
      method: options.method ?? "GET",
      headers,
      body: options.body ?? null,
      signal: options.signal,
    });
  }
  return fetch(url, {
    method: options.method ?? "GET",
    headers,
    body: options.body ?? undefined,
    signal: options.signal,
  });
}

/** Reads an error reply's text: `message`, then `error`, else the status line. */
export async function readApiError(response: Response): Promise<string> {
  try {
    const body = (await response.json()) as { message?: unknown; error?: unknown };
    if (typeof body.message === "string" && body.message) return body.message;
    if (typeof body.error === "string" && body.error) return body.error;
  } catch {
    // Not JSON.
  }
  return `${response.status} ${response.statusText}`.trim();
}
