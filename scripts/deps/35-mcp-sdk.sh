#!/usr/bin/env bash
# The MCP client test's package (tests/cli/mcp_sdk): the official MCP TypeScript SDK, exactly the
# versions of its package-lock.json.
set -euo pipefail
root=$1
dir="$root/tests/cli/mcp_sdk"
[ -f "$dir/package-lock.json" ] || exit 0
stamp="$dir/node_modules/.murmur-lock.sha256"
want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then exit 0; fi
echo "setup: npm ci in tests/cli/mcp_sdk/"
(cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
echo "$want" >"$stamp"
