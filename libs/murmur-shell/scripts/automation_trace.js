// Under automation every page records its bridge calls (name, sent, answered, ok, error) with
// wall-clock times, next to the time its window was created, and its timers: what a test or
// benchmark reads back through WebDriver. The shell runs it before the page's own scripts,
// called with the window's label and its creation time (milliseconds since the epoch).
(function (label, windowCreatedAt) {
  var trace = { label: label, windowCreatedAt: windowCreatedAt, calls: [] };
  Object.defineProperty(window, "__murmurAutomation", { value: trace });
  var now = function () { return performance.timeOrigin + performance.now(); };
  // The page's timers and animation-frame callbacks: kind, delay, the caller's stack line, how
  // often each ran (and when last), and whether it is still pending. Shows what an idle
  // page keeps doing.
  trace.timers = [];
  var track = function (kind, setName, clearName) {
    var set = window[setName].bind(window), clear = window[clearName].bind(window), live = new Map();
    window[setName] = function (fn, ms) {
      var from = String(new Error().stack || "").split("\n")[1] || "";
      var entry = { kind: kind, ms: kind === "frame" ? 0 : Number(ms) || 0, from: from, fired: 0, live: true };
      trace.timers.push(entry);
      var args = Array.prototype.slice.call(arguments, 2), id;
      var run = function () {
        entry.fired++;
        entry.last = now();
        if (kind !== "interval") { entry.live = false; live.delete(id); }
        if (typeof fn === "function") return fn.apply(this, kind === "frame" ? arguments : args);
      };
      id = kind === "frame" ? set(run) : set(run, ms);
      live.set(id, entry);
      return id;
    };
    window[clearName] = function (id) {
      var entry = live.get(id);
      if (entry) { entry.live = false; live.delete(id); }
      return clear(id);
    };
  };
  track("timeout", "setTimeout", "clearTimeout");
  track("interval", "setInterval", "clearInterval");
  track("frame", "requestAnimationFrame", "cancelAnimationFrame");
  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.murmur;
  if (!h) return;
  // The handler object is a wrapper that JavaScriptCore may collect and make anew (without the
  // replaced postMessage) once nothing outside this closure holds it: keep it reachable.
  Object.defineProperty(window, "__murmurAutomationBridge", { value: h });
  var post = h.postMessage.bind(h);
  h.postMessage = function (text) {
    var entry = { cmd: "?", sent: now() };
    try { entry.cmd = JSON.parse(text).cmd; } catch (e) {}
    trace.calls.push(entry);
    return post(text).then(function (reply) {
      entry.answered = now();
      try {
        var r = JSON.parse(reply);
        entry.ok = r.ok === true;
        if (!entry.ok) entry.error = r.error;
      } catch (e) { entry.ok = false; entry.error = "malformed reply"; }
      return reply;
    });
  };
})
