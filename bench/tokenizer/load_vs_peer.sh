#!/usr/bin/env bash
# Loading the Qwen3 tokenizer.json: ours (Tokenizer::from_file) beside the peer, the Rust
# tokenizers library through its current Node binding, the `tokenizers` package 0.23.2 that
# the library's own project publishes (its prebuilt linux-x64-gnu module inside; fetched with
# `npm pack` into the build folder and checked by SHA-256; never a dependency of the program).
# Each round starts one process of each, ours first in odd rounds and the peer first in even
# ones, and takes the load's own time inside the process (the file read and parse included, the
# process start-up and the peer's module load not): ours as the first load of its process and
# as the median of `reps` loads in the same process, the peer's `Tokenizer.fromFile` once per
# process (its first load). Prints each round's ratio and their median, with the load average,
# for the wall time and for the processor time of the same first loads (all of each process's
# threads during the load: what a busy machine's waits for a processor do not change).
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
peer=$build/bench-peer/tokenizers-0.23.2
if [ ! -f "$peer/node_modules/tokenizers/tokenizers.linux-x64-gnu.node" ]; then
  mkdir -p "$peer/dl" "$peer/node_modules/tokenizers"
  (cd "$peer/dl" && npm pack --silent tokenizers@0.23.2 >/dev/null)
  (cd "$peer/dl" && sha256sum -c - <<'SUMS'
d5196036d6e7ef5934659618ef8f911080bf95f6ba6a2e42c243196a0ea50bc4  tokenizers-0.23.2.tgz
SUMS
  )
  tar xzf "$peer/dl/tokenizers-0.23.2.tgz" -C "$peer/node_modules/tokenizers" --strip-components=1
fi
cat >"$peer/load.js" <<'JS'
const { Tokenizer } = require("tokenizers");
const c0 = process.cpuUsage();
const t0 = process.hrtime.bigint();
Tokenizer.fromFile(process.argv[2]);
const wall = Number(process.hrtime.bigint() - t0) / 1e6;
const c = process.cpuUsage(c0);
console.log(wall.toFixed(1), ((c.user + c.system) / 1e3).toFixed(1));
JS
first=() median=() theirs=()
loads=() first_cpu=() theirs_cpu=()
peer_run() { local w c; read -r w c < <(cd "$peer" && node load.js "$file"); theirs+=("$w"); theirs_cpu+=("$c"); }
for r in $(seq "$rounds"); do
  loads+=("$(cut -d' ' -f1 /proc/loadavg)")
  if ((r % 2 == 0)); then peer_run; fi
  read -r m f c < <("$ours" "$file" "$reps")
  median+=("$m"); first+=("$f"); first_cpu+=("$c")
  if ((r % 2)); then peer_run; fi
done
med() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
f=$(med "${first[@]}") m=$(med "${median[@]}") p=$(med "${theirs[@]}")
echo "rounds $rounds, load average at each round's start ${loads[*]} (median $(med "${loads[@]}")), $(nproc) processors allowed of $(nproc --all), $(stat -c %s "$file") bytes"
echo "ours, first load of a process: ${first[*]} ms -> median $f ms (processor time ${first_cpu[*]} -> median $(med "${first_cpu[@]}") ms)"
echo "ours, median of $reps loads in a process: ${median[*]} ms -> median $m ms"
echo "peer (tokenizers 0.23.2 via Node), first load of a process: ${theirs[*]} ms -> median $p ms (processor time ${theirs_cpu[*]} -> median $(med "${theirs_cpu[@]}") ms)"
ratios() { local i; for i in "${!theirs[@]}"; do awk -v a="$1" -v i="$i" -v b="$2" 'BEGIN { split(a, v, " "); split(b, w, " "); printf "%.3f\n", v[i + 1] / w[i + 1] }'; done; }
echo "ours / peer by round (first load): $(ratios "${first[*]}" "${theirs[*]}" | tr '\n' ' ')"
echo "ours / peer by round (first load, processor time): $(ratios "${first_cpu[*]}" "${theirs_cpu[*]}" | tr '\n' ' ')"
rf=$(med $(ratios "${first[*]}" "${theirs[*]}")) rm=$(med $(ratios "${median[*]}" "${theirs[*]}"))
rc=$(med $(ratios "${first_cpu[*]}" "${theirs_cpu[*]}"))
echo "ours / peer, median of the rounds' ratios: first load $rf (processor time $rc), in-process median $rm (goal <= 0.5)"
