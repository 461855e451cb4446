// The two ways the account code talks to the maker's service: the web view's own fetch
// with a time-out (sign-in calls, cookies included where asked), and the shell's native
// fetch with the user's bearer token.
import { apiFetch, type ApiFetchOptions } from "../services/apiFetch";

export interface TimeoutOptions {
  method?: string;
  headers?: Record<string, string>;
  body?: string;
  credentials?: RequestCredentials;
  timeout?: number;
}

export const DEFAULT_FETCH_TIMEOUT_MS = 10000;

export async function fetchWithTimeout(
  url: string,
  options: TimeoutOptions = {},
): Promise<Response> {
  const { timeout = DEFAULT_FETCH_TIMEOUT_MS, ...init } = options;
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeout);
  try {
    return await fetch(url, { ...init, signal: controller.signal });
  } catch (err) {
    if (controller.signal.aborted) throw new Error(`Request timed out after ${timeout}ms`);
    throw err;
  } finally {
    clearTimeout(timer);
  }
}

type TokenSource = () => Promise<string | null>;
let tokenSource: TokenSource = async () => null;

/** The account service installs its `ensureValidToken` here. */
export function setTokenSource(fn: TokenSource): void {
  tokenSource = fn;
}

/** `apiFetch` with the bearer token; null, and no request, without a usable sign-in. */
export async function authorizedFetch(
  url: string,
  options: ApiFetchOptions = {},
): Promise<Response | null> {
  const token = await tokenSource();
  if (!token) return null;
  return apiFetch(url, {
    ...options,
    headers: { ...(options.headers ?? {}), Authorization: `Bearer ${token}` },
  });
}
