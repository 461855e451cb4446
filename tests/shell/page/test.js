// Scenarios driven by the shell's window tests: ?scenario=<name>&label=<window label>.
import * as shell from "./shell/index.js";

const params = new URLSearchParams(location.search);
const scenario = params.get("scenario") || "idle";
const label = params.get("label") || "";
const out = document.getElementById("out");
const show = (line) => { out.textContent += line + "\n"; };

async function settle(p) {
  try {
    return { ok: true, value: await p };
  } catch (e) {
    return { ok: false, error: e };
  }
}

const report = (result) => shell.invoke("report", { scenario, label, result });

const scenarios = {
  async bridge() {
    const r = {};
    r.echo = await settle(shell.invoke("echo", { a: 1, s: "caf\u00e9" }));
    r.fail = await settle(shell.invoke("fail"));
    r.unknown = await settle(shell.invoke("no_such_command"));
    r.later = await settle(shell.invoke("later"));
    r.dropped = await settle(shell.invoke("dropped"));
    r.denied = await settle(shell.invoke("plugin:clipboard-manager|read_text"));
    r.version = await settle(shell.app.getVersion());
    r.malformed = await settle(
      window.webkit.messageHandlers.murmur.postMessage("{not json").then((t) => JSON.parse(t)));
    const many = await Promise.all([...Array(20).keys()].map((i) => shell.invoke("echo", { i })));
    r.parallel = many.every((v, i) => v.i === i);
    r.inlineRan = window.inlineRan === true;
    // A script whose hash the policy does not list must not run.
    const s = document.createElement("script");
    s.textContent = "window.injectedRan = true;";
    document.head.appendChild(s);
    r.injectedRan = window.injectedRan === true;
    const fallback = await window.fetch("/no/such/page");
    r.fallback = (await fallback.text()).includes("Murmurline shell test");
    r.csp = fallback.headers.get("content-security-policy");
    show(JSON.stringify(r, null, 1));
    await report(r);
  },
  async events() {
    const got = [];
    await shell.listen("to-all", (e) => got.push(["to-all", e.payload]));
    const stop = await shell.listen("stopped", (e) => got.push(["stopped", e.payload]));
    stop();
    await shell.listen("to-one", (e) => got.push(["to-one", e.payload]));
    await shell.listen("done", () => report(got));
    await shell.emit("page-said", { from: label });
    await shell.invoke("ready");
  },
  async acl() {
    const r = {};
    r.version = await settle(shell.invoke("plugin:app|version"));
    r.exit = await settle(shell.invoke("plugin:process|exit", { code: 3 }));
    r.registerAll = await settle(shell.invoke("plugin:global-shortcut|register_all"));
    r.own = await settle(shell.invoke("echo", { x: 1 }));
    await report(r);
  },
  // The native fetch and the updater through the page-side wrappers; URLs come in the query.
  async net() {
    const origin = params.get("origin");
    const r = {};
    const res = await shell.fetch(origin + "/echo", { method: "POST", headers: { "X-Page": "1" }, body: "hello" });
    r.fetch = { status: res.status, statusText: res.statusText, url: res.url,
                method: res.headers.get("x-method"), page: res.headers.get("x-got-x-page"), text: await res.text() };
    shell.log.info("net: fetched");
    const big = await shell.fetch(origin + "/big");
    r.bigLength = (await big.arrayBuffer()).byteLength;
    r.nullBody = (await shell.fetch(origin + "/empty")).body === null;
    r.refused = await settle(shell.fetch(params.get("outside") + "/echo"));
    shell.log.info("net: refused");
    const ac = new AbortController();
    const slow = shell.fetch(origin + "/slow", { signal: ac.signal });
    setTimeout(() => ac.abort(), 100);
    r.aborted = await settle(slow);
    shell.log.info("net: aborted");
    const update = await shell.updater.check({ timeout: 5000 });
    shell.log.info("net: checked");
    r.update = update && { version: update.version, currentVersion: update.currentVersion, date: update.date,
                           body: update.body };
    const events = [];
    let total = 0;
    r.install = await settle(update.downloadAndInstall((e) => {
      events.push(e.event);
      if (e.event === "Progress") total += e.data.chunkLength;
      if (e.event === "Started") r.contentLength = e.data.contentLength;
    }));
    r.events = [...new Set(events)];
    r.progressTotal = total;
    await report(r);
  },
  async dialogs() {
    const dir = params.get("dir");
    const r = {};
    r.save = await settle(shell.dialog.save({
      title: "Save the draft", defaultPath: dir + "/draft",
      filters: [{ name: "Text files", extensions: ["txt", "srt"] }],
    }));
    r.cancelled = await settle(shell.dialog.open({ directory: true }));
    r.many = await settle(shell.dialog.open({ multiple: true, defaultPath: dir }));
    r.message = await settle(shell.dialog.message("Saved.", { title: "Murmurline", kind: "warning" }));
    r.badOptions = await settle(shell.invoke("plugin:dialog|save", { options: { filters: "txt" } }));
    r.badKind = await settle(shell.dialog.message("x", { kind: "loud" }));
    await report(r);
  },
  async notify() {
    const r = {};
    r.granted = await settle(shell.notification.isPermissionGranted());
    r.permission = await settle(shell.notification.requestPermission());
    r.full = await settle(shell.notification.sendNotification({
      title: "Transcription ready", body: "hello world", icon: "audio-input-microphone",
    }));
    r.plain = await settle(shell.notification.sendNotification("Model downloaded"));
    r.noTitle = await settle(shell.invoke("plugin:notification|notify", { options: { body: "x" } }));
    await report(r);
  },
  async denied() {
    const r = {};
    r.save = await settle(shell.dialog.save({}));
    r.message = await settle(shell.dialog.message("x"));
    r.notify = await settle(shell.notification.sendNotification("x"));
    r.granted = await settle(shell.notification.isPermissionGranted());
    await report(r);
  },
  // Files dragged onto the window: each change of the drag's state goes back as a report
  // (repeated "over" positions are left out).
  async dragdrop() {
    let last = "";
    await shell.listen("shell://drag-drop", (e) => {
      const p = e.payload;
      if (p.type === "over" && last === "over") return;
      last = p.type;
      show("drag-drop: " + JSON.stringify(p));
      void report({ ...p, page: location.href });
    });
    await shell.invoke("ready");
  },
  // Widths of one text in several font stacks, each at 40px: which family draws it.
  async fonts() {
    const stacks = {
      pages: "system-ui, 'Noto Sans CJK TC', sans-serif",
      sans: "sans-serif",
      cjk: "'Noto Sans CJK TC'",
    };
    const width = (text, family) => {
      const span = document.createElement("span");
      span.style.cssText = `font-family: ${family}; font-size: 40px; white-space: nowrap`;
      span.textContent = text;
      document.body.appendChild(span);
      const w = span.getBoundingClientRect().width;
      span.remove();
      return w;
    };
    const r = {};
    for (const [name, family] of Object.entries(stacks)) {
      r[name] = width("Settings and History", family);
      r[name + "_han"] = width("\u7e41\u9ad4\u4e2d\u6587", family);
    }
    await report(r);
  },
  async idle() {
    document.getElementById("ping").addEventListener("click", async () => {
      show("reply: " + JSON.stringify(await shell.invoke("echo", { clicked: true })));
    });
    await shell.listen("to-all", (e) => show("event to-all: " + JSON.stringify(e.payload)));
    await shell.invoke("ready");
  },
};

(scenarios[scenario] || scenarios.idle)().catch((e) => report({ error: String(e) }));
