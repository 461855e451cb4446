// Every call the pages make to the maker's online service, in one place. Paths are
// relative to the API origin chosen by the endpoint store. Callers that need the user's
// bearer token pass it in (the account service wraps these with its token later).
import { apiFetch, readApiError } from "./apiFetch";
import { getApiBase } from "./endpoints";

export interface ExchangedSession {
  accessToken: string;
  expiresAt: string;
  userId: string;
  sessionId: string;
  nickname?: string | null;
  email?: string | null;
  picture?: string | null;
  provider?: string | null;
  providers?: string[] | null;
}

export interface PollSessionReply {
  ready?: boolean;
  sessionId?: string;
  failed?: boolean;
  error?: string;
  errorDescription?: string;
}

export interface CloudSettingsDocument {
  version: number;
  hash: string;
  schema_version: number;
  settings: Record<string, unknown>;
}

export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
    readonly body?: unknown,
  ) {
    super(message);
  }
}

const JSON_HEADERS = { "Content-Type": "application/json" };

function bearer(token: string): Record<string, string> {
  return { Authorization: `Bearer ${token}` };
}

async function expectJson<T>(response: Response): Promise<T> {
  if (!response.ok)
    throw new ApiError(
      response.status,
      await readApiError(response.clone()),
      await response.json().catch(() => undefined),
    );
  return (await response.json()) as T;
}

function url(path: string, query?: Record<string, string>): string {
  const u = `${getApiBase()}${path}`;
  if (!query) return u;
  return `${u}?${new URLSearchParams(query).toString()}`;
}

export const makerApi = {
  /** The address the browser opens to start a sign-in. */
  initLoginUrl(q: { code_challenge: string; state: string; platform: string }): string {
    return url("/auth/init-login", { ...q, code_challenge_method: "S256", desktop: "1" });
  },
  async linkIdentity(
    token: string,
    q: {
      provider: string;
      code_challenge: string;
      code_challenge_method: string;
      state: string;
      platform: string;
    },
  ): Promise<{ authUrl: string }> {
    return expectJson(await apiFetch(url("/auth/link-identity", q), { headers: bearer(token) }));
  },
  async pollSession(state: string, signal?: AbortSignal): Promise<PollSessionReply> {
    return expectJson(
      await apiFetch(url(`/auth/poll-session/${encodeURIComponent(state)}`), { signal }),
    );
  },
  async exchangeSession(sessionId: string, codeVerifier?: string): Promise<ExchangedSession> {
    const body = codeVerifier ? JSON.stringify({ code_verifier: codeVerifier }) : "{}";
    return expectJson(
      await apiFetch(url(`/auth/exchange-session/${encodeURIComponent(sessionId)}`), {
        method: "POST",
        headers: JSON_HEADERS,
        body,
      }),
    );
  },
  async refresh(sessionId?: string): Promise<ExchangedSession> {
    const body = JSON.stringify(sessionId ? { session_id: sessionId } : {});
    return expectJson(
      await apiFetch(url("/auth/refresh"), { method: "POST", headers: JSON_HEADERS, body }),
    );
  },
  async logout(sessionId?: string): Promise<void> {
    const body = JSON.stringify(sessionId ? { session_id: sessionId } : {});
    await apiFetch(url("/auth/logout"), { method: "POST", headers: JSON_HEADERS, body }).catch(
      () => undefined,
    );
  },
  async magicLink(email: string, state: string): Promise<void> {
    const response = await apiFetch(url("/auth/magic-link"), {
      method: "POST",
      headers: JSON_HEADERS,
      body: JSON.stringify({ email, state }),
    });
    if (!response.ok) throw new ApiError(response.status, await readApiError(response));
  },
  async verifyOtp(email: string, token: string): Promise<ExchangedSession> {
    return expectJson(
      await apiFetch(url("/auth/verify-otp"), {
        method: "POST",
        headers: JSON_HEADERS,
        body: JSON.stringify({ email, token }),
      }),
    );
  },
  async getCloudSettings(token: string): Promise<CloudSettingsDocument> {
    return expectJson(await apiFetch(url("/settings/cloud"), { headers: bearer(token) }));
  },
  /** A version conflict rejects with status 409 and the server's `current` document in `body`. */
  async putCloudSettings(
    token: string,
    body: {
      expected_version: number | null;
      schema_version: number;
      device_id: string;
      settings: Record<string, unknown>;
    },
  ): Promise<CloudSettingsDocument> {
    return expectJson(
      await apiFetch(url("/settings/cloud"), {
        method: "PUT",
        headers: { ...JSON_HEADERS, ...bearer(token) },
        body: JSON.stringify(body),
      }),
    );
  },
  async health(signal?: AbortSignal): Promise<boolean> {
    try {
      return (await apiFetch(url("/health"), { signal })).ok;
    } catch {
      return false;
    }
  },
  async heartbeat(body: {
    userId: string;
    platform: string;
    appVersion: string;
    isAuthenticated: boolean;
  }): Promise<boolean> {
    const response = await apiFetch(url("/api/metrics/heartbeat"), {
      method: "POST",
      headers: JSON_HEADERS,
      body: JSON.stringify(body),
    });
    return response.ok;
  },
  async exportStatus(token: string): Promise<{ canExport: boolean; daysRemaining: number }> {
    return expectJson(await apiFetch(url("/user/data/export/status"), { headers: bearer(token) }));
  },
  /** 429 rejects with the server's `message`. */
  async exportData(token: string): Promise<unknown> {
    return expectJson(await apiFetch(url("/user/data/export"), { headers: bearer(token) }));
  },
  async deleteAccount(token: string): Promise<void> {
    const response = await apiFetch(url("/user/account"), {
      method: "DELETE",
      headers: bearer(token),
    });
    if (!response.ok) throw new ApiError(response.status, await readApiError(response));
  },
};
