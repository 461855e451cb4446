// A stand-in for the maker's online service (remote, so faked): sign-in with a real S256
// check, session poll states, exchange, refresh, logout, magic link and code, the versioned
// cloud settings document, health, heartbeat, data export and account deletion. One
// handler serves both the unit tests (as a fetch function and as the shell's native HTTP
// service on the fake bridge) and the page tests (as a real HTTP server on 127.0.0.1).
import { createHash } from "node:crypto";
import type { FakeBridge } from "./fakeBridge";

export interface FakeRequest {
  method: string;
  path: string;
  query: URLSearchParams;
  headers: Record<string, string>;
  body: string | null;
}

export interface FakeReply {
  status: number;
  body?: unknown;
  text?: string;
}

export type Override = (
  req: FakeRequest,
) => FakeReply | null | undefined | Promise<FakeReply | null | undefined>;

export function makeJwt(claims: Record<string, unknown>): string {
  const enc = (o: unknown) =>
    btoa(String.fromCharCode(...new TextEncoder().encode(JSON.stringify(o))))
      .replace(/\+/g, "-")
      .replace(/\//g, "_")
      .replace(/=+$/, "");
  return `${enc({ alg: "none", typ: "JWT" })}.${enc(claims)}.sig`;
}

// Synchronous on purpose: the stand-in answers inside fake time, and Web Crypto's digest
// completes on a worker thread that no fake clock moves, so a test that advanced its clock
// would check the exchange before the service had answered on a busy machine.
function s256(verifier: string): string {
  return createHash("sha256").update(verifier).digest("base64url");
}

export interface FakeMakerOptions {
  user?: {
    id: string;
    email: string;
    nickname?: string;
    picture?: string;
    provider?: string;
    providers?: string[];
  };
  tokenLifetimeS?: number;
  /** The service's hash of a settings copy; must equal the native snapshot's hash of it. */
  hashOf?: (settings: Record<string, unknown>) => string;
}

export const stableHash = (settings: Record<string, unknown>): string =>
  JSON.stringify(
    Object.keys(settings)
      .sort()
      .map((k) => [k, settings[k]]),
  );

export function createFakeMaker(options: FakeMakerOptions = {}) {
  const user = options.user ?? {
    id: "user-1",
    email: "ada@example.com",
    nickname: "Ada Lovelace",
    provider: "google",
    providers: ["google"],
  };
  const lifetime = options.tokenLifetimeS ?? 3600;
  const hashOf = options.hashOf ?? stableHash;
  const requests: FakeRequest[] = [];
  const overrides: Override[] = [];
  // state -> pending sign-in (challenge from init-login / link-identity, or a magic link)
  const flows = new Map<
    string,
    {
      challenge: string | null;
      email?: string;
      sessionId?: string;
      failed?: { error: string; description?: string };
    }
  >();
  const sessions = new Map<string, { challenge: string | null; exchanged: boolean }>();
  let nextSession = 1;
  let cloud: {
    version: number;
    hash: string;
    schema_version: number;
    settings: Record<string, unknown>;
  } | null = null;
  let healthy = true;
  const heartbeats: unknown[] = [];
  const otpCodes = new Map<string, string>();
  let exportStatus = { canExport: true, daysRemaining: 0 };
  let exportBody: unknown = { transcripts: [], account: { email: user.email } };

  const session = () => {
    const sessionId = `sess-${nextSession++}`;
    return {
      accessToken: makeJwt({
        sub: user.id,
        email: user.email,
        exp: Math.floor(Date.now() / 1000) + lifetime,
      }),
      expiresAt: new Date(Date.now() + lifetime * 1000).toISOString(),
      userId: user.id,
      sessionId,
      nickname: user.nickname ?? null,
      email: user.email,
      picture: user.picture ?? null,
      provider: user.provider ?? null,
      providers: user.providers ?? null,
    };
  };
  const authorized = (req: FakeRequest) => /^Bearer .+/.test(req.headers.authorization ?? "");
  const json = (req: FakeRequest): Record<string, unknown> => {
    try {
      return req.body ? (JSON.parse(req.body) as Record<string, unknown>) : {};
    } catch {
      return {};
    }
  };

  async function route(req: FakeRequest): Promise<FakeReply> {
    const { method, path } = req;
    if (path === "/health")
      return healthy
        ? { status: 200, body: { ok: true } }
        : { status: 503, body: { error: "down" } };
    if (path === "/api/metrics/heartbeat" && method === "POST") {
      heartbeats.push(json(req));
      return { status: 200, body: { ok: true } };
    }
    if (path === "/auth/init-login") {
      flows.set(req.query.get("state") ?? "", { challenge: req.query.get("code_challenge") });
      return { status: 200, text: "<html>sign in</html>" };
    }
    if (path === "/auth/link-identity") {
      if (!authorized(req)) return { status: 401, body: { message: "Not authenticated" } };
      const state = req.query.get("state") ?? "";
      flows.set(state, { challenge: req.query.get("code_challenge") });
      return { status: 200, body: { authUrl: `https://accounts.example.com/link?state=${state}` } };
    }
    if (path.startsWith("/auth/poll-session/")) {
      const f = flows.get(decodeURIComponent(path.slice("/auth/poll-session/".length)));
      if (!f) return { status: 404, body: { error: "unknown state" } };
      if (f.failed)
        return {
          status: 200,
          body: { failed: true, error: f.failed.error, errorDescription: f.failed.description },
        };
      if (f.sessionId) return { status: 200, body: { ready: true, sessionId: f.sessionId } };
      return { status: 200, body: { ready: false } };
    }
    if (path.startsWith("/auth/exchange-session/") && method === "POST") {
      const id = decodeURIComponent(path.slice("/auth/exchange-session/".length));
      const s = sessions.get(id);
      if (!s || s.exchanged) return { status: 400, body: { message: "Unknown or used session" } };
      if (s.challenge) {
        const verifier = json(req).code_verifier;
        if (typeof verifier !== "string" || s256(verifier) !== s.challenge) {
          return { status: 400, body: { message: "PKCE verification failed" } };
        }
      }
      s.exchanged = true;
      return { status: 200, body: session() };
    }
    if (path === "/auth/refresh" && method === "POST") return { status: 200, body: session() };
    if (path === "/auth/logout" && method === "POST") return { status: 200, body: { ok: true } };
    if (path === "/auth/magic-link" && method === "POST") {
      const b = json(req);
      flows.set(String(b.state), { challenge: null, email: String(b.email) });
      otpCodes.set(String(b.email), "123456");
      return { status: 200, body: { ok: true } };
    }
    if (path === "/auth/verify-otp" && method === "POST") {
      const b = json(req);
      if (otpCodes.get(String(b.email)) !== b.token)
        return { status: 400, body: { message: "Invalid code" } };
      return { status: 200, body: session() };
    }
    if (path === "/settings/cloud") {
      if (!authorized(req)) return { status: 401, body: { message: "Not authenticated" } };
      if (method === "GET")
        return cloud
          ? { status: 200, body: cloud }
          : { status: 404, body: { message: "Nothing stored" } };
      if (method === "PUT") {
        const b = json(req);
        const current = cloud?.version ?? 0;
        if (b.expected_version !== current)
          return { status: 409, body: cloud ? { current: cloud } : { message: "conflict" } };
        const settings = (b.settings ?? {}) as Record<string, unknown>;
        cloud = {
          version: current + 1,
          hash: hashOf(settings),
          schema_version: Number(b.schema_version ?? 1),
          settings,
        };
        return { status: 200, body: { version: cloud.version, hash: cloud.hash } };
      }
    }
    if (path === "/user/data/export/status") {
      if (!authorized(req)) return { status: 401, body: { message: "Not authenticated" } };
      return { status: 200, body: exportStatus };
    }
    if (path === "/user/data/export") {
      if (!authorized(req)) return { status: 401, body: { message: "Not authenticated" } };
      return { status: 200, body: exportBody };
    }
    if (path === "/user/account" && method === "DELETE") {
      if (!authorized(req)) return { status: 401, body: { message: "Not authenticated" } };
      return { status: 204 };
    }
    return { status: 404, body: { message: `no route ${method} ${path}` } };
  }

  async function handle(req: FakeRequest): Promise<FakeReply> {
    requests.push(req);
    for (const o of overrides) {
      const r = await o(req);
      if (r) return r;
    }
    return route(req);
  }

  function toRequest(
    url: string,
    init: { method?: string; headers?: HeadersInit; body?: unknown } = {},
  ): FakeRequest {
    const u = new URL(url);
    const headers: Record<string, string> = {};
    new Headers(init.headers ?? {}).forEach((v, k) => (headers[k.toLowerCase()] = v));
    return {
      method: (init.method ?? "GET").toUpperCase(),
      path: u.pathname,
      query: u.searchParams,
      headers,
      body: typeof init.body === "string" ? init.body : null,
    };
  }

  function replyText(r: FakeReply): string | null {
    if (r.text !== undefined) return r.text;
    if (r.body === undefined || r.status === 204) return null;
    return JSON.stringify(r.body);
  }

  const maker = {
    requests,
    heartbeats,
    handle,
    /** Requests whose path starts with the prefix. */
    sent: (prefix: string, method?: string) =>
      requests.filter((r) => r.path.startsWith(prefix) && (!method || r.method === method)),
    override(fn: Override): () => void {
      overrides.unshift(fn);
      return () => overrides.splice(overrides.indexOf(fn), 1);
    },
    /** The browser side: the user finishes signing in for this state. */
    completeSignIn(state: string): string {
      const f = flows.get(state) ?? { challenge: null };
      const sessionId = `pending-${nextSession++}`;
      sessions.set(sessionId, { challenge: f.challenge, exchanged: false });
      flows.set(state, { ...f, sessionId });
      return sessionId;
    },
    failSignIn(state: string, error: string, description?: string) {
      flows.set(state, {
        ...(flows.get(state) ?? { challenge: null }),
        failed: { error, description },
      });
    },
    /** A session the service knows but no flow of ours started (a forged link's id). */
    foreignSession(): string {
      const id = `foreign-${nextSession++}`;
      sessions.set(id, { challenge: null, exchanged: false });
      return id;
    },
    states: () => [...flows.keys()],
    setHealthy: (v: boolean) => (healthy = v),
    setCloud: (doc: typeof cloud) => (cloud = doc),
    cloud: () => cloud,
    setExportStatus: (s: typeof exportStatus) => (exportStatus = s),
    setExportBody: (b: unknown) => (exportBody = b),
    session,
    /** A fetch function over the handler (the web view's own fetch in unit tests). */
    fetch: async (input: RequestInfo | URL, init: RequestInit = {}): Promise<Response> => {
      if (init.signal?.aborted) throw new DOMException("aborted", "AbortError");
      const r = await handle(
        toRequest(
          String(input),
          init as { method?: string; headers?: HeadersInit; body?: unknown },
        ),
      );
      if (init.signal?.aborted) throw new DOMException("aborted", "AbortError");
      return new Response(replyText(r), {
        status: r.status,
        headers: { "Content-Type": r.text !== undefined ? "text/html" : "application/json" },
      });
    },
    /** Answers the shell's native HTTP service commands on the fake bridge. */
    serveNativeHttp(bridge: FakeBridge): void {
      let rid = 1;
      const pending = new Map<
        number,
        { url: string; method: string; headers: [string, string][]; data: string | null }
      >();
      const bodies = new Map<number, string | null>();
      bridge.answer("plugin:http|fetch", (args: Record<string, unknown>) => {
        const c = args.clientConfig as {
          url: string;
          method: string;
          headers: [string, string][];
          data: string | null;
        };
        const id = rid++;
        pending.set(id, c);
        return id;
      });
      bridge.answer("plugin:http|fetch_send", async (args: Record<string, unknown>) => {
        const c = pending.get(args.rid as number)!;
        const body = c.data
          ? new TextDecoder().decode(Uint8Array.from(atob(c.data), (ch) => ch.charCodeAt(0)))
          : null;
        const r = await handle(toRequest(c.url, { method: c.method, headers: c.headers, body }));
        const text = replyText(r);
        const id = rid++;
        bodies.set(
          id,
          text === null ? null : btoa(String.fromCharCode(...new TextEncoder().encode(text))),
        );
        return {
          status: r.status,
          statusText: r.status < 400 ? "OK" : "Error",
          url: c.url,
          headers: [["content-type", "application/json"]],
          rid: id,
        };
      });
      bridge.answer("plugin:http|fetch_read_body", (args: Record<string, unknown>) => {
        const id = args.rid as number;
        const chunk = bodies.get(id) ?? null;
        bodies.set(id, null);
        return chunk;
      });
      bridge.answer("plugin:http|fetch_cancel", null);
      bridge.answer("plugin:http|fetch_cancel_body", null);
    },
  };
  return maker;
}

export type FakeMaker = ReturnType<typeof createFakeMaker>;
