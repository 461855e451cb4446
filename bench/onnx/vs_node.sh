#!/usr/bin/env bash
# Our ONNX calls beside onnxruntime-node's, interleaved, pinned, one ratio per round.
#
#   bench/onnx/vs_node.sh [build dir] [rounds]
#
# Cases: the 50 MB MatMul stack (one [16, 1024] run per call) and the Parakeet TDT stand-in
# end to end on 30 s (tdt_blank: the encoder, then one decoder-joint run for each of its 376
# frames). Each round runs ours (bench_onnx_calls) and then the peer (peer.js) on the same
# cores, the order swapped every other round; it prints each side's median per call and
# ours ÷ peer, then the median of the rounds' ratios and the load average.
#
# The peer is onnxruntime-node $PEER_VERSION, installed here with npm into a folder of its own
# ($build/bench/onnx/peer); it is only measured, never used by the program. Ours loads
# ORT_DYLIB_PATH (default: the runtime the build uses); with BEFORE=<library> a third column
# runs ours on that library too (e.g. a previous ONNX Runtime), in the same rounds.
# CPUS (default 4-7) are the cores both sides are pinned to.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rounds=${2:-3}
cpus=${CPUS:-4-7}
PEER_VERSION=${PEER_VERSION:-1.31.1}
calls_matmul=${CALLS_MATMUL:-300}
calls_tdt=${CALLS_TDT:-40}

ours="$build/bench/onnx/bench_onnx_calls"
model="$build/test-models/bench_onnx/matmul_stack.onnx"
tdt_dir="$build/test-models/parakeet/tdt_blank"
for f in "$ours" "$model" "$tdt_dir/encoder-model.onnx"; do
  [ -e "$f" ] || { echo "vs_node: missing $f (build first)" >&2; exit 1; }
done
if [ -z "${ORT_DYLIB_PATH:-}" ]; then
  ORT_DYLIB_PATH=$(sed -n 's/^ORT_LIBRARY:[A-Z]*=//p' "$build/CMakeCache.txt")
  [ -n "$ORT_DYLIB_PATH" ] || ORT_DYLIB_PATH=$(grep -o 'ORT_DYLIB_PATH=[^;"]*' "$build/CTestTestfile.cmake" 2>/dev/null | head -n 1 | cut -d= -f2)
fi
[ -f "$ORT_DYLIB_PATH" ] || { echo "vs_node: no ONNX Runtime at '$ORT_DYLIB_PATH' (set ORT_DYLIB_PATH)" >&2; exit 1; }

peer="$build/bench/onnx/peer"
if [ "$(node -p "try{require('$peer/node_modules/onnxruntime-node/package.json').version}catch(e){''}")" != "$PEER_VERSION" ]; then
  echo "vs_node: installing onnxruntime-node@$PEER_VERSION into $peer" >&2
  mkdir -p "$peer"
  [ -f "$peer/package.json" ] || echo '{"private": true}' > "$peer/package.json"
  # No install scripts: the package's own would fetch GPU providers, which are not measured.
  (cd "$peer" && npm install --silent --no-audit --no-fund --ignore-scripts "onnxruntime-node@$PEER_VERSION" >/dev/null)
fi

# field <line> <key>: the value of key=value in a result line.
field() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<"$1"; }
run_ours() { ORT_DYLIB_PATH=$1 taskset -c "$cpus" "$ours" "${@:2}"; }
# The peer's runtime reports usage to its maker unless told not to (ours switches it off itself).
run_peer() { ORT_DISABLE_TELEMETRY=1 NODE_PATH="$peer/node_modules" taskset -c "$cpus" node "$root/bench/onnx/peer.js" "$@"; }
median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

echo "ours: $(run_ours "$ORT_DYLIB_PATH" matmul "$model" 1 | sed 's/.*runtime=/ONNX Runtime /') ($ORT_DYLIB_PATH); peer: onnxruntime-node $PEER_VERSION; cores $cpus; load $(cut -d' ' -f1-3 /proc/loadavg)"
declare -A ratios before_ratios
for case in matmul tdt; do ratios[$case]=""; before_ratios[$case]=""; done
for ((r = 1; r <= rounds; r++)); do
  for case in matmul tdt; do
    if [ "$case" = matmul ]; then args=("$model" "$calls_matmul"); else args=("$tdt_dir" 30 "$calls_tdt"); fi
    b=""
    if (( r % 2 )); then
      o=$(run_ours "$ORT_DYLIB_PATH" "$case" "${args[@]}"); p=$(run_peer "$case" "${args[@]}")
      [ -z "${BEFORE:-}" ] || b=$(run_ours "$BEFORE" "$case" "${args[@]}")
    else
      [ -z "${BEFORE:-}" ] || b=$(run_ours "$BEFORE" "$case" "${args[@]}")
      p=$(run_peer "$case" "${args[@]}"); o=$(run_ours "$ORT_DYLIB_PATH" "$case" "${args[@]}")
    fi
    om=$(field "$o" median_ms); pm=$(field "$p" median_ms)
    ratio=$(awk -v a="$om" -v b="$pm" 'BEGIN {printf "%.3f", a / b}')
    ratios[$case]+="$ratio "
    line="round $r  $case  ours $om ms  peer $pm ms  ours/peer $ratio"
    if [ -n "$b" ]; then
      bm=$(field "$b" median_ms)
      br=$(awk -v a="$bm" -v b="$pm" 'BEGIN {printf "%.3f", a / b}')
      before_ratios[$case]+="$br "
      line+="  before $bm ms ($(field "$b" runtime))  before/peer $br"
    fi
    echo "$line  load $(cut -d' ' -f1 /proc/loadavg)"
  done
done
for case in matmul tdt; do
  line="median of $rounds rounds  $case  ours/peer $(tr ' ' '\n' <<<"${ratios[$case]}" | grep . | median)"
  [ -z "${BEFORE:-}" ] || line+="  before/peer $(tr ' ' '\n' <<<"${before_ratios[$case]}" | grep . | median)"
  echo "$line"
done
echo "load at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
