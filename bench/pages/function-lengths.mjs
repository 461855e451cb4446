#!/usr/bin/env node
// Lengths of the pages' functions, by the TypeScript compiler's own syntax tree: every
// function, arrow, method and accessor of frontend/src (tests and test helpers left out),
// from its first token to its last, in lines. Usage:
//   node bench/pages/function-lengths.mjs [--top N] [--over LINES] [name ...]
// prints the N longest (default 20), then how many pass LINES (default 200) and 150; names
// given print only those functions.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "../..");
const frontend = join(root, "frontend");
const ts = createRequire(join(frontend, "package.json"))("typescript");

const args = process.argv.slice(2);
let top = 20;
let over = 200;
const names = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === "--top") top = Number(args[++i]);
  else if (args[i] === "--over") over = Number(args[++i]);
  else names.push(args[i]);
}

const files = [];
(function walk(dir) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) {
      if (name !== "testing") walk(p);
    } else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) && !name.endsWith(".d.ts")) {
      files.push(p);
    }
  }
})(join(frontend, "src"));

function nameOf(node) {
  if (node.name && ts.isIdentifier(node.name)) return node.name.text;
  if (node.name) return node.name.getText();
  const p = node.parent;
  if (p && (ts.isVariableDeclaration(p) || ts.isPropertyAssignment(p) || ts.isPropertyDeclaration(p)))
    return p.name.getText();
  if (node.kind === ts.SyntaxKind.Constructor) return "constructor";
  return "(anonymous)";
}

const found = [];
for (const file of files) {
  const text = readFileSync(file, "utf8");
  const kind = file.endsWith(".tsx") ? ts.ScriptKind.TSX : ts.ScriptKind.TS;
  const sf = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true, kind);
  const visit = (node) => {
    if (ts.isFunctionLike(node) && "body" in node && node.body) {
      const start = sf.getLineAndCharacterOfPosition(node.getStart(sf)).line;
      const end = sf.getLineAndCharacterOfPosition(node.end).line;
      found.push({ name: nameOf(node), file: relative(root, file), line: start + 1, lines: end - start + 1 });
    }
    ts.forEachChild(node, visit);
  };
  visit(sf);
}
found.sort((a, b) => b.lines - a.lines || a.file.localeCompare(b.file));

const show = (f) => console.log(`${String(f.lines).padStart(5)}  ${f.name}  ${f.file}:${f.line}`);
if (names.length > 0) {
  for (const n of names) {
    const hits = found.filter((f) => f.name === n);
    if (hits.length === 0) console.log(`    -  ${n}  (not found)`);
    hits.forEach(show);
  }
} else {
  found.slice(0, top).forEach(show);
  const count = (n) => found.filter((f) => f.lines > n).length;
  console.log(`${found.length} functions in ${files.length} files; over ${over} lines: ${count(over)}; over 150: ${count(150)}`);
}
