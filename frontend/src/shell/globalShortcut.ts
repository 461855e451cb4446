// Part of the shell module; see ./index.ts.
export { globalShortcut } from "./index";
