// Part of the shell module; see ./index.ts.
export { log } from "./index";
