// Part of the shell module; see ./index.ts.
export { getCurrentWindow, LogicalSize, ShellWindow } from "./index";
