// Who is signed in. The session itself lives on the native side, encrypted; the pages
// reach it only through the session commands and keep no token in page storage.
import { createRoot, createSignal, type Accessor } from "solid-js";
import {
  clearAuthSession,
  getAuthSession,
  hasAuthSession,
  storeAuthSession,
} from "../services/accountCommands";
import {
  hasProfile,
  isJWTExpired,
  userFromProfile,
  userFromToken,
  type AuthUser,
  type StoredProfile,
} from "./jwt";

export interface AuthState {
  isAuthenticated: boolean;
  user: AuthUser | null;
  isLoading: boolean;
  isSuccess: boolean;
  error: string | null;
}

export interface StoredSession extends StoredProfile {
  access_token: string;
  expires_at: string;
  user_id: string;
  session_id: string;
}

export const INITIAL_AUTH_STATE: AuthState = {
  isAuthenticated: false,
  user: null,
  isLoading: false,
  isSuccess: false,
  error: null,
};

export const REFRESH_BUFFER_SECONDS = 60;

const messageOf = (err: unknown, fallback: string) =>
  err instanceof Error && err.message ? err.message : fallback;

export function createAuthStore() {
  const [state, setState] = createSignal<AuthState>({ ...INITIAL_AUTH_STATE });
  const patch = (p: Partial<AuthState>) => setState((s) => ({ ...s, ...p }));
  const signedOut = (p: Partial<AuthState> = {}) =>
    patch({ isAuthenticated: false, user: null, isLoading: false, ...p });

  const readSession = () => getAuthSession<StoredSession>();

  async function init(): Promise<void> {
    patch({ isLoading: true, error: null });
    try {
      if (!(await hasAuthSession())) {
        patch({ isLoading: false });
        return;
      }
      const session = await readSession();
      if (!session) {
        patch({ isLoading: false });
        return;
      }
      const expiry = Date.parse(session.expires_at);
      const expired =
        !(expiry > Date.now()) || isJWTExpired(session.access_token, REFRESH_BUFFER_SECONDS);
      if (expired) {
        if (hasProfile(session)) {
          console.log(
            "[Auth Store] Access token expired, using optimistic auth with stored profile",
          );
          patch({
            isAuthenticated: true,
            user: userFromProfile(session.user_id, session),
            isLoading: false,
          });
          console.log("[Auth Store] Optimistic auth: showing user despite expired token");
        } else {
          signedOut();
        }
        return;
      }
      let user: AuthUser | null;
      if (hasProfile(session)) {
        user = userFromProfile(session.user_id, session);
      } else {
        console.log("[Auth Store] No stored profile, falling back to JWT parsing");
        user = userFromToken(session.access_token);
      }
      if (!user) {
        console.warn("[Auth Store] Failed to get user info - clearing invalid session");
        await clearAuthSession();
        signedOut({ error: "Invalid session data" });
        return;
      }
      patch({ isAuthenticated: true, user, isLoading: false, error: null });
    } catch (err) {
      console.error("Failed to initialize auth:", err);
      signedOut({ error: messageOf(err, "Failed to initialize auth") });
    }
  }

  async function setSession(
    accessToken: string,
    expiresAt: string,
    userId: string,
    sessionId: string,
    profile: StoredProfile = {},
    silent = false,
  ): Promise<void> {
    patch({ isLoading: true, error: null });
    if (isJWTExpired(accessToken, REFRESH_BUFFER_SECONDS)) {
      console.warn("[Auth Store] Received expired JWT token");
      signedOut({ error: "Session expired" });
      return;
    }
    try {
      await storeAuthSession({
        accessToken,
        expiresAt,
        userId,
        sessionId,
        nickname: profile.nickname ?? null,
        email: profile.email ?? null,
        picture: profile.picture ?? null,
        provider: profile.provider ?? null,
        providers: profile.providers ?? null,
      });
      const user = hasProfile(profile)
        ? userFromProfile(userId, profile)
        : userFromToken(accessToken);
      patch({ isAuthenticated: true, user, isLoading: false, isSuccess: !silent, error: null });
    } catch (err) {
      console.error("Failed to set session:", err);
      signedOut({ isSuccess: false, error: messageOf(err, "Failed to store session") });
    }
  }

  async function logout(): Promise<void> {
    console.log("[Debug] Starting logout process...");
    patch({ isAuthenticated: false, user: null, isLoading: true });
    try {
      await clearAuthSession();
      console.log("[Debug] Session cleared, resetting store");
      setState({ ...INITIAL_AUTH_STATE });
      console.log("[Debug] Logout complete");
    } catch (err) {
      console.error("[Debug] Failed to logout:", err);
      patch({ isLoading: false, error: messageOf(err, "Failed to logout") });
    }
  }

  async function getAccessToken(): Promise<string | null> {
    try {
      return (await readSession())?.access_token ?? null;
    } catch (err) {
      console.error("Failed to get access token:", err);
      return null;
    }
  }

  async function isTokenExpired(bufferSeconds = REFRESH_BUFFER_SECONDS): Promise<boolean> {
    try {
      const session = await readSession();
      if (!session) return true;
      const left = Date.parse(session.expires_at) - Date.now();
      return !(left > bufferSeconds * 1000) || isJWTExpired(session.access_token, bufferSeconds);
    } catch (err) {
      console.error("Failed to check token expiration:", err);
      return true;
    }
  }

  const isAuthenticated: Accessor<boolean> = () => state().isAuthenticated;
  return {
    state,
    init,
    setSession,
    logout,
    getAccessToken,
    isTokenExpired,
    readSession,
    setLoading: (isLoading: boolean) => patch({ isLoading }),
    setError: (error: string | null) => patch({ error }),
    clearError: () => patch({ error: null }),
    clearSuccess: () => patch({ isSuccess: false }),
    isAuthenticated,
    currentUser: () => state().user,
    isAuthLoading: () => state().isLoading,
    authError: () => state().error,
    isAuthSuccess: () => state().isSuccess,
    /** Tests: back to the state at load. */
    reset: () => setState({ ...INITIAL_AUTH_STATE }),
  };
}

export type AuthStore = ReturnType<typeof createAuthStore>;

export const authStore: AuthStore = createRoot(() => createAuthStore());
export const { isAuthenticated, currentUser, isAuthLoading, authError, isAuthSuccess } = authStore;
