// The slider's arithmetic: snapping to the step, the filled share, a "ramp" slider's colours.
export function snapValue(v: number, min: number, max: number, step: number): number {
  const snapped = Math.round((v - min) / step) * step + min;
  // Steps like 0.1 leave float dust; keep as many decimals as the step has.
  const decimals = (String(step).split(".")[1] ?? "").length;
  const clean = Number(snapped.toFixed(decimals));
  return Math.min(max, Math.max(min, clean));
}

export function valuePercent(v: number, min: number, max: number): number {
  if (max === min) return 0;
  return ((v - min) / (max - min)) * 100;
}

export interface RampStop {
  at: number;
  color: string;
}

const rgb = (hex: string): [number, number, number] => {
  const n = Number.parseInt(hex.slice(1), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
};

/** The thumb colour of a "ramp" slider at `percent`: the stops' colours blended linearly. */
export function rampThumbColor(stops: readonly RampStop[], percent: number): string {
  if (stops.length === 0) return "#84cc16";
  const sorted = [...stops].sort((a, b) => a.at - b.at);
  const first = sorted[0]!;
  const last = sorted[sorted.length - 1]!;
  if (percent <= first.at) return first.color;
  if (percent >= last.at) return last.color;
  for (let i = 1; i < sorted.length; i += 1) {
    const hi = sorted[i]!;
    const lo = sorted[i - 1]!;
    if (percent > hi.at) continue;
    const f = hi.at === lo.at ? 1 : (percent - lo.at) / (hi.at - lo.at);
    const [a, b] = [rgb(lo.color), rgb(hi.color)];
    const mix = a.map((c, k) => Math.round(c + (b[k]! - c) * f));
    return `rgb(${mix.join(", ")})`;
  }
  return last.color;
}

export function rampGradient(stops: readonly RampStop[]): string {
  const sorted = [...stops].sort((a, b) => a.at - b.at);
  return `linear-gradient(to right, ${sorted.map((s) => `${s.color} ${s.at}%`).join(", ")})`;
}
