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
    // The page's clock is coarse (WebKit rounds performance.now()), so batches of calls are
    // timed and the per-call figure is a batch's mean.
    const batches = Number(params.get("batches") || 40), size = 100;
    (async () => {
      for (let i = 0; i < 200; ++i) await invoke("noop");
      const means = [];
      for (let b = 0; b < batches; ++b) {
        const t0 = performance.now();
        for (let i = 0; i < size; ++i) await invoke("noop");
        means.push((performance.now() - t0) / size);
      }
      means.sort((a, b) => a - b);
      report({ calls: batches * size, median: means[means.length >> 1], min: means[0], max: means[means.length - 1] });
    })().catch((e) => report({ error: String(e) }));
  } else {
    requestAnimationFrame(() => requestAnimationFrame(() => report({ painted: performance.now() })));
  }
})();
