#!/usr/bin/env bash
# The native sources follow .clang-format: scripts/format --check with the pinned clang-format
# lists every file that differs and fails. Run `make format` to fix them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"${here%/scripts/*}/scripts/format" --check
