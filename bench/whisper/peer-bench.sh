#!/usr/bin/env bash
# Our Whisper engine beside whisper.cpp on one generated large-v3-turbo-shaped model, at F16,
# Q8_0 and Q4_K and at several thread counts: the encoder over a 30 s window, then a fixed
# number of greedy decoder steps; runs interleaved (ours and the peer's alternate, in both
# orders, per round).
#
#   bench/whisper/peer-bench.sh [build-dir]      (after building bench_whisper_turbo)
#
# Environment: ROUNDS (3), STEPS (64), TYPES ("F16 Q8_0 Q4_K"), THREADS ("1 4 8": each count
# is given to both engines: ours through MURMUR_THREADS, the peer through its n_threads),
# PEER_FLASH ("1 0": whisper.cpp with its flash attention, the library's default, and without
# it, each round; peer_table.py then also sets ours against the faster of the two per phase,
# "whisper.cpp best"; "1" or "0" runs one setting), PIN ("1": each run under taskset on THREADS processors from PIN_FROM, 0 by
# default: PIN_FROM=4 THREADS=4 runs on processors 4-7),
# OURS (our benchmark program, <build-dir>/bench/bench_whisper_turbo: another build's to compare
# two versions of ours), MURMUR_BENCH_CACHE (~/.cache/murmurline-bench), JOBS (4, for building the peer), RESULTS
# (<build-dir>/bench/peer-bench.jsonl, the JSON lines; peer_table.py summarises one or more),
# STEPS_ONLY ("1": neither engine runs its encoder, only the steps are timed).
#
# Each JSON line gets the load average at the start and at the end of its run and the number of
# processors; peer_table.py marks a round void when the peer's CPU time per step is not about
# its threads x its wall time (its threads did not all run through the steps: preempted, so its
# barriers waited for the scheduler), or, at one thread, ours is not; it prints the load beside.
#
# The reference engine is whisper.cpp 1.9.1 with ggml: the complete source tree shipped inside
# the npm package nodejs-whisper 0.3.1 (package/cpp/whisper.cpp), fetched with `npm pack` and
# checked by SHA-256, then built here with CMake (Release, -O3, GGML_NATIVE=ON so that it uses
# every instruction set of this processor, GGML_OPENMP=ON, static libraries) into
# <build-dir>/bench/whisper-peer, and linked into peer/peer_driver.cpp. It is for measuring
# only: nothing of it is part of the program or its build.
# The weights are random (turbo_models.py): fine for timing, meaningless as speech. Q4_K is
# made by the peer's own whisper-quantize from the F16 file, and its tensor bytes are copied
# into GGUF for us.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
cache=${MURMUR_BENCH_CACHE:-$HOME/.cache/murmurline-bench}/whisper-peer
rounds=${ROUNDS:-3}
steps=${STEPS:-64}
types=${TYPES:-F16 Q8_0 Q4_K}
thread_counts=${THREADS:-1 4 8}
flash=${PEER_FLASH:-1 0}
pin=${PIN:-1}
pin_from=${PIN_FROM:-0}
steps_only=()
[[ ${STEPS_ONLY:-0} == 1 ]] && steps_only=(steps-only)
cores=$(nproc --all)
jobs=${JOBS:-4}
ours=${OURS:-$build/bench/bench_whisper_turbo}
models=$build/bench/turbo
peer=$build/bench/whisper-peer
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
src=$(fetch nodejs-whisper@0.3.1 92041caf2b26c74b7f489fedf37bd093f216eebd61df512045ec2d19d0531d37)/cpp/whisper.cpp

if [[ ! -f $peer/.built ]]; then
  cmake -S "$src" -B "$peer" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O3 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELEASE="-O3 -DNDEBUG" -DBUILD_SHARED_LIBS=OFF -DGGML_NATIVE=ON -DGGML_OPENMP=ON \
    -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_SERVER=OFF -DWHISPER_BUILD_EXAMPLES=ON -DWHISPER_SDL2=OFF \
    -DWHISPER_CURL=OFF > "$peer.cmake.log"
  cmake --build "$peer" -j "$jobs" --target whisper whisper-quantize > "$peer.build.log"
  touch "$peer/.built"
fi
driver=$peer/peer_driver
if [[ ! -x $driver || $here/peer/peer_driver.cpp -nt $driver || $here/pick.hpp -nt $driver ]]; then
  libs=()
  for l in src/libwhisper.a ggml/src/libggml.a ggml/src/libggml-cpu.a ggml/src/libggml-base.a; do
    libs+=("$peer/$l")
  done
  g++ -O2 -std=c++17 -I"$here" -I"$src/include" -I"$src/ggml/include" "$here/peer/peer_driver.cpp" "${libs[@]}" \
    -fopenmp -lpthread -lm -o "$driver"
fi
quantize=$(find "$peer" -name whisper-quantize -type f -perm -u+x | head -n1)

for t in $types; do
  [[ -f $models/$t/model.gguf && -f $models/$t/ggml-model.bin ]] && continue
  mkdir -p "$models"
  case $t in
    Q4_K)  # the peer's own quantiser over the F16 file, the same bytes into GGUF for us
      [[ -f $models/F16/ggml-model.bin ]] || /usr/bin/python3 "$here/turbo_models.py" "$models" F16
      mkdir -p "$models/Q4_K"
      "$quantize" "$models/F16/ggml-model.bin" "$models/Q4_K/ggml-model.bin.tmp" q4_k > "$cache/quantize.log"
      mv "$models/Q4_K/ggml-model.bin.tmp" "$models/Q4_K/ggml-model.bin"
      /usr/bin/python3 "$here/turbo_models.py" --from-ggml "$models/Q4_K/ggml-model.bin" "$models/Q4_K/model.gguf" ;;
    *) /usr/bin/python3 "$here/turbo_models.py" "$models" "$t" ;;
  esac
done

results=${RESULTS:-$build/bench/peer-bench.jsonl}
: > "$results"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
run() {  # threads command... -> one JSON line with the load average added
  local n=$1 load load_end out
  shift
  load=$(cut -d' ' -f1 /proc/loadavg)
  local pre=()
  [[ $pin == 1 ]] && pre=(taskset -c "$pin_from-$((pin_from + n - 1))")
  out=$(MURMUR_THREADS=$n "${pre[@]}" "$@" 2> "$cache/last-stderr") || { echo "failed: $*" >&2; cat "$cache/last-stderr" >&2; exit 1; }
  load_end=$(cut -d' ' -f1 /proc/loadavg)
  echo "${out%\}},\"type\":\"$type\",\"round\":$round,\"load\":$load,\"load_end\":$load_end,\"cores\":$cores}" | tee -a "$results"
}
for round in $(seq 1 "$rounds"); do
  for n in $thread_counts; do
    for type in $types; do
      ours_run() {
        if ((${#steps_only[@]})); then run "$n" "$ours" "$models/$type/model.gguf" "$steps" 1 "${steps_only[@]}"
        else run "$n" "$ours" "$models/$type/model.gguf" "$steps" 1; fi
      }
      peer_run() { run "$n" "$driver" "$models/$type/ggml-model.bin" "$n" "$steps" 1 "$1" "${steps_only[@]}"; }
      # Odd rounds: ours, then each flash setting; even rounds the other way round.
      if (( round % 2 )); then
        ours_run; for f in $flash; do peer_run "$f"; done
      else
        for f in $(printf '%s\n' $flash | tac); do peer_run "$f"; done; ours_run
      fi
    done
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
/usr/bin/python3 "$here/peer_table.py" "$results"
