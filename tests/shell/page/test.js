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
  async idle() {
    document.getElementById("ping").addEventListener("click", async () => {
      show("reply: " + JSON.stringify(await shell.invoke("echo", { clicked: true })));
    });
    await shell.listen("to-all", (e) => show("event to-all: " + JSON.stringify(e.payload)));
    await shell.invoke("ready");
  },
};

(scenarios[scenario] || scenarios.idle)().catch((e) => report({ error: String(e) }));
