// What the sign-in flows send: the maker's sign-in endpoints (the web view's fetch with a
// time-out, cookies where asked) and the one native command they use. Each call answers the
// parsed reply or throws with the text the user is shown.
import { getApiBase } from "../services/endpoints";
import type { ExchangedSession } from "../services/makerApi";
import {
  expectAuthCallback as expectCallback,
  trackLoginIntent as trackIntent,
} from "../services/accountCommands";
import { fetchWithTimeout } from "./http";
import { logTag } from "./pkce";

// A session as the maker's service hands it over (exchange, refresh, one-time code).
export type SessionResponse = ExchangedSession;

export type EmailResult = { success: true } | { success: false; error: string };

const api = (path: string) => `${getApiBase()}${path}`;
const JSON_HEADERS = { "Content-Type": "application/json" };

export const REQUIRED = ["accessToken", "expiresAt", "userId", "sessionId"] as const;
export const isComplete = (b: unknown): b is SessionResponse =>
  !!b &&
  typeof b === "object" &&
  REQUIRED.every(
    (k) =>
      typeof (b as Record<string, unknown>)[k] === "string" &&
      (b as Record<string, string>)[k] !== "",
  );
export const messageOf = (err: unknown, fallback: string) =>
  err instanceof Error && err.message ? err.message : fallback;

/** A string `message` of a reply body, else the fallback. */
const bodyMessage = (m: unknown, fallback: string) => (typeof m === "string" && m ? m : fallback);

// The native side takes a sign-in link only while a flow this page started waits for it:
// each flow opens that window as it starts, and each poll keeps it open.
export function expectAuthCallback(renew = false): Promise<unknown> {
  return expectCallback(renew);
}

/** The browser page of a sign-in. */
export function initLoginUrl(query: URLSearchParams): string {
  return `${api("/auth/init-login")}?${query.toString()}`;
}

/** The provider's page that links another sign-in to the signed-in account. */
export async function requestLinkUrl(token: string, query: URLSearchParams): Promise<string> {
  const response = await fetchWithTimeout(`${api("/auth/link-identity")}?${query.toString()}`, {
    headers: { ...JSON_HEADERS, Authorization: `Bearer ${token}` },
    timeout: 10000,
  });
  if (!response.ok) {
    const text = await response.text().catch(() => "");
    console.error("[Auth] ❌ Link response error:", response.status, text);
    let message: string;
    try {
      const body = JSON.parse(text) as { message?: unknown };
      message = bodyMessage(body.message, "Failed to initiate account linking");
    } catch {
      message = `Failed to initiate account linking: ${response.status}`;
    }
    throw new Error(message);
  }
  const body = (await response.json()) as { authUrl?: unknown };
  if (typeof body.authUrl !== "string" || !body.authUrl)
    throw new Error("Server did not return auth URL");
  return body.authUrl;
}

/** One look at a sign-in's outcome by its state. */
export type PollAnswer =
  | { kind: "ready"; sessionId: string }
  | { kind: "failed"; message: string }
  | { kind: "pending" }
  | { kind: "transient" };

export async function pollSession(state: string, intervalMs: number): Promise<PollAnswer> {
  const response = await fetchWithTimeout(api(`/auth/poll-session/${encodeURIComponent(state)}`), {
    timeout: 5000,
  });
  if (!response.ok) {
    console.warn("[Poll] ⚠️ Poll request failed:", response.status);
    return { kind: "transient" };
  }
  const body = (await response.json()) as {
    ready?: boolean;
    sessionId?: string;
    failed?: boolean;
    error?: string;
    errorDescription?: string;
  };
  if (body.failed) {
    console.error("[Poll] ❌ Auth flow failed:", body.error, body.errorDescription);
    return {
      kind: "failed",
      message: body.errorDescription || body.error || "Sign-in failed. Please try again.",
    };
  }
  if (body.ready && typeof body.sessionId === "string" && body.sessionId) {
    console.log("[Poll] ✅ Session ready! Session", logTag(body.sessionId));
    return { kind: "ready", sessionId: body.sessionId };
  }
  console.log("[Poll] ⏳ Session not ready, polling again in", intervalMs, "ms");
  return { kind: "pending" };
}

/** Sends the exchange of a session id (with the flow's PKCE verifier, when it has one). */
export function postExchange(sessionId: string, verifier: string | null): Promise<Response> {
  if (verifier) console.log("[Session Exchange] 🔐 Including PKCE code_verifier");
  return fetchWithTimeout(api(`/auth/exchange-session/${encodeURIComponent(sessionId)}`), {
    method: "POST",
    credentials: "include",
    headers: JSON_HEADERS,
    ...(verifier ? { body: JSON.stringify({ code_verifier: verifier }) } : {}),
    timeout: 10000,
  });
}

/** The session an exchange answered. */
export async function readExchanged(response: Response): Promise<SessionResponse> {
  if (!response.ok) {
    const body = (await response.json().catch(() => ({}))) as { message?: unknown };
    console.error("[Session Exchange] ❌ Server error:", response.status, body);
    throw new Error(bodyMessage(body.message, "Failed to exchange session"));
  }
  const body: unknown = await response.json();
  if (!isComplete(body)) {
    const b = (body ?? {}) as Record<string, unknown>;
    console.error(
      "[Session Exchange] ❌ Invalid response - missing required fields:",
      Object.fromEntries(REQUIRED.map((k) => [k, Boolean(b[k])])),
    );
    throw new Error("Invalid response from server - missing required authentication data");
  }
  return body;
}

/** Sends a token refresh; rejects only when the service cannot be reached. */
export function postRefresh(sessionId: string | undefined): Promise<Response> {
  return fetchWithTimeout(api("/auth/refresh"), {
    method: "POST",
    credentials: "include",
    ...(sessionId
      ? { headers: JSON_HEADERS, body: JSON.stringify({ session_id: sessionId }) }
      : {}),
    timeout: 10000,
  });
}

/** Ends the session on the maker's side. */
export async function postLogout(sessionId: string | undefined): Promise<void> {
  await fetchWithTimeout(api("/auth/logout"), {
    method: "POST",
    credentials: "include",
    headers: JSON_HEADERS,
    ...(sessionId ? { body: JSON.stringify({ session_id: sessionId }) } : {}),
    timeout: 5000,
  });
}

/** Asks for a sign-in e-mail for `state`; the failure's text when the service refuses. */
export async function postMagicLink(email: string, state: string): Promise<EmailResult> {
  const response = await fetchWithTimeout(api("/auth/magic-link"), {
    method: "POST",
    headers: JSON_HEADERS,
    body: JSON.stringify({ email, state }),
    timeout: 15000,
  });
  const body = (await response.json()) as { message?: string; error?: string };
  if (response.ok) return { success: true };
  console.error("[Auth] ❌ Magic link failed:", response.status);
  return { success: false, error: body.message || body.error || "Failed to send magic link" };
}

/** Checks a one-time code: the session it opens, or the failure's text. */
export async function postVerifyOtp(
  email: string,
  code: string,
): Promise<{ session: SessionResponse } | { error: string }> {
  const response = await fetchWithTimeout(api("/auth/verify-otp"), {
    method: "POST",
    headers: JSON_HEADERS,
    body: JSON.stringify({ email, token: code }),
    timeout: 15000,
  });
  const body = (await response.json()) as Record<string, unknown>;
  if (!response.ok) {
    console.error("[Auth] OTP verify failed:", response.status);
    return { error: bodyMessage(body.message ?? body.error, "OTP verification failed") };
  }
  if (!isComplete(body)) {
    console.error("[Auth] OTP verify: incomplete session in response");
    return { error: "Invalid server response" };
  }
  return { session: body };
}

/** Counts a sign-in screen shown (the maker's anonymous usage figures). */
export function trackLoginIntent(): Promise<unknown> {
  return trackIntent();
}
