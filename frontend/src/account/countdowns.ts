// The e-mail link's five-minute count-down (shown only for its last three minutes) and the
// 60 s cool-down between sends, which lives in session storage so that it survives
// closing and reopening the login screen.
import { createSignal, type Accessor } from "solid-js";

export const LINK_SECONDS = 300;
export const LINK_DISPLAY_FROM = 180;
export const COOLDOWN_SECONDS = 60;
export const COOLDOWN_KEY = "murmurline_magic_link_cooldown_expires";

export function formatMinSec(seconds: number): string {
  const m = Math.floor(seconds / 60);
  const s = seconds % 60;
  return `${m}:${String(s).padStart(2, "0")}`;
}

export function createLinkCountdown(onTimeout: () => void) {
  const [remaining, setRemaining] = createSignal(LINK_SECONDS);
  let timer: ReturnType<typeof setInterval> | null = null;
  let started = 0;
  const cleanup = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
  };
  const countdown: Accessor<string | null> = () => {
    const r = remaining();
    return r > 0 && r <= LINK_DISPLAY_FROM ? formatMinSec(r) : null;
  };
  return {
    remaining,
    countdown,
    start(): void {
      if (timer !== null) return;
      started = Date.now();
      setRemaining(LINK_SECONDS);
      timer = setInterval(() => {
        const r = Math.max(0, LINK_SECONDS - Math.floor((Date.now() - started) / 1000));
        setRemaining(r);
        if (r === 0) {
          cleanup();
          onTimeout();
        }
      }, 1000);
    },
    stop(): void {
      cleanup();
      setRemaining(LINK_SECONDS);
    },
    cleanup,
  };
}

export interface CooldownState {
  active: boolean;
  display: string | null;
}

function readExpiry(): number {
  try {
    const raw = window.sessionStorage.getItem(COOLDOWN_KEY);
    const n = raw === null ? NaN : Number(raw);
    return Number.isFinite(n) ? n : 0;
  } catch {
    return 0;
  }
}

function writeExpiry(value: number | null): void {
  try {
    if (value === null) window.sessionStorage.removeItem(COOLDOWN_KEY);
    else window.sessionStorage.setItem(COOLDOWN_KEY, String(value));
  } catch {
    // Ignored: the cool-down then lasts only as long as this screen.
  }
}

export function cooldownRemaining(now = Date.now()): number {
  const expiry = readExpiry();
  return expiry ? Math.max(0, Math.ceil((expiry - now) / 1000)) : 0;
}

/** A store of the cool-down; ticks every 500 ms while anyone reads it. */
export function createSendCooldown() {
  const [state, setState] = createSignal<CooldownState>({ active: false, display: null });
  let timer: ReturnType<typeof setInterval> | null = null;
  let subscribers = 0;
  const stopTicking = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
  };
  const tick = () => {
    const left = cooldownRemaining();
    if (left <= 0) {
      stopTicking();
      writeExpiry(null);
      setState({ active: false, display: null });
    } else {
      setState({ active: true, display: formatMinSec(left) });
    }
  };
  const ensureTicking = () => {
    tick();
    if (timer === null && state().active) timer = setInterval(tick, 500);
  };
  return {
    store: state,
    /** The screen subscribes while shown; returns the unsubscribe. */
    subscribe(): () => void {
      subscribers += 1;
      if (subscribers === 1 && cooldownRemaining() > 0) ensureTicking();
      return () => {
        subscribers = Math.max(0, subscribers - 1);
        if (subscribers === 0) stopTicking();
      };
    },
    start(): void {
      writeExpiry(Date.now() + COOLDOWN_SECONDS * 1000);
      ensureTicking();
    },
    startFromRateLimit(): void {
      if (cooldownRemaining() <= 0) writeExpiry(Date.now() + COOLDOWN_SECONDS * 1000);
      ensureTicking();
    },
  };
}

/** "Too many requests", "rate limit", "rate-limit", "ratelimit": any case. */
export const isRateLimitText = (text: string): boolean => /too many|rate.?limit/i.test(text);

/** Keeps only the characters an e-mail address may hold. */
export const sanitizeEmailInput = (text: string): string =>
  text.replace(/[^A-Za-z0-9`.!#$%&'*+/=?^_{|}~@-]/g, "");

/** Initials for the avatar placeholder. */
export function initialsOf(
  nickname: string | null | undefined,
  email: string | null | undefined,
): string {
  if (nickname && nickname !== email) {
    const words = nickname.trim().split(/\s+/).filter(Boolean);
    if (words.length >= 2) return `${words[0]![0]}${words.at(-1)![0]}`.toUpperCase();
    if (words.length === 1) return words[0]!.slice(0, 2).toUpperCase();
  }
  const local = (email ?? "").split("@")[0] ?? "";
  return (local.slice(0, 2) || "U").toUpperCase();
}

export function isGoogleLinked(
  user: { provider?: string; providers?: string[] } | null | undefined,
): boolean {
  if (!user) return false;
  if (user.providers && user.providers.includes("google")) return true;
  return user.provider === "google";
}
