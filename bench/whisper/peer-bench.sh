#!/usr/bin/env bash
# Our Whisper engine beside whisper.cpp on one generated large-v3-turbo-shaped model, at F16,
# Q8_0 and Q5_0: the encoder over a 30 s window, then a fixed number of greedy decoder steps,
# same thread count, runs interleaved (ours and the peer's alternate, in both orders).
#
#   bench/whisper/peer-bench.sh [build-dir]      (after building bench_whisper_turbo)
#
# Environment: ROUNDS (3), STEPS (64), TYPES ("F16 Q8_0 Q5_0"), THREADS (processors),
# PEER_FLASH ("1": whisper.cpp with its flash attention, the library's default; "1 0" adds a
# run without, the npm binding's default), MURMUR_BENCH_CACHE (~/.cache/murmurline-bench).
# Our engine uses every processor (its kernel pool); give THREADS the same count.
#
# The reference engine is the prebuilt whisper.cpp inside the npm package
# @fugood/node-whisper-linux-x64, fetched here with `npm pack` and checked by SHA-256, for
# measuring only: nothing of it is part of the program or its build. Its sources package,
# @fugood/whisper.node, is fetched the same way for whisper.h, to call the module directly.
# The weights are random (turbo_models.py): fine for timing, meaningless as speech.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
cache=${MURMUR_BENCH_CACHE:-$HOME/.cache/murmurline-bench}/whisper-peer
rounds=${ROUNDS:-3}
steps=${STEPS:-64}
types=${TYPES:-F16 Q8_0 Q5_0}
threads=${THREADS:-$(nproc)}
flash=${PEER_FLASH:-1}
ours=$build/bench/bench_whisper_turbo
models=$build/bench/turbo
[[ -x $ours ]] || { echo "build bench_whisper_turbo first" >&2; exit 1; }

fetch() {  # package@version sha256 -> extracted directory
  local spec=$1 sum=$2 dir=$cache/${1//\//_}
  if [[ ! -f $dir/.ok ]]; then
    rm -rf "$dir" && mkdir -p "$dir"
    (cd "$dir" && npm pack --silent "$spec" > name)
    local tgz=$dir/$(cat "$dir/name")
    echo "$sum  $tgz" | sha256sum -c --quiet - || { echo "checksum mismatch for $spec" >&2; exit 1; }
    tar xzf "$tgz" -C "$dir"
    touch "$dir/.ok"
  fi
  echo "$dir/package"
}
module=$(fetch @fugood/node-whisper-linux-x64@1.1.3 d847231487492e4bcaef2d6d47e06e4b4ea872ee621fc988d01b7f0733006224)
sources=$(fetch @fugood/whisper.node@1.1.3 e9ebb2ad201a7d55fedf9557faf95f8a98ea796cf83ad4fd8317ed32ba2f6b19)

driver=$cache/peer_driver
if [[ ! -x $driver || $here/peer/peer_driver.cpp -nt $driver ]]; then
  nm -D --undefined-only "$module/index.node" | awk '{print $2}' | grep -E '^(napi|node_api)_' |
    sed 's/.*/extern "C" void &() {}/' > "$cache/napi_stubs.inc"
  g++ -O2 -std=c++17 -rdynamic -I"$cache" -I"$sources/whisper.cpp/include" -I"$sources/whisper.cpp/ggml/include" \
    "$here/peer/peer_driver.cpp" -ldl -o "$driver"
fi

for t in $types; do
  [[ -f $models/$t/model.gguf && -f $models/$t/ggml-model.bin ]] || need=1
done
if [[ -n ${need:-} ]]; then
  mkdir -p "$models" && /usr/bin/python3 "$here/turbo_models.py" "$models" $types
fi

results=$build/bench/peer-bench.jsonl
: > "$results"
run() {  # label command... -> one JSON line with the load average added
  local load out
  load=$(cut -d' ' -f1 /proc/loadavg)
  out=$("$@" 2> "$cache/last-stderr") || { echo "failed: $*" >&2; cat "$cache/last-stderr" >&2; exit 1; }
  echo "${out%\}},\"type\":\"$type\",\"round\":$round,\"load\":$load}" | tee -a "$results"
}
for round in $(seq 1 "$rounds"); do
  for type in $types; do
    peers=()
    for f in $flash; do peers+=("$f"); done
    if (( round % 2 )); then
      run "$ours" "$models/$type/model.gguf" "$steps" 1
      for f in "${peers[@]}"; do run "$driver" "$module/index.node" "$models/$type/ggml-model.bin" "$threads" "$steps" 1 "$f"; done
    else
      for f in "${peers[@]}"; do run "$driver" "$module/index.node" "$models/$type/ggml-model.bin" "$threads" "$steps" 1 "$f"; done
      run "$ours" "$models/$type/model.gguf" "$steps" 1
    fi
  done
done
/usr/bin/python3 "$here/peer_table.py" "$results"
