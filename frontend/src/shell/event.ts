// Part of the shell module; see ./index.ts.
export { listen, once, emit, emitTo } from "./index";
