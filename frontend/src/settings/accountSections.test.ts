import { describe, expect, it } from "vitest";
import { MCP_SETUP_PROMPT, exportFileName, parentFolder } from "./mcpPrompt";

describe("data and MCP sections", () => {
  it("names the export after the UTC time to the second", () => {
    expect(exportFileName(new Date("2026-03-05T14:07:09.123Z"))).toBe(
      "murmurline-data-2026-03-05T14-07-09.json",
    );
  });

  it.each([
    ["/home/ada/murmurline-data.json", "/home/ada"],
    ["C:\\Users\\ada\\data.json", "C:\\Users\\ada"],
    ["/data.json", "/"],
  ])("opens the folder of %s", (path, folder) => expect(parentFolder(path)).toBe(folder));

  it("copies the setup prompt exactly: 33 lines, indentation kept, no final line break", () => {
    const lines = MCP_SETUP_PROMPT.split("\n");
    expect(lines).toHaveLength(33);
    expect(MCP_SETUP_PROMPT.endsWith("\n")).toBe(false);
    expect(lines[0]).toBe("Set up Murmurline as an MCP server for this project.");
    expect(MCP_SETUP_PROMPT).not.toMatch(/MurmurLine/); // the name as the program spells it
    expect(lines[6]).toBe('    "murmurline": {');
    expect(lines[8]).toBe('      "args": ["mcp"]');
    expect(lines[26]).toBe("   - record: start recording the microphone");
    expect(lines.filter((l) => l === "")).toHaveLength(7);
    expect(JSON.parse(lines.slice(4, 12).join("\n"))).toEqual({
      mcpServers: { murmurline: { command: "murmurline", args: ["mcp"] } },
    });
  });
});
