// Sign-in flows and token upkeep. Sign-in runs in the user's browser; the outcome comes
// back through the app's own link (deep-link events) or by polling the API for our random
// state, whichever is first. Either way a session id is exchanged for the access token.
//
// Flow memory lives at module level so a re-created service (module reload) replaces the
// event listeners instead of adding a second pair.
import { createRoot, createSignal } from "solid-js";
import { listen } from "../lib/bridge";
import { getApiBase } from "../services/endpoints";
import type { ExchangedSession } from "../services/makerApi";
import { isInShell, safeInvoke } from "../services/ipc";
import { openExternalUrl } from "../services/openExternalUrl";
import { getPlatform } from "../services/platform";
import { authStore as defaultStore, type AuthStore } from "./authStore";
import { fetchWithTimeout, setTokenSource } from "./http";
import { maskEmail } from "./jwt";
import { codeChallenge, generateCodeVerifier, logTag, randomState } from "./pkce";

export const AUTH_CONFIG = {
  refreshBufferSeconds: 60,
  maxRetryAttempts: 3,
  initialRetryDelayMs: 1000,
  maxRetryDelayMs: 10000,
  pollIntervalMs: 2000,
  pollTimeoutMs: 300000,
};

// A session as the maker's service hands it over (exchange, refresh, one-time code).
export type SessionResponse = ExchangedSession;

export type EmailResult = { success: true } | { success: false; error: string };

type FlowKind = "none" | "browser" | "link" | "magic";

// What a sign-in in progress holds. The verifier goes nowhere but the exchange.
const flow = {
  kind: "none" as FlowKind,
  verifier: null as string | null,
  poll: null as AbortController | null,
  offSuccess: null as (() => void) | null,
  offError: null as (() => void) | null,
  listenersRegistered: false,
  exchanging: false,
};

// Reactive: a browser sign-in or link waits for its outcome (the status overlay shows).
const [browserWaiting, setBrowserWaiting] = createRoot(() => createSignal(false));
export { browserWaiting };

export function resetFlowMemoryForTests(): void {
  setBrowserWaiting(false);
  flow.poll?.abort();
  flow.offSuccess?.();
  flow.offError?.();
  Object.assign(flow, {
    kind: "none",
    verifier: null,
    poll: null,
    offSuccess: null,
    offError: null,
    listenersRegistered: false,
    exchanging: false,
  });
}

const REQUIRED = ["accessToken", "expiresAt", "userId", "sessionId"] as const;
const isComplete = (b: unknown): b is SessionResponse =>
  !!b &&
  typeof b === "object" &&
  REQUIRED.every(
    (k) =>
      typeof (b as Record<string, unknown>)[k] === "string" &&
      (b as Record<string, string>)[k] !== "",
  );
const messageOf = (err: unknown, fallback: string) =>
  err instanceof Error && err.message ? err.message : fallback;

class TransportError extends Error {}

export type PollResult =
  | { kind: "ready"; sessionId: string }
  | { kind: "failed"; message: string }
  | { kind: "timeout" }
  | { kind: "aborted" };
type ProbeResult = PollResult | { kind: "pending" } | { kind: "transient" };

function wait(ms: number, signal: AbortSignal): Promise<boolean> {
  return new Promise((resolve) => {
    if (signal.aborted) return resolve(false);
    const timer = setTimeout(() => {
      signal.removeEventListener("abort", onAbort);
      resolve(true);
    }, ms);
    const onAbort = () => {
      clearTimeout(timer);
      resolve(false);
    };
    signal.addEventListener("abort", onAbort, { once: true });
  });
}

export async function pollUntil(
  signal: AbortSignal,
  intervalMs: number,
  timeoutMs: number,
  probe: () => Promise<ProbeResult>,
): Promise<PollResult> {
  const start = Date.now();
  while (!signal.aborted) {
    if (Date.now() - start > timeoutMs) return { kind: "timeout" };
    let result: ProbeResult;
    try {
      result = await probe();
    } catch {
      if (!(await wait(intervalMs, signal))) return { kind: "aborted" };
      continue;
    }
    if (signal.aborted) return { kind: "aborted" };
    if (result.kind === "ready" || result.kind === "failed") return result;
    if (!(await wait(intervalMs, signal))) return { kind: "aborted" };
  }
  return { kind: "aborted" };
}

// The native side takes a sign-in link only while a flow this page started waits for it:
// each flow opens that window as it starts, and each poll keeps it open.
function expectCallback(renew = false): Promise<unknown> {
  return safeInvoke("expect_auth_callback", renew ? { renew: true } : {});
}

export interface AuthServiceDeps {
  store?: AuthStore;
  /** Called after every interactive sign-in has stored its session (cloud sync reconciles). */
  onSignedIn?: () => void;
}

const signInListeners = new Set<() => void>();
export function addSignInListener(fn: () => void): () => void {
  signInListeners.add(fn);
  return () => signInListeners.delete(fn);
}

export function createAuthService({ store = defaultStore }: AuthServiceDeps = {}) {
  const api = (path: string) => `${getApiBase()}${path}`;
  let refreshing: Promise<boolean> | null = null;

  async function init(): Promise<void> {
    console.log("[Auth Service] Initializing...");
    await registerGlobalListeners();
    await store.init();
    const token = await store.getAccessToken();
    if (token && (await store.isTokenExpired(AUTH_CONFIG.refreshBufferSeconds))) {
      console.log("[Auth Service] Token expired on init, refreshing...");
      await refreshToken();
    }
    console.log("[Auth Service] Initialization complete");
  }

  async function registerGlobalListeners(): Promise<void> {
    if (!isInShell()) return;
    if (flow.offSuccess) {
      console.log("[Auth Service] Cleaning up old success listener...");
      flow.offSuccess();
      flow.offSuccess = null;
      flow.listenersRegistered = false;
    }
    if (flow.offError) {
      console.log("[Auth Service] Cleaning up old error listener...");
      flow.offError();
      flow.offError = null;
      flow.listenersRegistered = false;
    }
    if (flow.listenersRegistered) {
      console.log(
        "[Auth Service] Global listeners already registered (from previous instance), skipping...",
      );
      return;
    }
    flow.listenersRegistered = true;
    flow.offSuccess = await listen<string>(
      "auth-callback-success",
      (e) => void onCallbackSuccess(e.payload),
    );
    flow.offError = await listen<string>("auth-callback-error", (e) => onCallbackError(e.payload));
  }

  async function onCallbackSuccess(sessionId: unknown): Promise<void> {
    // Any program on this machine can open our link. Only a sign-in this page started
    // may take a session from it, or a forged link could sign the user into someone
    // else's account.
    if (flow.kind === "none") {
      console.warn("[Auth] Ignoring sign-in callback: no sign-in in progress");
      return;
    }
    if (typeof sessionId !== "string" || sessionId === "") return;
    if (flow.exchanging) {
      console.log("[Auth] Session exchange already in progress, ignoring callback");
      return;
    }
    stopPolling();
    await exchangeSession(sessionId);
  }

  function onCallbackError(message: unknown): void {
    if (flow.kind === "none") return;
    console.error("[Auth] ❌ Sign-in callback error:", message);
    stopPolling();
    endFlow();
    store.setError(
      typeof message === "string" && message ? message : "Sign-in failed. Please try again.",
    );
    store.setLoading(false);
  }

  function endFlow(): void {
    setBrowserWaiting(false);
    flow.kind = "none";
    flow.verifier = null;
  }

  async function initiateLogin(): Promise<void> {
    if (store.isAuthLoading()) return;
    store.clearError();
    store.setLoading(true);
    stopPolling();
    try {
      const verifier = generateCodeVerifier();
      flow.verifier = verifier;
      flow.kind = "browser";
      const challenge = await codeChallenge(verifier);
      const state = randomState();
      const query = new URLSearchParams({
        code_challenge: challenge,
        code_challenge_method: "S256",
        desktop: "1",
        state,
        platform: getPlatform(),
      });
      console.log("[Auth] 🔐 Opening browser sign-in, state", logTag(state));
      await expectCallback();
      await openExternalUrl(`${api("/auth/init-login")}?${query.toString()}`);
      setBrowserWaiting(true);
      void startSessionPolling(state);
    } catch (err) {
      console.error("[Auth] ❌ Failed to initiate login:", err);
      store.setError(messageOf(err, "Failed to initiate login"));
      store.setLoading(false);
      endFlow();
    }
  }

  async function linkAccount(provider = "google"): Promise<void> {
    store.clearError();
    store.setLoading(true);
    stopPolling();
    try {
      const token = await store.getAccessToken();
      if (!token) throw new Error("Not authenticated");
      const verifier = generateCodeVerifier();
      flow.verifier = verifier;
      flow.kind = "link";
      const state = randomState();
      const query = new URLSearchParams({
        provider,
        code_challenge: await codeChallenge(verifier),
        code_challenge_method: "S256",
        state,
        platform: getPlatform(),
      });
      const response = await fetchWithTimeout(`${api("/auth/link-identity")}?${query.toString()}`, {
        headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
        timeout: 10000,
      });
      if (!response.ok) {
        const text = await response.text().catch(() => "");
        console.error("[Auth] ❌ Link response error:", response.status, text);
        let message: string;
        try {
          const body = JSON.parse(text) as { message?: unknown };
          message =
            typeof body.message === "string" && body.message
              ? body.message
              : "Failed to initiate account linking";
        } catch {
          message = `Failed to initiate account linking: ${response.status}`;
        }
        throw new Error(message);
      }
      const body = (await response.json()) as { authUrl?: unknown };
      if (typeof body.authUrl !== "string" || !body.authUrl)
        throw new Error("Server did not return auth URL");
      await expectCallback();
      await openExternalUrl(body.authUrl);
      setBrowserWaiting(true);
      void startSessionPolling(state);
    } catch (err) {
      console.error("[Auth] ❌ Failed to initiate account linking:", err);
      store.setError(messageOf(err, "Failed to link account"));
      store.setLoading(false);
      endFlow();
    }
  }

  async function probe(state: string): Promise<ProbeResult> {
    const response = await fetchWithTimeout(
      api(`/auth/poll-session/${encodeURIComponent(state)}`),
      { timeout: 5000 },
    );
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
      if (flow.exchanging) {
        console.log("[Poll] ⚠️ Session exchange already in progress, stopping poll");
        return { kind: "failed", message: "" };
      }
      return { kind: "ready", sessionId: body.sessionId };
    }
    console.log("[Poll] ⏳ Session not ready, polling again in", AUTH_CONFIG.pollIntervalMs, "ms");
    return { kind: "pending" };
  }

  async function startSessionPolling(state: string): Promise<void> {
    const controller = new AbortController();
    flow.poll = controller;
    console.log(
      "[Poll] 🎯 Starting poll for state",
      logTag(state),
      "timeout",
      AUTH_CONFIG.pollTimeoutMs / 1000,
      "s",
    );
    const result = await pollUntil(
      controller.signal,
      AUTH_CONFIG.pollIntervalMs,
      AUTH_CONFIG.pollTimeoutMs,
      () => {
        void expectCallback(true);
        return probe(state);
      },
    );
    if (flow.poll === controller) flow.poll = null;
    switch (result.kind) {
      case "ready":
        await exchangeSession(result.sessionId);
        break;
      case "failed":
        if (result.message) {
          store.setError(result.message);
          endFlow();
        }
        store.setLoading(false);
        break;
      case "timeout":
        console.log("[Poll] ⏰ Polling timeout reached, stopping");
        endFlow();
        store.setLoading(false);
        break;
      case "aborted":
        console.log("[Poll] 🛑 Polling stopped (aborted)");
        break;
    }
  }

  function stopPolling(): void {
    if (flow.poll) {
      flow.poll.abort();
      flow.poll = null;
      console.log("[Auth] 🛑 Polling stopped manually");
    }
  }

  function cancelLogin(): void {
    console.log(
      "[Auth] 🚫 Login UI dismissed by user (auth flow still valid if completed in browser)",
    );
    setBrowserWaiting(false);
    store.setLoading(false);
    store.clearError();
  }

  async function exchangeSession(sessionId: string): Promise<void> {
    // The mark makes the poll and the deep link exclusive, whichever arrives first.
    if (flow.exchanging) return;
    flow.exchanging = true;
    console.log("[Session Exchange] 🔄 Starting exchange for session", logTag(sessionId));
    store.clearError();
    store.setLoading(true);
    const verifier = flow.verifier;
    try {
      if (verifier) console.log("[Session Exchange] 🔐 Including PKCE code_verifier");
      const response = await fetchWithTimeout(
        api(`/auth/exchange-session/${encodeURIComponent(sessionId)}`),
        {
          method: "POST",
          credentials: "include",
          headers: { "Content-Type": "application/json" },
          ...(verifier ? { body: JSON.stringify({ code_verifier: verifier }) } : {}),
          timeout: 10000,
        },
      );
      flow.verifier = null;
      if (!response.ok) {
        const body = (await response.json().catch(() => ({}))) as { message?: unknown };
        console.error("[Session Exchange] ❌ Server error:", response.status, body);
        throw new Error(
          typeof body.message === "string" && body.message
            ? body.message
            : "Failed to exchange session",
        );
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
      await persistSessionResponse(body);
      console.log("[Session Exchange] ✅ Exchange complete!");
    } catch (err) {
      console.error("[Session Exchange] ❌ Failed:", err instanceof Error ? err.message : err);
      store.setError(messageOf(err, "Failed to complete login"));
      flow.verifier = null;
    } finally {
      // The flow is over either way: later callbacks for it are not taken.
      flow.kind = "none";
      setBrowserWaiting(false);
      flow.exchanging = false;
      store.setLoading(false);
    }
  }

  async function persistSessionResponse(r: SessionResponse): Promise<void> {
    console.log("[Auth] 💾 Storing profile:", {
      provider: r.provider ?? null,
      hasNickname: Boolean(r.nickname),
      hasEmail: Boolean(r.email),
      hasPicture: Boolean(r.picture),
    });
    await store.setSession(r.accessToken, r.expiresAt, r.userId, r.sessionId, {
      nickname: r.nickname ?? null,
      email: r.email ?? null,
      picture: r.picture ?? null,
      provider: r.provider ?? null,
      providers: r.providers ?? null,
    });
    if (store.isAuthenticated()) {
      console.log("[Auth] ✅ Session stored with profile:", r.provider ?? null);
      for (const fn of [...signInListeners]) {
        try {
          fn();
        } catch (err) {
          console.warn("[Auth] Sign-in listener failed:", err);
        }
      }
    }
  }

  async function refreshOnce(): Promise<boolean> {
    let attempt = 0;
    let lastWasTransport = false;
    for (;;) {
      try {
        const session = await store.readSession().catch(() => null);
        const sessionId = session?.session_id;
        let response: Response;
        try {
          response = await fetchWithTimeout(api("/auth/refresh"), {
            method: "POST",
            credentials: "include",
            ...(sessionId
              ? {
                  headers: { "Content-Type": "application/json" },
                  body: JSON.stringify({ session_id: sessionId }),
                }
              : {}),
            timeout: 10000,
          });
        } catch (err) {
          throw new TransportError(messageOf(err, "network error"));
        }
        if (response.status === 401) {
          await logout();
          return false;
        }
        if (!response.ok) throw new Error("Token refresh failed");
        const body: unknown = await response.json();
        if (!isComplete(body)) {
          console.error("[Token Refresh] ❌ Invalid response - missing required fields");
          throw new Error(
            "Invalid refresh response from server - missing required authentication data",
          );
        }
        await store.setSession(
          body.accessToken,
          body.expiresAt,
          body.userId,
          body.sessionId,
          {
            nickname: body.nickname ?? session?.nickname ?? null,
            email: body.email ?? session?.email ?? null,
            picture: body.picture ?? session?.picture ?? null,
            provider: body.provider ?? session?.provider ?? null,
            providers: body.providers ?? session?.providers ?? null,
          },
          true,
        );
        return store.isAuthenticated();
      } catch (err) {
        lastWasTransport = err instanceof TransportError;
        console.warn(
          `Token refresh attempt ${attempt + 1} failed:`,
          err instanceof Error ? err.message : err,
        );
        if (attempt < AUTH_CONFIG.maxRetryAttempts) {
          const delay = Math.min(
            AUTH_CONFIG.initialRetryDelayMs * 2 ** attempt + Math.random() * 1000,
            AUTH_CONFIG.maxRetryDelayMs,
          );
          console.log(`Retrying token refresh in ${Math.round(delay)}ms...`);
          await new Promise((r) => setTimeout(r, delay));
          attempt += 1;
          continue;
        }
        if (lastWasTransport) {
          // Unreachable is not rejected: an offline user keeps the session and the app
          // works offline; the next request tries again.
          console.warn("Max refresh retries exceeded while offline, keeping the session");
          return false;
        }
        console.warn("Max refresh retries exceeded, logging out");
        await logout();
        return false;
      }
    }
  }

  function refreshToken(): Promise<boolean> {
    if (!refreshing) refreshing = refreshOnce().finally(() => (refreshing = null));
    return refreshing;
  }

  async function ensureValidToken(): Promise<string | null> {
    const token = await store.getAccessToken();
    if (!token) return null;
    if (await store.isTokenExpired(AUTH_CONFIG.refreshBufferSeconds)) {
      console.log("[Auth] Token expiring, refreshing...");
      return (await refreshToken()) ? store.getAccessToken() : null;
    }
    return token;
  }

  async function logout(): Promise<void> {
    stopPolling();
    endFlow();
    try {
      const session = await store.readSession().catch(() => null);
      await fetchWithTimeout(api("/auth/logout"), {
        method: "POST",
        credentials: "include",
        headers: { "Content-Type": "application/json" },
        ...(session?.session_id
          ? { body: JSON.stringify({ session_id: session.session_id }) }
          : {}),
        timeout: 5000,
      });
    } catch (err) {
      console.warn("Failed to logout from server:", err instanceof Error ? err.message : err);
    }
    await store.logout();
  }

  async function sendMagicLink(email: string): Promise<EmailResult> {
    console.log("[Auth] 📧 Sending magic link to:", maskEmail(email));
    const state = randomState();
    stopPolling();
    // A verifier left by an abandoned browser attempt does not belong to this flow.
    flow.verifier = null;
    flow.kind = "magic";
    try {
      const response = await fetchWithTimeout(api("/auth/magic-link"), {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ email, state }),
        timeout: 15000,
      });
      const body = (await response.json()) as { message?: string; error?: string };
      if (response.ok) {
        console.log("[Auth] ✅ Magic link sent successfully, starting polling...");
        await expectCallback();
        void startSessionPolling(state);
        return { success: true };
      }
      console.error("[Auth] ❌ Magic link failed:", response.status);
      endFlow();
      return { success: false, error: body.message || body.error || "Failed to send magic link" };
    } catch (err) {
      console.error("[Auth] ❌ Magic link error:", err instanceof Error ? err.message : err);
      endFlow();
      return { success: false, error: messageOf(err, "Failed to send magic link") };
    }
  }

  async function verifyOtpCode(email: string, code: string): Promise<EmailResult> {
    console.log("[Auth] 🔢 Verifying OTP for:", maskEmail(email));
    try {
      const response = await fetchWithTimeout(api("/auth/verify-otp"), {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ email, token: code }),
        timeout: 15000,
      });
      const body = (await response.json()) as Record<string, unknown>;
      if (!response.ok) {
        console.error("[Auth] OTP verify failed:", response.status);
        const m = body.message ?? body.error;
        return {
          success: false,
          error: typeof m === "string" && m ? m : "OTP verification failed",
        };
      }
      if (!isComplete(body)) {
        console.error("[Auth] OTP verify: incomplete session in response");
        return { success: false, error: "Invalid server response" };
      }
      console.log("[Auth] OTP verified, storing session...");
      // The code won: the link poll of the same e-mail must not exchange a second time.
      stopPolling();
      endFlow();
      store.clearError();
      store.setLoading(true);
      try {
        await persistSessionResponse(body);
      } finally {
        store.setLoading(false);
      }
      return { success: true };
    } catch (err) {
      console.error("[Auth] OTP verify error:", err instanceof Error ? err.message : err);
      return { success: false, error: messageOf(err, "OTP verification failed") };
    }
  }

  const service = {
    init,
    registerGlobalListeners,
    initiateLogin,
    linkAccount,
    startSessionPolling,
    stopPolling,
    cancelLogin,
    exchangeSession,
    persistSessionResponse,
    refreshToken,
    ensureValidToken,
    logout,
    sendMagicLink,
    verifyOtpCode,
    isAuthenticated(): never {
      throw new Error("Use auth store directly for reactive authentication status");
    },
    /** Tests and the login screen: whether a sign-in flow is waiting for its outcome. */
    flowInProgress: () => flow.kind !== "none",
  };
  return service;
}

export type AuthService = ReturnType<typeof createAuthService>;

let instance: AuthService | null = null;

export const AuthService = {
  getInstance(): AuthService {
    if (!instance) {
      instance = createAuthService();
      setTokenSource(() => instance!.ensureValidToken());
    }
    return instance;
  },
  resetForTests(): void {
    instance = null;
  },
};
