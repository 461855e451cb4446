// Page-side part of "stop hotkey press → text pasted": from the shell's shortcut event to
// the page's simulate_paste command, with the native side answering at once (so engine
// time is zero and the native paste's own 100 ms wait is not included). Runs in Chromium
// over the built pages with the tests' stand-in bridge.
//   (cd frontend && node_modules/.bin/vite-node ../bench/pages/stop-to-paste.mts ../build/frontend/dist)
import { emitEvent, healthyNative, installBridge, launch, recorded, serveDist } from "../../frontend/tests/pages/harness";

const dist = process.argv[2] ?? "build/frontend/dist";
const runs = Number(process.argv[3] ?? 20);
const server = await serveDist(dist);
const browser = await launch();
const page = await browser.context.newPage();
await installBridge(
  page,
  healthyNative({
    start_audio_recording: null,
    stop_audio_recording_and_transcribe: "send the report to the team today",
    simulate_paste: null,
    is_wsl: false,
    "plugin:clipboard-manager|write_text": null,
    "plugin:global-shortcut|unregister_all": null,
  }),
);
await page.goto(`${server.url}/`);
await page.waitForSelector('[aria-label="Start recording"]');
await page.waitForTimeout(1500);
const press = () => emitEvent(page, "shell://global-shortcut", { shortcut: "CommandOrControl+Shift+Space", state: "Pressed" });
const times: number[] = [];
for (let i = 0; i < runs; i += 1) {
  await press();
  await page.waitForSelector('[aria-label="Stop recording"]');
  const before = (await recorded(page)).filter((c) => c.cmd === "simulate_paste").length;
  const t0 = await page.evaluate(() => performance.now());
  await press();
  await page.waitForFunction(
    (n) => (window as unknown as { __bridgeCalls: { cmd: string }[] }).__bridgeCalls.filter((c) => c.cmd === "simulate_paste").length > n,
    before,
  );
  const calls = await recorded(page);
  const paste = calls.filter((c) => c.cmd === "simulate_paste")[before];
  times.push((paste?.at ?? 0) - t0);
  await page.waitForSelector('[aria-label="Start recording"]');
}
times.sort((a, b) => a - b);
const pct = (p: number) => times[Math.min(times.length - 1, Math.floor(p * times.length))]!.toFixed(1);
console.log(`stop event → simulate_paste over ${runs} runs: median ${pct(0.5)} ms, p90 ${pct(0.9)} ms, max ${pct(1)} ms`);
await browser.close();
await server.close();
