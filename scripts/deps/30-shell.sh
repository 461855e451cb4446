#!/usr/bin/env bash
# The desktop shell's tests compile the pages' shell module (TypeScript) for a test page.
set -euo pipefail
fetch_npm typescript@5.9.3 10e108c9cf7d5f2879053dff18515fb405abf2ccef63eaaf017d9c571687a1d3 >/dev/null
