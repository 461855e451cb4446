// The account service: the sign-in flows (signInFlow.ts), the token upkeep (tokenRefresh.ts)
// and sign-out over one store. What they send is in authApi.ts.
import { authStore as defaultStore, type AuthStore } from "./authStore";
import { AUTH_CONFIG } from "./authConfig";
import { messageOf, postLogout, postVerifyOtp, type EmailResult } from "./authApi";
import type { SessionResponse } from "./authApi";
import { setTokenSource } from "./http";
import { maskEmail } from "./jwt";
import * as flows from "./signInFlow";
import { refreshOnce } from "./tokenRefresh";

export { AUTH_CONFIG } from "./authConfig";
export type { EmailResult, SessionResponse } from "./authApi";
export { browserWaiting, pollUntil, resetFlowMemoryForTests, type PollResult } from "./signInFlow";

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

/** Stores a received session with its profile and tells the sign-in listeners. */
async function persistSession(store: AuthStore, r: SessionResponse): Promise<void> {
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
  if (!store.isAuthenticated()) return;
  console.log("[Auth] ✅ Session stored with profile:", r.provider ?? null);
  for (const fn of [...signInListeners]) {
    try {
      fn();
    } catch (err) {
      console.warn("[Auth] Sign-in listener failed:", err);
    }
  }
}

/** Checks a one-time code; the code wins over the link poll of the same e-mail. */
async function verifyOtp(
  ctx: flows.FlowContext,
  email: string,
  code: string,
): Promise<EmailResult> {
  const { store } = ctx;
  console.log("[Auth] 🔢 Verifying OTP for:", maskEmail(email));
  try {
    const answer = await postVerifyOtp(email, code);
    if ("error" in answer) return { success: false, error: answer.error };
    console.log("[Auth] OTP verified, storing session...");
    // The code won: the link poll of the same e-mail must not exchange a second time.
    flows.stopPolling();
    flows.endFlow();
    store.clearError();
    store.setLoading(true);
    try {
      await ctx.persist(answer.session);
    } finally {
      store.setLoading(false);
    }
    return { success: true };
  } catch (err) {
    console.error("[Auth] OTP verify error:", err instanceof Error ? err.message : err);
    return { success: false, error: messageOf(err, "OTP verification failed") };
  }
}

export function createAuthService({ store = defaultStore }: AuthServiceDeps = {}) {
  let refreshing: Promise<boolean> | null = null;
  const persistSessionResponse = (r: SessionResponse) => persistSession(store, r);
  const ctx: flows.FlowContext = { store, persist: persistSessionResponse };

  async function init(): Promise<void> {
    console.log("[Auth Service] Initializing...");
    await flows.registerGlobalListeners(ctx);
    await store.init();
    const token = await store.getAccessToken();
    if (token && (await store.isTokenExpired(AUTH_CONFIG.refreshBufferSeconds))) {
      console.log("[Auth Service] Token expired on init, refreshing...");
      await refreshToken();
    }
    console.log("[Auth Service] Initialization complete");
  }

  function refreshToken(): Promise<boolean> {
    if (!refreshing) refreshing = refreshOnce(store, logout).finally(() => (refreshing = null));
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
    flows.stopPolling();
    flows.endFlow();
    try {
      const session = await store.readSession().catch(() => null);
      await postLogout(session?.session_id);
    } catch (err) {
      console.warn("Failed to logout from server:", err instanceof Error ? err.message : err);
    }
    await store.logout();
  }

  const service = {
    init,
    registerGlobalListeners: () => flows.registerGlobalListeners(ctx),
    initiateLogin: () => flows.initiateLogin(ctx),
    linkAccount: (provider?: string) => flows.linkAccount(ctx, provider),
    startSessionPolling: (state: string) => flows.startSessionPolling(ctx, state),
    stopPolling: flows.stopPolling,
    cancelLogin: () => flows.cancelLogin(store),
    exchangeSession: (sessionId: string) => flows.exchangeSession(ctx, sessionId),
    persistSessionResponse,
    refreshToken,
    ensureValidToken,
    logout,
    sendMagicLink: (email: string) => flows.sendMagicLink(ctx, email),
    verifyOtpCode: (email: string, code: string) => verifyOtp(ctx, email, code),
    isAuthenticated(): never {
      throw new Error("Use auth store directly for reactive authentication status");
    },
    /** Tests and the login screen: whether a sign-in flow is waiting for its outcome. */
    flowInProgress: () => flows.flow.kind !== "none",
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
