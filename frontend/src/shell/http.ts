// Part of the shell module; see ./index.ts.
export { http, fetch } from "./index";
