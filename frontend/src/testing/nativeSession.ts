// The native session commands over an in-memory record, as the encrypted session file
// would answer them.
import type { FakeBridge } from "./fakeBridge";

export function nativeSession(bridge: FakeBridge, initial: Record<string, unknown> | null = null) {
  let record: Record<string, unknown> | null = initial;
  bridge.answer("has_auth_session", () => record !== null);
  bridge.answer("get_auth_session", () => record);
  bridge.answer("clear_auth_session", () => {
    record = null;
    return null;
  });
  bridge.answer("store_auth_session", (a: Record<string, unknown>) => {
    record = {
      access_token: a.accessToken,
      expires_at: a.expiresAt,
      user_id: a.userId,
      session_id: a.sessionId,
      nickname: a.nickname ?? null,
      email: a.email ?? null,
      picture: a.picture ?? null,
      provider: a.provider ?? null,
      providers: a.providers ?? null,
    };
    return null;
  });
  return { record: () => record, set: (r: Record<string, unknown> | null) => (record = r) };
}
