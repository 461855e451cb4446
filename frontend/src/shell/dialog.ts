// Part of the shell module; see ./index.ts.
export { dialog } from "./index";
