// `murmurline mcp` as an agent meets it: the official MCP TypeScript SDK's client over stdio.
// The SDK checks every message against the protocol's schemas and every tool result's
// structuredContent against the tool's outputSchema; on top of it, each call's arguments are
// checked with Ajv against the tool's inputSchema, and the server must refuse exactly what the
// schema refuses, naming the argument. The microphone is ALSA's file plugin in a private home.
//
//   node --test tests/mcp/sdk_client.test.mjs   (MURMURLINE_PROGRAM: the program to run)
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import Ajv2020 from "ajv/dist/2020.js";

const program = process.env.MURMURLINE_PROGRAM;
assert.ok(program, "MURMURLINE_PROGRAM names the murmurline program");

const home = fs.mkdtempSync(path.join(os.tmpdir(), "murmur-mcp-sdk-"));
const media = path.join(home, "media");
let client;
let tools;
const ajv = new Ajv2020({ strict: true, allErrors: true });

// A 16-bit mono WAV file of `frames` samples at `rate`, whose header may announce more.
function wav(file, rate, frames, announced = frames) {
  const data = Buffer.alloc(frames * 2);
  for (let i = 0; i < frames; ++i) data.writeInt16LE(Math.round(8000 * Math.sin(i / 5)), i * 2);
  const h = Buffer.alloc(44);
  h.write("RIFF", 0);
  h.writeUInt32LE(36 + announced * 2, 4);
  h.write("WAVEfmt ", 8);
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(1, 22);
  h.writeUInt32LE(rate, 24);
  h.writeUInt32LE(rate * 2, 28);
  h.writeUInt16LE(2, 32);
  h.writeUInt16LE(16, 34);
  h.write("data", 36);
  h.writeUInt32LE(announced * 2, 40);
  fs.writeFileSync(file, Buffer.concat([h, data]));
}

before(async () => {
  fs.mkdirSync(media);
  wav(path.join(media, "clip.wav"), 8000, 800);
  wav(path.join(media, "cut.wav"), 8000, 800, 8000);
  // The default capture device reads silence from /dev/null.
  fs.writeFileSync(
    path.join(home, ".asoundrc"),
    'pcm.!default { type file slave.pcm "null" file "/dev/null" infile "/dev/null" format "raw" }\n',
  );
  const env = { ...process.env, HOME: home, MURMURLINE_HOME: path.join(home, ".murmurline") };
  for (const name of ["XDG_DATA_HOME", "XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY"])
    delete env[name];
  const transport = new StdioClientTransport({ command: program, args: ["mcp"], env, cwd: media, stderr: "pipe" });
  client = new Client({ name: "murmurline-sdk-test", version: "1.0.0" });
  await client.connect(transport);
  tools = new Map((await client.listTools()).tools.map((t) => [t.name, t]));
});

after(async () => {
  await client?.close();
  fs.rmSync(home, { recursive: true, force: true });
});

test("every tool declares closed input, an output schema and its hints", () => {
  assert.deepEqual([...tools.keys()].sort(), ["record", "status", "stop", "transcode", "transcribe"]);
  for (const [name, tool] of tools) {
    assert.equal(tool.inputSchema.additionalProperties, false, name);
    assert.equal(tool.outputSchema?.type, "object", name);
    ajv.compile(tool.inputSchema);
    ajv.compile(tool.outputSchema);
    assert.equal(typeof tool.annotations?.title, "string", name);
    assert.equal(tool.annotations.openWorldHint, false, name);
  }
  const hints = (name) => tools.get(name).annotations;
  assert.equal(hints("status").readOnlyHint, true);
  assert.equal(hints("transcribe").readOnlyHint, true);
  assert.equal(hints("transcode").destructiveHint, true);
  assert.equal(hints("transcode").idempotentHint, true);
  assert.equal(hints("record").destructiveHint, true);
  assert.equal(hints("stop").destructiveHint, false);
});

// Each call: what the server must answer. `refused`: the schema refuses the arguments, and the
// reason says so in these words. `fails`: the arguments fit, the tool itself says no.
const out = (name) => path.join(home, name);
const calls = [
  { tool: "transcribe", args: { path: 42 }, refused: ['"path" must be a string, not an integer'] },
  { tool: "transcribe", args: {}, refused: ['required argument "path" is missing'] },
  { tool: "transcribe", args: { path: "clip.wav", extra: 1 }, refused: ['unknown argument "extra"'] },
  { tool: "transcribe", args: { path: "" }, refused: ['"path" must not be empty'] },
  { tool: "transcribe", args: { path: "clip.wav" }, fails: "not running" },
  // A file the app would refuse is told before the app is asked, naming it.
  { tool: "transcribe", args: { path: "cut.wav" }, fails: "cannot transcribe cut.wav: it is cut short" },
  { tool: "status", args: { bogus: true }, refused: ['unknown argument "bogus"'] },
  { tool: "status", args: {}, structured: { recording: false } },
  { tool: "stop", args: { now: null }, refused: ['unknown argument "now"'] },
  { tool: "stop", args: {}, fails: "No recording" },
  { tool: "record", args: { overwrite: "yes" }, refused: ['"overwrite" must be a boolean'] },
  { tool: "record", args: { output: 7, device: "" }, refused: ['"output" must be a string', '"device" must not be empty'] },
  { tool: "transcode", args: { input: "clip.wav" }, refused: ['required argument "output" is missing'] },
  { tool: "transcode", args: { input: "clip.wav", output: out("a.wav"), overwrite: 1 }, refused: ['"overwrite" must be a boolean'] },
  { tool: "transcode", args: { input: "clip.wav", output: out("a.wav") }, structured: { output: out("a.wav"), input_rate: 8000, input_channels: 1 } },
  { tool: "transcode", args: { input: "clip.wav", output: out("a.wav") }, fails: "exists" },
  { tool: "transcode", args: { input: "clip.wav", output: out("a.wav"), overwrite: true }, structured: { output: out("a.wav") } },
  { tool: "transcode", args: { input: "missing.mp3", output: out("b.wav") }, fails: "missing.mp3" },
  // Written from a damaged input: an error, with the structured result beside it.
  { tool: "transcode", args: { input: "cut.wav", output: out("cut16.wav") }, fails: "cut.wav", structured: { output: out("cut16.wav") } },
  { tool: "record", args: { output: out("take.wav") }, structured: { file: out("take.wav") } },
  { tool: "status", args: {}, structured: { recording: true, file: out("take.wav") } },
  { tool: "record", args: { output: out("again.wav") }, fails: "already running" },
  { tool: "stop", args: {}, structured: { file: out("take.wav") } },
];

test("each call is refused exactly when its tool's schema refuses it, and each result fits", async () => {
  for (const c of calls) {
    const label = `${c.tool} ${JSON.stringify(c.args)}`;
    const tool = tools.get(c.tool);
    const fits = ajv.validate(tool.inputSchema, c.args);
    assert.equal(fits, !c.refused, `${label}: the schema says ${fits ? "yes" : "no"}`);
    // The SDK validates structuredContent against the outputSchema, and throws when a tool
    // with one returns a successful result without it.
    const result = await client.callTool({ name: c.tool, arguments: c.args });
    const text = result.content.map((part) => part.text).join("\n");
    assert.equal(result.isError, Boolean(c.refused || c.fails), `${label}: ${text}`);
    for (const words of c.refused ?? []) assert.ok(text.includes(words), `${label}: ${text}`);
    if (c.fails) assert.ok(text.includes(c.fails), `${label}: ${text}`);
    if (c.structured) {
      assert.ok(result.structuredContent, `${label}: no structuredContent`);
      assert.ok(ajv.validate(tool.outputSchema, result.structuredContent), `${label}: ${ajv.errorsText()}`);
      for (const [key, value] of Object.entries(c.structured))
        assert.deepEqual(result.structuredContent[key], value, `${label}: ${key}`);
    } else if (result.isError) {
      assert.equal(result.structuredContent, undefined, label);
    }
  }
});
