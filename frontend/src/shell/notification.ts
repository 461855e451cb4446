// Part of the shell module; see ./index.ts.
export { notification } from "./index";
