#!/usr/bin/env bash
# The pages: type check, unit tests (Vitest), then page tests (Playwright on
# Chromium over the built pages in $1/frontend/dist, with a stand-in for the native side).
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
cores=${JOBS:-$(nproc)}
vitest() { MURMUR_PAGES_DIST="$dist" node node_modules/vitest/vitest.mjs run --reporter=dot "$@"; }

# The type check, then the unit tests, one file at a time: beside each other, or side by side
# on a loaded machine, the account service's callback sign-in test missed its step.
status=0
node node_modules/typescript/bin/tsc --noEmit -p tsconfig.json || status=1
vitest --project unit || status=1

# The page tests. Each file drives its own Chromium and mostly waits on it, so files
# run a few at a time: half the cores, at least two.
page_workers=$(( cores / 2 > 2 ? cores / 2 : 2 ))
vitest --project pages --fileParallelism --minWorkers=1 --maxWorkers="$page_workers" || status=1
exit $status
