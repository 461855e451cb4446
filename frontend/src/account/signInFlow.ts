// The sign-in flows. Sign-in runs in the user's browser; the outcome comes back through the
// app's own link (deep-link events) or by polling the API for our random state, whichever is
// first. Either way a session id is exchanged for the access token.
//
// Flow memory lives at module level so a re-created service (module reload) replaces the
// event listeners instead of adding a second pair.
import { createRoot, createSignal } from "solid-js";
import { listen } from "../services/bridge";
import { isInShell } from "../services/ipc";
import { openExternalUrl } from "../services/openExternalUrl";
import { getPlatform } from "../services/platform";
import {
  expectAuthCallback,
  initLoginUrl,
  messageOf,
  pollSession,
  postExchange,
  postMagicLink,
  readExchanged,
  requestLinkUrl,
  type EmailResult,
  type SessionResponse,
} from "./authApi";
import { AUTH_CONFIG } from "./authConfig";
import type { AuthStore } from "./authStore";
import { maskEmail } from "./jwt";
import { codeChallenge, generateCodeVerifier, logTag, randomState } from "./pkce";

type FlowKind = "none" | "browser" | "link" | "magic";

// What a sign-in in progress holds. The verifier goes nowhere but the exchange.
export const flow = {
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

/** What the flows need of the service: its store and how a received session is kept. */
export interface FlowContext {
  store: AuthStore;
  persist: (r: SessionResponse) => Promise<void>;
}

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

export async function registerGlobalListeners(ctx: FlowContext): Promise<void> {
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
    (e) => void onCallbackSuccess(ctx, e.payload),
  );
  flow.offError = await listen<string>("auth-callback-error", (e) =>
    onCallbackError(ctx, e.payload),
  );
}

async function onCallbackSuccess(ctx: FlowContext, sessionId: unknown): Promise<void> {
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
  await exchangeSession(ctx, sessionId);
}

function onCallbackError(ctx: FlowContext, message: unknown): void {
  if (flow.kind === "none") return;
  console.error("[Auth] ❌ Sign-in callback error:", message);
  stopPolling();
  endFlow();
  ctx.store.setError(
    typeof message === "string" && message ? message : "Sign-in failed. Please try again.",
  );
  ctx.store.setLoading(false);
}

export function endFlow(): void {
  setBrowserWaiting(false);
  flow.kind = "none";
  flow.verifier = null;
}

/** A new verifier for a browser flow of `kind`. */
function beginBrowserFlow(kind: "browser" | "link"): string {
  const verifier = generateCodeVerifier();
  flow.verifier = verifier;
  flow.kind = kind;
  return verifier;
}

/** The browser page is open: wait for its outcome. */
async function awaitBrowser(ctx: FlowContext, url: string, state: string): Promise<void> {
  await expectAuthCallback();
  await openExternalUrl(url);
  setBrowserWaiting(true);
  void startSessionPolling(ctx, state);
}

export async function initiateLogin(ctx: FlowContext): Promise<void> {
  const { store } = ctx;
  if (store.isAuthLoading()) return;
  store.clearError();
  store.setLoading(true);
  stopPolling();
  try {
    const verifier = beginBrowserFlow("browser");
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
    await awaitBrowser(ctx, initLoginUrl(query), state);
  } catch (err) {
    console.error("[Auth] ❌ Failed to initiate login:", err);
    store.setError(messageOf(err, "Failed to initiate login"));
    store.setLoading(false);
    endFlow();
  }
}

export async function linkAccount(ctx: FlowContext, provider = "google"): Promise<void> {
  const { store } = ctx;
  store.clearError();
  store.setLoading(true);
  stopPolling();
  try {
    const token = await store.getAccessToken();
    if (!token) throw new Error("Not authenticated");
    const verifier = beginBrowserFlow("link");
    const state = randomState();
    const query = new URLSearchParams({
      provider,
      code_challenge: await codeChallenge(verifier),
      code_challenge_method: "S256",
      state,
      platform: getPlatform(),
    });
    await awaitBrowser(ctx, await requestLinkUrl(token, query), state);
  } catch (err) {
    console.error("[Auth] ❌ Failed to initiate account linking:", err);
    store.setError(messageOf(err, "Failed to link account"));
    store.setLoading(false);
    endFlow();
  }
}

async function probe(state: string): Promise<ProbeResult> {
  const answer = await pollSession(state, AUTH_CONFIG.pollIntervalMs);
  if (answer.kind === "ready" && flow.exchanging) {
    console.log("[Poll] ⚠️ Session exchange already in progress, stopping poll");
    return { kind: "failed", message: "" };
  }
  return answer;
}

export async function startSessionPolling(ctx: FlowContext, state: string): Promise<void> {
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
      void expectAuthCallback(true);
      return probe(state);
    },
  );
  if (flow.poll === controller) flow.poll = null;
  switch (result.kind) {
    case "ready":
      await exchangeSession(ctx, result.sessionId);
      break;
    case "failed":
      if (result.message) {
        ctx.store.setError(result.message);
        endFlow();
      }
      ctx.store.setLoading(false);
      break;
    case "timeout":
      console.log("[Poll] ⏰ Polling timeout reached, stopping");
      endFlow();
      ctx.store.setLoading(false);
      break;
    case "aborted":
      console.log("[Poll] 🛑 Polling stopped (aborted)");
      break;
  }
}

export function stopPolling(): void {
  if (flow.poll) {
    flow.poll.abort();
    flow.poll = null;
    console.log("[Auth] 🛑 Polling stopped manually");
  }
}

export function cancelLogin(store: AuthStore): void {
  console.log(
    "[Auth] 🚫 Login UI dismissed by user (auth flow still valid if completed in browser)",
  );
  setBrowserWaiting(false);
  store.setLoading(false);
  store.clearError();
}

export async function exchangeSession(ctx: FlowContext, sessionId: string): Promise<void> {
  const { store } = ctx;
  // The mark makes the poll and the deep link exclusive, whichever arrives first.
  if (flow.exchanging) return;
  flow.exchanging = true;
  console.log("[Session Exchange] 🔄 Starting exchange for session", logTag(sessionId));
  store.clearError();
  store.setLoading(true);
  const verifier = flow.verifier;
  try {
    const response = await postExchange(sessionId, verifier);
    flow.verifier = null;
    await ctx.persist(await readExchanged(response));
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

export async function sendMagicLink(ctx: FlowContext, email: string): Promise<EmailResult> {
  console.log("[Auth] 📧 Sending magic link to:", maskEmail(email));
  const state = randomState();
  stopPolling();
  // A verifier left by an abandoned browser attempt does not belong to this flow.
  flow.verifier = null;
  flow.kind = "magic";
  try {
    const result = await postMagicLink(email, state);
    if (result.success) {
      console.log("[Auth] ✅ Magic link sent successfully, starting polling...");
      await expectAuthCallback();
      void startSessionPolling(ctx, state);
      return result;
    }
    endFlow();
    return result;
  } catch (err) {
    console.error("[Auth] ❌ Magic link error:", err instanceof Error ? err.message : err);
    endFlow();
    return { success: false, error: messageOf(err, "Failed to send magic link") };
  }
}
