import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import { createFakeMaker, makeJwt, type FakeMaker } from "../testing/fakeMaker";
import { nativeSession } from "../testing/nativeSession";
import { AUTH_CONFIG, createAuthService, resetFlowMemoryForTests } from "./authService";
import { createAuthStore } from "./authStore";
import { authorizedFetch, setTokenSource } from "./http";
import { decodeJwtPayload, isJWTExpired, maskEmail, userFromToken } from "./jwt";
import { codeChallenge, generateCodeVerifier, PKCE_ALPHABET } from "./pkce";

const inHours = (h: number) => Math.floor(Date.now() / 1000) + h * 3600;

describe("token claims", () => {
  it.each([
    ["two parts", "a.b", null, true],
    ["no exp", makeJwt({ sub: "u" }), { sub: "u" }, true],
    ["past exp", makeJwt({ exp: 1000 }), { exp: 1000 }, true],
  ])("%s", (_name, token, payload, expired) => {
    expect(decodeJwtPayload(token)).toEqual(payload);
    expect(isJWTExpired(token, 0)).toBe(expired);
  });

  it("counts a token inside the buffer as expired", () => {
    const t = makeJwt({ exp: Math.floor(Date.now() / 1000) + 30 });
    expect(isJWTExpired(t, 0)).toBe(false);
    expect(isJWTExpired(t, 60)).toBe(true);
  });

  it.each([
    [
      { sub: "1", name: "Zoë Ångström" },
      { id: "1", email: "", nickname: "Zoë Ångström" },
    ],
    [
      { id: "2", email: "kim@x.org" },
      { id: "2", email: "kim@x.org", nickname: "kim" },
    ],
    [{ sub: "3" }, { id: "3", email: "", nickname: "User" }],
    [
      { sub: "4", username: "u4", avatar: "https://a/p.png" },
      { id: "4", email: "u4", nickname: "u4", picture: "https://a/p.png" },
    ],
  ])("builds the user from %o", (claims, user) => {
    expect(userFromToken(makeJwt(claims))).toEqual(user);
  });

  it.each([
    ["jo@example.com", "jo***@example.com"],
    ["johnny@example.com", "joh***@example.com"],
  ])("masks %s", (email, masked) => expect(maskEmail(email)).toBe(masked));

  it("makes 64-character verifiers from the PKCE alphabet and their S256 challenge", async () => {
    const v = generateCodeVerifier();
    expect(v).toHaveLength(64);
    expect([...v].every((c) => PKCE_ALPHABET.includes(c))).toBe(true);
    // RFC 7636, appendix B.
    expect(await codeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")).toBe(
      "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM",
    );
  });
});

describe("account service", () => {
  let bridge: FakeBridge;
  let maker: FakeMaker;
  let session: ReturnType<typeof nativeSession>;
  let store: ReturnType<typeof createAuthStore>;
  let service: ReturnType<typeof createAuthService>;
  const opened: string[] = [];

  beforeEach(() => {
    vi.useFakeTimers({ shouldAdvanceTime: false });
    bridge = installFakeBridge({ "plugin:event|listen": 1, "plugin:event|unlisten": null });
    bridge.answer("open_url_linux", (a: Record<string, unknown>) => {
      opened.push(String(a.url));
      return null;
    });
    maker = createFakeMaker();
    maker.serveNativeHttp(bridge);
    vi.stubGlobal("fetch", maker.fetch);
    session = nativeSession(bridge);
    store = createAuthStore();
    service = createAuthService({ store });
    setTokenSource(() => service.ensureValidToken());
    opened.length = 0;
  });
  afterEach(() => {
    resetFlowMemoryForTests();
    vi.unstubAllGlobals();
    vi.useRealTimers();
    bridge.remove();
  });

  const stateOfOpenedUrl = () => new URL(opened.at(-1)!).searchParams.get("state")!;
  const exchanges = () => maker.sent("/auth/exchange-session/", "POST");

  it("signs in once when the link and the poll race, sending the verifier", async () => {
    await service.registerGlobalListeners();
    await service.initiateLogin();
    expect(store.isAuthLoading()).toBe(true);
    const url = new URL(opened[0]!);
    expect(url.pathname).toBe("/auth/init-login");
    expect(Object.fromEntries(url.searchParams)).toMatchObject({
      code_challenge_method: "S256",
      desktop: "1",
      platform: "unknown",
    });
    const sid = maker.completeSignIn(stateOfOpenedUrl());
    bridge.emit("auth-callback-success", sid);
    bridge.emit("auth-callback-success", sid);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(exchanges()).toHaveLength(1);
    expect(JSON.parse(exchanges()[0]!.body!)).toHaveProperty("code_verifier");
    expect(store.isAuthenticated()).toBe(true);
    expect(store.isAuthSuccess()).toBe(true);
    expect(store.currentUser()?.nickname).toBe("Ada Lovelace");
    expect(session.record()?.session_id).toMatch(/^sess-/);
    // The poll saw "ready" during or after the exchange and ended without a second one.
    const polls = maker.sent("/auth/poll-session/").length;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(maker.sent("/auth/poll-session/")).toHaveLength(polls);
  });

  it("takes no session from a link when no sign-in was started", async () => {
    await service.registerGlobalListeners();
    bridge.emit("auth-callback-success", maker.foreignSession());
    await vi.advanceTimersByTimeAsync(1000);
    expect(exchanges()).toHaveLength(0);
    expect(store.isAuthenticated()).toBe(false);
  });

  it("signs in through the poll alone when the link never arrives", async () => {
    await service.initiateLogin();
    await vi.advanceTimersByTimeAsync(4500);
    maker.completeSignIn(stateOfOpenedUrl());
    await vi.advanceTimersByTimeAsync(2500);
    expect(exchanges()).toHaveLength(1);
    expect(store.isAuthenticated()).toBe(true);
  });

  it("keeps polling a 404 state until the time-out, then stops loading with no error", async () => {
    maker.override((r) =>
      r.path.startsWith("/auth/poll-session/") ? { status: 404, body: {} } : null,
    );
    await service.initiateLogin();
    await vi.advanceTimersByTimeAsync(AUTH_CONFIG.pollTimeoutMs - 5000);
    expect(store.isAuthLoading()).toBe(true);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(store.isAuthLoading()).toBe(false);
    expect(store.authError()).toBeNull();
    const n = maker.sent("/auth/poll-session/").length;
    expect(n).toBeGreaterThan(140);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(maker.sent("/auth/poll-session/")).toHaveLength(n);
  });

  it("shows the poll's failure text", async () => {
    await service.initiateLogin();
    maker.failSignIn(stateOfOpenedUrl(), "access_denied", "The user said no");
    await vi.advanceTimersByTimeAsync(2500);
    expect(store.authError()).toBe("The user said no");
    expect(store.isAuthLoading()).toBe(false);
  });

  it("ignores a second login while one is loading", async () => {
    await service.initiateLogin();
    await service.initiateLogin();
    expect(opened).toHaveLength(1);
  });

  it("restores an expired session optimistically, and a 401 refresh signs out", async () => {
    session.set({
      access_token: makeJwt({ sub: "u1", exp: 1000 }),
      expires_at: "2020-01-01T00:00:00Z",
      user_id: "u1",
      session_id: "s1",
      nickname: "Grace Hopper",
      email: null,
      picture: null,
      provider: null,
      providers: null,
    });
    maker.override((r) => (r.path === "/auth/refresh" ? { status: 401, body: {} } : null));
    await store.init();
    expect(store.isAuthenticated()).toBe(true);
    expect(store.currentUser()?.nickname).toBe("Grace Hopper");
    await service.init();
    expect(store.isAuthenticated()).toBe(false);
    expect(session.record()).toBeNull();
    expect(maker.sent("/auth/refresh")).toHaveLength(1);
    expect(JSON.parse(maker.sent("/auth/refresh")[0]!.body!)).toEqual({ session_id: "s1" });
  });

  it.each([
    [
      "network errors keep the session",
      () => Promise.reject(new TypeError("Failed to fetch")),
      true,
    ],
    ["server errors sign out", () => Promise.resolve({ status: 500, body: {} }), false],
  ])("refresh: %s after four attempts", async (_name, reply, keeps) => {
    vi.spyOn(Math, "random").mockReturnValue(0);
    session.set({
      access_token: makeJwt({ sub: "u", exp: 1000 }),
      expires_at: "2020-01-01T00:00:00Z",
      user_id: "u",
      session_id: "s",
      nickname: "N",
      email: null,
      picture: null,
      provider: null,
      providers: null,
    });
    await store.init();
    maker.override((r) => (r.path === "/auth/refresh" ? (reply() as never) : null));
    const done = service.refreshToken();
    expect(service.refreshToken()).toBe(done); // single flight
    await vi.advanceTimersByTimeAsync(999);
    expect(maker.sent("/auth/refresh")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(maker.sent("/auth/refresh")).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(2000 + 4000);
    await expect(done).resolves.toBe(false);
    expect(maker.sent("/auth/refresh")).toHaveLength(4);
    expect(session.record() !== null).toBe(keeps);
    expect(store.isAuthenticated()).toBe(keeps);
  });

  it.each([
    [{ status: 500, text: "Internal error" }, "Failed to initiate account linking: 500"],
    [{ status: 400, body: { message: "Provider already linked" } }, "Provider already linked"],
    [{ status: 200, body: {} }, "Server did not return auth URL"],
  ])("link failure %o", async (reply, message) => {
    session.set({
      access_token: makeJwt({ sub: "u", exp: inHours(1) }),
      expires_at: new Date(Date.now() + 3.6e6).toISOString(),
      user_id: "u",
      session_id: "s",
      nickname: "N",
      email: "n@x.org",
      picture: null,
      provider: null,
      providers: null,
    });
    maker.override((r) => (r.path === "/auth/link-identity" ? reply : null));
    await service.linkAccount();
    expect(store.authError()).toBe(message);
    expect(store.isAuthLoading()).toBe(false);
    expect(opened).toHaveLength(0);
  });

  it("links an account through the callback, having told the native side first and on every poll", async () => {
    session.set({
      access_token: makeJwt({ sub: "u", exp: inHours(1) }),
      expires_at: new Date(Date.now() + 3.6e6).toISOString(),
      user_id: "u",
      session_id: "s",
      nickname: "N",
      email: "n@x.org",
      picture: null,
      provider: null,
      providers: null,
    });
    await store.init();
    await service.registerGlobalListeners();
    await service.linkAccount();
    const names = bridge.names();
    const opens = names.indexOf("open_url_linux");
    expect(opens).toBeGreaterThan(-1);
    expect(names.slice(0, opens)).toContain("expect_auth_callback");
    expect(bridge.calls.find((c) => c.cmd === "expect_auth_callback")!.args).toEqual({});
    await vi.advanceTimersByTimeAsync(4500);
    const renewals = bridge.calls.filter(
      (c) => c.cmd === "expect_auth_callback" && c.args.renew === true,
    );
    expect(renewals.length).toBe(maker.sent("/auth/poll-session/").length);
    expect(renewals.length).toBeGreaterThanOrEqual(2);
    const sid = maker.completeSignIn(stateOfOpenedUrl());
    bridge.emit("auth-callback-success", sid);
    await vi.advanceTimersByTimeAsync(100);
    expect(exchanges()).toHaveLength(1);
    expect(JSON.parse(exchanges()[0]!.body!)).toHaveProperty("code_verifier");
    expect(session.record()?.session_id).toMatch(/^sess-/);
    // The flow is over: no further poll keeps the native side waiting.
    const after = bridge.calls.length;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(bridge.calls.slice(after).filter((c) => c.cmd === "expect_auth_callback")).toHaveLength(
      0,
    );
  });

  it.each([
    ["browser sign-in", (s: ReturnType<typeof createAuthService>) => s.initiateLogin()],
    [
      "e-mail link",
      (s: ReturnType<typeof createAuthService>) =>
        s.sendMagicLink("ada@example.com").then(() => undefined),
    ],
  ])("a %s opens the native side's callback window", async (_name, start) => {
    await start(service);
    expect(
      bridge.calls.filter((c) => c.cmd === "expect_auth_callback" && c.args.renew === undefined),
    ).toHaveLength(1);
  });

  it("a code that signs in stops the magic-link poll, and a stale verifier is not sent", async () => {
    await service.initiateLogin(); // leaves a verifier behind
    service.cancelLogin();
    expect(await service.sendMagicLink("ada@example.com")).toEqual({ success: true });
    const state = maker.states().at(-1)!;
    expect(await service.verifyOtpCode("ada@example.com", "123456")).toEqual({ success: true });
    expect(store.isAuthenticated()).toBe(true);
    maker.completeSignIn(state);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(exchanges()).toHaveLength(0);
    expect(await service.verifyOtpCode("ada@example.com", "000000")).toEqual({
      success: false,
      error: "Invalid code",
    });
  });

  it("refuses to store a token that expires within a minute", async () => {
    await store.setSession(makeJwt({ exp: Math.floor(Date.now() / 1000) + 30 }), "x", "u", "s");
    expect(store.authError()).toBe("Session expired");
    expect(session.record()).toBeNull();
  });

  it("authorizedFetch sends nothing without a token, and the bearer with one", async () => {
    expect(
      await authorizedFetch("https://api.murmurline.brightfold.com/settings/cloud"),
    ).toBeNull();
    expect(maker.requests).toHaveLength(0);
    session.set({
      access_token: makeJwt({ sub: "u", exp: inHours(1) }),
      expires_at: new Date(Date.now() + 3.6e6).toISOString(),
      user_id: "u",
      session_id: "s",
      nickname: "N",
      email: null,
      picture: null,
      provider: null,
      providers: null,
    });
    const r = await authorizedFetch("https://api.murmurline.brightfold.com/settings/cloud");
    expect(r?.status).toBe(404);
    expect(maker.requests[0]!.headers.authorization).toMatch(/^Bearer ey/);
  });
});
