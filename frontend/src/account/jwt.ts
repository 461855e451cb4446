// Reading the claims of an access token. The pages never check a token's signature (the
// API does); they only read who it names and when it expires. Nothing of the token itself
// is ever logged, only its length.

export interface AuthUser {
  id: string;
  email: string;
  nickname: string;
  picture?: string;
  provider?: string;
  providers?: string[];
}

export function decodeJwtPayload(token: unknown): Record<string, unknown> | null {
  if (typeof token !== "string") {
    console.warn("[JWT] Invalid token - expected string, got:", typeof token);
    return null;
  }
  const parts = token.split(".");
  if (parts.length !== 3) {
    console.warn("[JWT] Invalid token format - expected 3 parts, got:", parts.length);
    return null;
  }
  try {
    let b64 = parts[1]!.replace(/-/g, "+").replace(/_/g, "/");
    while (b64.length % 4 !== 0) b64 += "=";
    const binary = atob(b64);
    const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
    // Names in the token are UTF-8; decoding byte by byte would garble every non-ASCII one.
    const text = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
    const payload: unknown = JSON.parse(text);
    if (payload === null || typeof payload !== "object" || Array.isArray(payload))
      throw new Error("not an object");
    return payload as Record<string, unknown>;
  } catch (err) {
    console.warn(
      "[JWT] Failed to decode payload:",
      err instanceof Error ? err.message : String(err),
    );
    return null;
  }
}

export function isJWTExpired(token: unknown, bufferSeconds = 0, now = Date.now()): boolean {
  if (typeof token !== "string") {
    console.warn("[JWT] isJWTExpired called with invalid token:", typeof token);
    return true;
  }
  const payload = decodeJwtPayload(token);
  const exp = payload?.exp;
  if (typeof exp !== "number") return true;
  return now >= exp * 1000 - bufferSeconds * 1000;
}

const str = (v: unknown): string | undefined => (typeof v === "string" && v !== "" ? v : undefined);

function localPart(email: string): string | undefined {
  const at = email.indexOf("@");
  const part = at >= 0 ? email.slice(0, at) : email;
  return part || undefined;
}

export function userFromToken(token: string): AuthUser | null {
  console.log("[Auth Store] Parsing JWT token, length:", token.length);
  try {
    const p = decodeJwtPayload(token);
    if (!p) {
      console.warn("[Auth Store] Failed to decode JWT payload");
      return null;
    }
    const email = str(p.email) ?? str(p.username) ?? "";
    const user: AuthUser = {
      id: str(p.sub) ?? str(p.id) ?? "",
      email,
      nickname:
        str(p.name) ??
        str(p.nickname) ??
        str(p.username) ??
        (email ? localPart(email) : undefined) ??
        "User",
    };
    const picture = str(p.picture) ?? str(p.avatar);
    if (picture) user.picture = picture;
    const provider = str(p.provider);
    if (provider) user.provider = provider;
    return user;
  } catch (err) {
    console.warn("[Auth Store] Failed to parse user from token:", err);
    return null;
  }
}

export interface StoredProfile {
  nickname?: string | null;
  email?: string | null;
  picture?: string | null;
  provider?: string | null;
  providers?: string[] | null;
}

export function hasProfile(p: StoredProfile): boolean {
  return Boolean(p.nickname) || Boolean(p.email);
}

export function userFromProfile(userId: string, p: StoredProfile): AuthUser {
  const email = p.email ?? "";
  const user: AuthUser = {
    id: userId,
    email,
    nickname: p.nickname || (email ? localPart(email) : undefined) || "User",
  };
  if (p.picture) user.picture = p.picture;
  if (p.provider) user.provider = p.provider;
  if (p.providers) user.providers = [...p.providers];
  return user;
}

/** "jo***@example.com": at most three characters of the local part. */
export function maskEmail(email: string): string {
  const at = email.indexOf("@");
  if (at < 0) return `${email.slice(0, 3)}***`;
  return `${email.slice(0, Math.min(3, at))}***@${email.slice(at + 1)}`;
}
