// The text the MCP Server section copies for the user's AI assistant. Byte for byte:
// indentation and blank lines matter, and there is no line break after the last line.
export const MCP_SETUP_PROMPT = [
  "Set up Murmurline as an MCP server for this project.",
  "",
  "1. Create or merge a .mcp.json file in the project root with this server entry:",
  "",
  "{",
  '  "mcpServers": {',
  '    "murmurline": {',
  '      "command": "murmurline",',
  '      "args": ["mcp"]',
  "    }",
  "  }",
  "}",
  "",
  'If a .mcp.json file already exists, merge the "murmurline" entry into its',
  'existing "mcpServers" object instead of overwriting the file.',
  "",
  '2. The "murmurline" command is the Murmurline CLI, which ships with the',
  "Murmurline desktop app. Make sure it is installed and on PATH (running",
  '"murmurline --help" should work). If it is not on PATH, use the absolute path',
  'to the "murmurline" binary as the "command" value instead.',
  "",
  "3. The Murmurline desktop app must be running, with Settings > MCP Server",
  'enabled, for the "transcribe" tool to work (it talks to the app over a',
  "localhost-only connection so it can reuse the already-loaded model).",
  "",
  "4. Once configured, the server exposes 5 tools:",
  "   - record: start recording the microphone",
  "   - stop: stop the active recording and finalize the audio file",
  "   - status: check whether a recording is currently in progress",
  "   - transcode: convert an existing audio file to 16 kHz mono",
  "   - transcribe: transcribe an audio file using the running desktop app's loaded model",
  "",
  "Confirm the tools are available after setup.",
].join("\n");

/** "murmurline-data-2026-03-05T14-07-09.json" */
export function exportFileName(now = new Date()): string {
  return `murmurline-data-${now.toISOString().replace(/[:.]/g, "-").slice(0, 19)}.json`;
}

/** The folder that holds a file: the path without its last "/" or "\" segment. */
export function parentFolder(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut > 0 ? path.slice(0, cut) : cut === 0 ? path.slice(0, 1) : path;
}
