// Part of the shell module; see ./index.ts.
export { app } from "./index";
