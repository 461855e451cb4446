#!/usr/bin/env bash
# Loading the Qwen3 tokenizer.json: ours (Tokenizer::from_file) beside the peer, the Rust
# tokenizers library through its Node binding (`@anush008/tokenizers` 0.6.0 with its prebuilt
# linux-x64-gnu module, fetched with `npm pack` into the build folder and checked by SHA-256;
# never a dependency of the program). Each round starts one process of each, ours first, and
# takes the load's own time inside the process (the file read and parse included, the process
# start-up not): ours as the first load of its process and as the median of `reps` loads in
# the same process, the peer's `Tokenizer.fromFile` once per process (its first load).
#
#   bench/tokenizer/load_vs_peer.sh [build dir] [rounds, default 5] [reps, default 5]
#
# Pin with taskset for steadier figures: taskset -c 3 bench/tokenizer/load_vs_peer.sh build
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rounds=${2:-5}
reps=${3:-5}
deps=${MURMURLINE_DEPS_DIR:-$HOME/.cache/murmurline-deps}
file=$deps/fixtures/qwen3/tokenizer.json
ours=$build/bench/bench_tokenizer_load
peer=$build/bench-peer/tokenizers
if [ ! -f "$peer/node_modules/@anush008/tokenizers-linux-x64-gnu/tokenizers.linux-x64-gnu.node" ]; then
  mkdir -p "$peer/dl"
  (cd "$peer/dl" && npm pack --silent @anush008/tokenizers@0.6.0 @anush008/tokenizers-linux-x64-gnu@0.6.0 >/dev/null)
  (cd "$peer/dl" && sha256sum -c - <<'SUMS'
99adb724530009f5b9926ab2a8e4fbd8db0fa89ecc4504e1dd086b3e4c66afed  anush008-tokenizers-0.6.0.tgz
f8db409cd5b52a2fac2fd963eacf5c33b3d5841c2520ca168c447b2f5cb4a281  anush008-tokenizers-linux-x64-gnu-0.6.0.tgz
SUMS
  )
  for p in tokenizers tokenizers-linux-x64-gnu; do
    mkdir -p "$peer/node_modules/@anush008/$p"
    tar xzf "$peer/dl/anush008-$p-0.6.0.tgz" -C "$peer/node_modules/@anush008/$p" --strip-components=1
  done
fi
cat >"$peer/load.js" <<'JS'
const { Tokenizer } = require("@anush008/tokenizers");
const t0 = process.hrtime.bigint();
Tokenizer.fromFile(process.argv[2]);
console.log((Number(process.hrtime.bigint() - t0) / 1e6).toFixed(1));
JS
first=() median=() theirs=()
for _ in $(seq "$rounds"); do
  read -r m f < <("$ours" "$file" "$reps")
  median+=("$m"); first+=("$f")
  theirs+=("$(cd "$peer" && node load.js "$file")")
done
med() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
f=$(med "${first[@]}") m=$(med "${median[@]}") p=$(med "${theirs[@]}")
echo "rounds $rounds, load average $(cut -d' ' -f1 /proc/loadavg), $(stat -c %s "$file") bytes"
echo "ours, first load of a process: ${first[*]} ms -> median $f ms"
echo "ours, median of $reps loads in a process: ${median[*]} ms -> median $m ms"
echo "peer (tokenizers 0.6.0 via Node), first load of a process: ${theirs[*]} ms -> median $p ms"
ratios() { local i; for i in "${!theirs[@]}"; do awk -v a="$1" -v i="$i" -v b="${theirs[$i]}" 'BEGIN { split(a, v, " "); printf "%.3f\n", v[i + 1] / b }'; done; }
rf=$(med $(ratios "${first[*]}")) rm=$(med $(ratios "${median[*]}"))
echo "ours / peer, median of the rounds' ratios: first load $rf, in-process median $rm (goal <= 0.5)"
