// Part of the shell module; see ./index.ts.
export { updater } from "./index";
