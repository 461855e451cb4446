// Part of the shell module; see ./index.ts.
export { deepLink } from "./index";
