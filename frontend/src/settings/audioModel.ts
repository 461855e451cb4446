// Plain logic of the audio, output and recording sections: the level meter's scale, the
// voice-level test, the maximum-duration steps, the output-route switches, the directory
// shortening and the JSON template's tidying, check and highlighting.
import { createSignal } from "solid-js";
import { listen } from "../services/bridge";
import { startVadTest, stopVadTest } from "../services/audioCommands";
import { DEFAULT_JSON_TEMPLATE } from "../recording/textPipeline";

// ---------------------------------------------------------------- meter

/** RMS level → 0..100: −60 dBFS is 0, −10 dBFS is 100. */
export function meterLevel(rms: number | null | undefined): number {
  if (typeof rms !== "number" || !Number.isFinite(rms) || rms <= 0.0001) return 0;
  return Math.min(100, Math.max(0, Math.round((20 * Math.log10(rms) + 60) * 2)));
}

export function meterColor(level: number): string {
  if (level < 50) return "#84cc16";
  if (level < 70) return "#eab308";
  if (level < 85) return "#f97316";
  return "#ef4444";
}

export const voiceTestTiming = { limitMs: 30_000, tickMs: 50 };

interface VadLevel {
  rms_level?: number | null;
  is_speech?: boolean;
}

/**
 * The microphone test beside the open-mic threshold. One test at a time: a second start
 * while one is starting is ignored, and a native test left running (by a reload during a
 * test, say) is stopped and the start tried once more, so the microphone is never left
 * open without the page knowing.
 */
export function createVoiceLevelTest() {
  const [isRunning, setRunning] = createSignal(false);
  const [level, setLevel] = createSignal(0);
  const [peak, setPeak] = createSignal(0);
  const [peakOpacity, setPeakOpacity] = createSignal(0);
  const [isSpeech, setSpeech] = createSignal(false);
  let starting = false;
  let unlisten: (() => void) | null = null;
  let tick: ReturnType<typeof setInterval> | undefined;
  let limit: ReturnType<typeof setTimeout> | undefined;

  const clearTimers = () => {
    clearInterval(tick);
    clearTimeout(limit);
    tick = limit = undefined;
  };
  const drop = () => {
    unlisten?.();
    unlisten = null;
  };
  const resetFields = () => {
    setRunning(false);
    setLevel(0);
    setPeak(0);
    setPeakOpacity(0);
    setSpeech(false);
  };

  async function start(deviceId: string): Promise<void> {
    if (starting || isRunning()) return;
    starting = true;
    try {
      unlisten = await listen<VadLevel>("vad-level", (e) => {
        const l = meterLevel(e.payload?.rms_level);
        setLevel(l);
        if (l > peak()) {
          setPeak(l);
          setPeakOpacity(1);
        }
        setSpeech(e.payload?.is_speech === true);
      });
      try {
        await startVadTest(deviceId);
      } catch (err) {
        if (!String(err instanceof Error ? err.message : err).includes("already running"))
          throw err;
        await stopVadTest();
        await startVadTest(deviceId);
      }
      setRunning(true);
      tick = setInterval(() => {
        if (peakOpacity() > 0)
          setPeakOpacity(Math.max(0, Math.round((peakOpacity() - 0.05) * 100) / 100));
        else setPeak(Math.max(0, peak() - 2));
      }, voiceTestTiming.tickMs);
      limit = setTimeout(() => void stop(), voiceTestTiming.limitMs);
    } catch (err) {
      console.warn("[VoiceLevelTest] start failed:", err);
      clearTimers();
      drop();
      resetFields();
    } finally {
      starting = false;
    }
  }

  async function stop(): Promise<void> {
    clearTimers();
    drop();
    resetFields();
    await stopVadTest();
  }

  return {
    isRunning,
    level,
    peak,
    peakOpacity,
    isSpeech,
    toggle: (deviceId: string) => (isRunning() ? stop() : start(deviceId)),
    stop,
    cleanup: () => {
      clearTimers();
      drop();
    },
  };
}

export type VoiceLevelTest = ReturnType<typeof createVoiceLevelTest>;

// ---------------------------------------------------------- max duration

export const MAX_DURATION_STEPS = [
  5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 90, 120, 180, 240, 300,
] as const;

/** The step index nearest to `seconds` (a tie goes to the smaller step); null gives 30 s. */
export function nearestStepIndex(seconds: number | null | undefined): number {
  if (typeof seconds !== "number" || !Number.isFinite(seconds))
    return MAX_DURATION_STEPS.indexOf(30);
  let best = 0;
  for (let i = 1; i < MAX_DURATION_STEPS.length; i += 1) {
    if (Math.abs(MAX_DURATION_STEPS[i]! - seconds) < Math.abs(MAX_DURATION_STEPS[best]! - seconds))
      best = i;
  }
  return best;
}

export function formatDuration(seconds: number): string {
  if (seconds < 60) return `${seconds}s`;
  const m = Math.floor(seconds / 60);
  const s = seconds % 60;
  return s === 0 ? `${m}m` : `${m}m${s}s`;
}

export const stepPercent = (index: number) => (index / (MAX_DURATION_STEPS.length - 1)) * 100;
export const percentOfSeconds = (seconds: number) =>
  stepPercent(MAX_DURATION_STEPS.indexOf(seconds as never));

// -------------------------------------------------------- output routes

export type Route = "copy_to_clipboard" | "paste_at_cursor" | "save_as_file";

export function routesOf(outputTo: unknown): string[] {
  if (typeof outputTo === "string") return outputTo === "" ? [] : [outputTo];
  return Array.isArray(outputTo) ? outputTo.filter((r): r is string => typeof r === "string") : [];
}

export interface SwitchState {
  on: boolean;
  locked: boolean;
  /** Tooltip of a locked copy switch. */
  lockReason: "requiredByPaste" | "enableOther" | null;
}

export function switchState(route: Route, outputTo: unknown): SwitchState {
  const routes = routesOf(outputTo);
  const pasteOn = routes.includes("paste_at_cursor");
  const otherOn = pasteOn || routes.includes("save_as_file");
  if (route !== "copy_to_clipboard")
    return { on: routes.includes(route), locked: false, lockReason: null };
  const locked = !otherOn || pasteOn;
  return {
    on: routes.includes(route) || !otherOn || pasteOn,
    locked,
    lockReason: pasteOn ? "requiredByPaste" : locked ? "enableOther" : null,
  };
}

/** The routes after a click on `route`'s switch, or null when the click changes nothing. */
export function toggleRoute(route: Route, outputTo: unknown): string[] | null {
  const routes = routesOf(outputTo);
  if (routes.length === 1 && routes[0] === route) return null;
  if (route === "copy_to_clipboard" && routes.includes("paste_at_cursor")) return null;
  let next = routes.includes(route) ? routes.filter((r) => r !== route) : [...routes, route];
  if (route === "paste_at_cursor" && next.includes(route) && !next.includes("copy_to_clipboard")) {
    next = [...next, "copy_to_clipboard"];
  }
  return next.length === 0 ? ["copy_to_clipboard"] : next;
}

/** A directory in at most 30 characters. */
export function shortenDir(path: string): string {
  if (path.length <= 30) return path;
  const parts = path.replace(/\\/g, "/").split("/");
  if (parts.length <= 2) return `...${path.slice(-30)}`;
  return `${parts[0]}/.../${parts[parts.length - 1]}`;
}

// ------------------------------------------------------------ template

const PLACEHOLDERS = ["id", "text", "timestamp", "language", "model"] as const;

/** A token that does not occur in `text`: the text's own characters are never rewritten. */
function freshToken(text: string, base: string): string {
  let token = base;
  for (let n = 0; text.includes(token); n += 1) token = `${base}${n}`;
  return token;
}

/**
 * Pretty-prints a template as JSON with two-space indentation, placeholders kept as
 * written. Placeholders stand in as markers that provably do not occur in the text (so a
 * user's own 999999 or marker-like text comes back untouched). Unparsable text is kept.
 */
export function tidyTemplate(template: string): string {
  const marker = freshToken(template, "__murmur_ph_");
  const number = freshToken(template, "987654321");
  let text = template;
  for (const name of PLACEHOLDERS) {
    text = text.replace(new RegExp(`"?\\{\\{${name}\\}\\}"?`, "g"), `"${marker}${name}"`);
  }
  text = text.replace(/"?\{\{duration\}\}"?/g, number);
  let out: string;
  try {
    out = JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return template;
  }
  for (const name of PLACEHOLDERS) out = out.split(`"${marker}${name}"`).join(`"{{${name}}}"`);
  return out.split(number).join("{{duration}}");
}

const SAMPLE_CHECK: Record<string, string> = {
  id: '"test-id"',
  text: '"test-text"',
  timestamp: '"2025-01-01T00:00:00.000Z"',
  language: '"en"',
  model: '"test-model"',
  duration: "123",
};

function fill(template: string, values: Record<string, string>): string {
  return template.replace(
    /"?\{\{(id|text|timestamp|language|model|duration)\}\}"?/g,
    (_m, name: string) => values[name] ?? "",
  );
}

export function isValidTemplate(template: string): boolean {
  try {
    JSON.parse(fill(template, SAMPLE_CHECK));
    return true;
  } catch {
    return false;
  }
}

export const PREVIEW_SAMPLE: Record<string, string> = {
  id: '"1765193114412"',
  text: '"Test one, two."',
  timestamp: '"2025-12-08T11:25:14.412Z"',
  language: '"en"',
  model: '"faster-whisper-large-v3-turbo"',
  duration: "2",
};

export const previewTemplate = (template: string | null) =>
  fill(template ?? DEFAULT_JSON_TEMPLATE, PREVIEW_SAMPLE);
export const shownTemplate = (template: string | null) =>
  tidyTemplate(template ?? DEFAULT_JSON_TEMPLATE);

const punctuate = (s: string) =>
  s.replace(/([{}[\],])/g, '<span class="json-punctuation">$1</span>');
const escapeHtml = (s: string) =>
  s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");

/**
 * Markup for the highlighted template. The text is escaped first, so nothing the user
 * typed can become markup; only our own spans are added.
 */
export function highlightTemplate(template: string): string {
  const tokens: string[] = [];
  let html = escapeHtml(template).replace(/\{\{\w+\}\}/g, (m) => {
    tokens.push(m);
    return `\u0000${tokens.length - 1}\u0000`;
  });
  html = html.replace(
    /("(?:[^"\\]|\\.)*")(?=\s*:)|(:\s*)("(?:[^"\\]|\\.)*"|\d+(?:\.\d+)?|true|false|null)|([{}[\],])/g,
    (
      m,
      key: string | undefined,
      pre: string | undefined,
      value: string | undefined,
      punct: string | undefined,
    ) => {
      if (key !== undefined) return `<span class="json-key">${punctuate(key)}</span>`;
      if (value !== undefined) {
        const cls = value.startsWith('"')
          ? "json-string"
          : /^\d/.test(value)
            ? "json-number"
            : "json-boolean";
        return `${pre}<span class="${cls}">${punctuate(value)}</span>`;
      }
      if (punct !== undefined) return `<span class="json-punctuation">${punct}</span>`;
      return m;
    },
  );
  return html.replace(
    /\u0000(\d+)\u0000/g,
    (_m, i: string) => `<span class="json-template">${tokens[Number(i)]}</span>`,
  );
}
