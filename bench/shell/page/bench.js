// Both benchmarks' page. ?mode=paint: report the first painted frame (two animation frames
// after the first one was requested); ?mode=roundtrip: time no-op commands one after another.
(function () {
  const params = new URLSearchParams(location.search);
  const handlers = window.webkit && window.webkit.messageHandlers;
  let nextId = 1;
  // The same protocol as the pages' shell module: one JSON text out, one JSON text back.
  const invoke = (cmd, args) =>
    handlers.murmur.postMessage(JSON.stringify({ id: nextId++, cmd, args: args || {} })).then((t) => {
      const r = JSON.parse(t);
      if (!r.ok) throw r.error;
      return r.value;
    });
  const report = (result) => {
    if (handlers.murmur) invoke("result", result);
    else handlers.painted.postMessage(JSON.stringify(result));  // the bare WebKitGTK window
  };

  if (params.get("mode") === "roundtrip") {
    const runs = Number(params.get("runs") || 2000);
    (async () => {
      for (let i = 0; i < 200; ++i) await invoke("noop");
      const ms = [];
      for (let i = 0; i < runs; ++i) {
        const t0 = performance.now();
        await invoke("noop");
        ms.push(performance.now() - t0);
      }
      ms.sort((a, b) => a - b);
      const at = (q) => ms[Math.min(ms.length - 1, Math.floor(q * ms.length))];
      report({ runs, median: at(0.5), p90: at(0.9), p99: at(0.99), min: ms[0], max: ms[ms.length - 1] });
    })().catch((e) => report({ error: String(e) }));
  } else {
    requestAnimationFrame(() => requestAnimationFrame(() => report({ painted: performance.now() })));
  }
})();
