#!/usr/bin/env bash
# No include of src/ or libs/ runs upward: scripts/check-layers holds every include line against
# the layer table of docs/ARCHITECTURE.md and lists each one that breaks it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"${here%/scripts/*}/scripts/check-layers"
