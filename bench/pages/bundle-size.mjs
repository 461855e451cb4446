#!/usr/bin/env node
// Size of the built pages: every JS and CSS file, raw, gzip -9 and Brotli (quality 11,
// as the binary embeds them). Usage: node bench/pages/bundle-size.mjs <dist dir>
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { brotliCompressSync, constants, gzipSync } from "node:zlib";

const dist = process.argv[2] ?? "build/frontend/dist";
const files = [];
(function walk(dir) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) walk(p);
    else if (/\.(js|css)$/.test(name)) files.push(p);
  }
})(dist);

let raw = 0, gz = 0, br = 0;
for (const f of files.sort()) {
  const data = readFileSync(f);
  const g = gzipSync(data, { level: 9 }).length;
  const b = brotliCompressSync(data, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  raw += data.length; gz += g; br += b;
  console.log(`${relative(dist, f).padEnd(56)} ${String(data.length).padStart(8)} ${String(g).padStart(8)} ${String(b).padStart(8)}`);
}
const kb = (n) => (n / 1024).toFixed(1);
console.log(`total JS+CSS: ${kb(raw)} kB raw, ${kb(gz)} kB gzip, ${kb(br)} kB brotli (target: under 250 kB compressed)`);
