#!/usr/bin/env bash
# Stopping hotkey press to text pasted, on the real binary: the end-to-end test's set-up
# (tests/e2e/e2e_lib.sh), one app start, N dictations through the global hotkey. The press is
# timed by e2e_press_keys (when the last key of the chord went down), the paste by the GTK
# target window (when its text changed). The engine's own time on the same recording comes
# from bench_app_engine_share and is taken off: what is left is the whole app's overhead,
# the 100 ms paste wait and the paste keystroke's own key delay included.
#
#   bench/app/stop_to_paste.sh [build dir] [runs, default 10]
#
# Runs under its own Xvfb and D-Bus session unless it is in one already.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-10}
if [ -z "${MURMUR_IN_TEST_SESSION:-}" ]; then
  export MURMUR_IN_TEST_SESSION=1
  export MURMURLINE_DEPS_DIR=${MURMURLINE_DEPS_DIR:-$HOME/.cache/murmurline-deps}
  exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$0" "$build" "$runs"
fi
# shellcheck source=../../tests/e2e/e2e_lib.sh
source "$root/tests/e2e/e2e_lib.sh"
export E2E_SHOTS=0
e2e_setup "$build" "$build/artifacts/bench-stop-to-paste"
trap e2e_stop EXIT
e2e_start
times=()
for i in $(seq "$runs"); do
  dictate "run$i" press_hotkey press_hotkey_timed
  times+=("$E2E_STOP_TO_PASTE_MS")
  # The entry keeps growing; start each run from an empty one.
  focus_target; xdotool key ctrl+a BackSpace; wait_until 5 target_has ""
done
engine=$(MURMUR_FIXTURES_DIR=${MURMUR_FIXTURES_DIR:-$MURMURLINE_DEPS_DIR/fixtures} ORT_DYLIB_PATH="$E2E_ORT" \
  "$build/bench/app/bench_app_engine_share" --benchmark_format=csv 2>/dev/null |
  awk -F, '/_median"?,/ { print $3 }')
printf '%s\n' "${times[@]}" | sort -n | awk -v engine="$engine" '
  { t[NR] = $1 }
  END {
    median = (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
    printf "runs %d: stopping press to text pasted median %.1f ms, worst %.1f ms, best %.1f ms\n", NR, median, t[NR], t[1]
    printf "engine (stand-in, same recording) median %.2f ms\n", engine
    printf "whole-app overhead (minus the engine): median %.1f ms, worst %.1f ms (target < 150 ms)\n", median - engine, t[NR] - engine
  }'
