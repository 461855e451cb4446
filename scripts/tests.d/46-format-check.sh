#!/usr/bin/env bash
# The native sources follow .clang-format and the pages frontend/.prettierrc.json:
# scripts/format --check with the pinned clang-format and Prettier lists every file that
# differs and fails. Run `make format` to fix them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"${here%/scripts/*}/scripts/format" --check
