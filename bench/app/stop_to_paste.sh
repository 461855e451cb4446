#!/usr/bin/env bash
# Stopping hotkey press to text pasted, on the real binary: the end-to-end test's set-up
# (tests/e2e/e2e_lib.sh), one app start, then rounds of N dictations through the global hotkey.
# The press is timed by e2e_press_keys (when the last key of the chord went down), the paste by
# the GTK target window (when its text changed). The engine's own time on the same recording
# comes from bench_app_engine_share and is taken off: what is left is the whole app's overhead,
# the 100 ms paste wait and the paste keystroke's own key delays included.
#
# Each dictation is followed by one run of the floor (bench_paste_floor, the control): the same
# display, target and moment of the machine's load, with the page, the recorder and the engine
# taken out: a grabbed chord, the clipboard, the 100 ms paste wait and the app's own paste
# keystroke (libxdo, three calls with a 12 ms key delay each).
#
#   bench/app/stop_to_paste.sh [build dir] [runs per round, default 15] [rounds, default 3]
#
# Runs under its own Xvfb and D-Bus session unless it is in one already.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-15}
rounds=${3:-3}
if [ -z "${MURMUR_IN_TEST_SESSION:-}" ]; then
  export MURMUR_IN_TEST_SESSION=1
  export MURMURLINE_DEPS_DIR=${MURMURLINE_DEPS_DIR:-$HOME/.cache/murmurline-deps}
  exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$0" "$build" "$runs" "$rounds"
fi
# shellcheck source=../../tests/e2e/e2e_lib.sh
source "$root/tests/e2e/e2e_lib.sh"
export E2E_SHOTS=0
e2e_setup "$build" "$build/artifacts/bench-stop-to-paste"
trap e2e_stop EXIT
e2e_start
floor_out="$E2E_TMP/floor.out"
"$build/bench/app/bench_paste_floor" p "$E2E_TRANSCRIPT" >"$floor_out" 2>"$E2E_TMP/floor.err" &
E2E_PIDS+=($!)
floor_ready() { grep -q '^ready' "$floor_out"; }
wait_until floor_ready || { e2e_fail "the floor program did not start"; exit 1; }
clear_target() { focus_target; xdotool key ctrl+a BackSpace; wait_until target_has ""; }
# One floor run: the grabbed chord, timed as the app's stopping press is, to text in the target.
floor_once() {
  focus_target
  local t_press t_paste
  t_press=$("$build/tests/e2e/e2e_press_keys" ctrl+alt+p)
  wait_until target_has "$E2E_TRANSCRIPT" || { e2e_fail "floor: the target holds '$(pasted_text)'"; return 1; }
  t_paste=$(tail -n1 "$E2E_TARGET_OUT" | cut -d' ' -f1)
  awk -v a="$t_press" -v b="$t_paste" 'BEGIN { printf "%.1f", (b - a) / 1000 }'
}
engine=$(MURMUR_FIXTURES_DIR=${MURMUR_FIXTURES_DIR:-$MURMURLINE_DEPS_DIR/fixtures} ORT_DYLIB_PATH="$E2E_ORT" \
  "$build/bench/app/bench_app_engine_share" --benchmark_format=csv 2>/dev/null |
  awk -F, '/_median"?,/ { print $3 }')
summary() {  # label, engine to take off, values...
  local label=$1 off=$2; shift 2
  printf '%s\n' "$@" | sort -n | awk -v label="$label" -v off="$off" '
    { t[NR] = $1 }
    END {
      median = (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
      printf "%s: median %.1f ms, worst %.1f ms, best %.1f ms\n", label, median - off, t[NR] - off, t[1] - off
    }'
}
all_app=() all_floor=()
for r in $(seq "$rounds"); do
  app=() floor=()
  for i in $(seq "$runs"); do
    clear_target
    dictate "r${r}run$i" press_hotkey press_hotkey_timed
    app+=("$E2E_STOP_TO_PASTE_MS")
    clear_target
    floor+=("$(floor_once)")
  done
  all_app+=("${app[@]}") all_floor+=("${floor[@]}")
  echo "round $r of $rounds, $runs runs each, load average $(cut -d' ' -f1-3 /proc/loadavg):"
  summary "  app, stopping press to text pasted minus the engine" "$engine" "${app[@]}"
  summary "  floor (control), chord press to text pasted" 0 "${floor[@]}"
done
echo "engine (stand-in, same recording) median ${engine} ms"
summary "all rounds, app minus the engine" "$engine" "${all_app[@]}"
summary "all rounds, floor" 0 "${all_floor[@]}"
