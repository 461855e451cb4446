#!/usr/bin/env bash
# The pages: type check, unit tests (Vitest) and page tests (Playwright on Chromium over
# the built pages in $1/frontend/dist, with a stand-in for the native side).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
cd "$root/frontend"
if [ ! -d node_modules ]; then
  echo "pages: frontend/node_modules is missing (run scripts/setup)" >&2
  exit 1
fi
dist="$build/frontend/dist"
if [ ! -f "$dist/index.html" ]; then
  echo "pages: building the pages into $dist"
  MURMUR_FRONTEND_OUT="$dist" node node_modules/vite/bin/vite.js build --logLevel warn
fi
node node_modules/typescript/bin/tsc --noEmit -p tsconfig.json
MURMUR_PAGES_DIST="$dist" node node_modules/vitest/vitest.mjs run --reporter=dot
