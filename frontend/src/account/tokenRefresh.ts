// Token upkeep: one refresh of the access token, retried with a growing delay. A refused
// session signs the user out; an unreachable service keeps the session (offline use).
import { AUTH_CONFIG } from "./authConfig";
import { isComplete, messageOf, postRefresh } from "./authApi";
import type { AuthStore } from "./authStore";

class TransportError extends Error {}

/** Whether the refresh left a usable session; `logout` ends one the service refused. */
export async function refreshOnce(store: AuthStore, logout: () => Promise<void>): Promise<boolean> {
  let attempt = 0;
  let lastWasTransport = false;
  for (;;) {
    try {
      return await refreshAttempt(store, logout);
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

async function refreshAttempt(store: AuthStore, logout: () => Promise<void>): Promise<boolean> {
  const session = await store.readSession().catch(() => null);
  let response: Response;
  try {
    response = await postRefresh(session?.session_id);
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
    throw new Error("Invalid refresh response from server - missing required authentication data");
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
}
