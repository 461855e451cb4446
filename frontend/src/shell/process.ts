// Part of the shell module; see ./index.ts.
export { process } from "./index";
