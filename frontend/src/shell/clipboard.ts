// Part of the shell module; see ./index.ts.
export { clipboard } from "./index";
