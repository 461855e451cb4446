// Part of the shell module; see ./index.ts.
export { invoke, isInShell } from "./index";
