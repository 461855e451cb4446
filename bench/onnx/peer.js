// The peer of bench_onnx_calls: the same work through onnxruntime-node, with the same
// session options (graph optimisation level 3 = 'layout', 4 intra-op threads, 1 inter-op
// thread, intra-op spinning off). bench/onnx/vs_node.sh installs the package and runs this.
//
//   node peer.js matmul <model.onnx> <calls>
//   node peer.js tdt <model dir> <seconds> <calls>
//
// "tdt" runs the stand-in's encoder on features of the shape our front end gives for that
// many seconds (128 bands, 1 + samples / 160 frames), then the greedy search's
// decoder-joint runs, one per step, exactly as the recogniser feeds them; it leaves out the
// front end itself, which bench_onnx_calls includes.
'use strict';
const ort = require('onnxruntime-node');

const options = {
  graphOptimizationLevel: 'layout',
  intraOpNumThreads: 4,
  interOpNumThreads: 1,
  extra: { session: { intra_op: { allow_spinning: '0' } } },
};

async function timeCalls(name, calls, call) {
  for (let i = 0; i < 5; ++i) await call();
  const ms = [];
  for (let i = 0; i < calls; ++i) {
    const a = process.hrtime.bigint();
    await call();
    ms.push(Number(process.hrtime.bigint() - a) / 1e6);
  }
  ms.sort((x, y) => x - y);
  const v = require('onnxruntime-node/package.json').version;
  console.log(`${name} median_ms=${ms[ms.length >> 1].toFixed(4)} min_ms=${ms[0].toFixed(4)} calls=${calls} runtime=${v}`);
}

async function matmul(model, calls) {
  const s = await ort.InferenceSession.create(model, options);
  const x = new Float32Array(16 * 1024);
  for (let i = 0; i < x.length; ++i) x[i] = ((i * 7919) % 1000) / 1000;
  let sum = 0;
  await timeCalls('matmul', calls, async () => {
    const out = await s.run({ x: new ort.Tensor('float32', x, [16, 1024]) }, ['y']);
    sum += out.y.data[0];
  });
  if (!Number.isFinite(sum)) throw new Error('non-finite output');
}

function argmaxLater(v, from, to) {
  let best = from;
  for (let i = from + 1; i < to; ++i) if (v[i] >= v[best]) best = i;
  return best - from;
}

async function tdt(dir, seconds, calls) {
  const fs = require('fs');
  const path = require('path');
  const vocab = fs.readFileSync(path.join(dir, 'vocab.txt'), 'utf8').split('\n').filter((l) => l).length;
  const blank = vocab - 1;
  const enc = await ort.InferenceSession.create(path.join(dir, 'encoder-model.onnx'), options);
  const dec = await ort.InferenceSession.create(path.join(dir, 'decoder_joint-model.onnx'), options);
  const frames = 1 + Math.floor((seconds * 16000) / 160);
  const feats = new Float32Array(128 * frames);
  await timeCalls('tdt', calls, async () => {
    const e = await enc.run({
      audio_signal: new ort.Tensor('float32', feats, [1, 128, frames]),
      length: new ort.Tensor('int64', BigInt64Array.from([BigInt(frames)]), [1]),
    });
    const [, d, f] = e.outputs.dims;
    const data = e.outputs.data;
    let h = new Float32Array(2 * 640), c = new Float32Array(2 * 640);
    let last = blank, n = 0, t = 0;
    const frame = new Float32Array(d);
    while (t < f) {
      for (let k = 0; k < d; ++k) frame[k] = data[k * f + t];
      const out = await dec.run({
        encoder_outputs: new ort.Tensor('float32', frame.slice(), [1, d, 1]),
        targets: new ort.Tensor('int32', Int32Array.from([last]), [1, 1]),
        target_length: new ort.Tensor('int32', Int32Array.from([1]), [1]),
        input_states_1: new ort.Tensor('float32', h.slice(), [2, 1, 640]),
        input_states_2: new ort.Tensor('float32', c.slice(), [2, 1, 640]),
      }, ['outputs', 'output_states_1', 'output_states_2']);
      const logits = out.outputs.data;
      const token = argmaxLater(logits, 0, Math.min(vocab, logits.length));
      const duration = logits.length > vocab + 1 ? argmaxLater(logits, vocab, logits.length) : 0;
      if (token !== blank) {
        h = out.output_states_1.data;
        c = out.output_states_2.data;
        last = token;
        ++n;
      }
      if (duration > 0) { t += duration; n = 0; } else if (token === blank || n >= 10) { t += 1; n = 0; }
    }
  });
}

const [mode, ...args] = process.argv.slice(2);
const run = mode === 'matmul' && args.length === 2 ? matmul(args[0], Number(args[1]))
  : mode === 'tdt' && args.length === 3 ? tdt(args[0], Number(args[1]), Number(args[2]))
    : Promise.reject(new Error('usage: peer.js matmul <model> <calls> | tdt <dir> <seconds> <calls>'));
run.catch((e) => { console.error(`peer.js: ${e.message}`); process.exit(1); });
