#!/usr/bin/env bash
# The pages' toolchain: exactly the versions of frontend/package-lock.json.
set -euo pipefail
root=$1
fe="$root/frontend"
[ -f "$fe/package-lock.json" ] || exit 0
stamp="$fe/node_modules/.murmur-lock.sha256"
want=$(sha256sum "$fe/package-lock.json" | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then exit 0; fi
node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if [ "$node_major" -lt 20 ]; then
  echo "setup: the pages need Node.js 20.19 or newer (found $(node --version 2>/dev/null || echo none))" >&2
  exit 1
fi
echo "setup: npm ci in frontend/"
(cd "$fe" && npm ci --no-audit --no-fund --loglevel=error)
echo "$want" >"$stamp"
