# Shared by the scripts/tests.d/*-fuzz.sh runners: finds a clang that can build libFuzzer
# targets against libstdc++ 12, builds one target and runs it briefly.
#   source scripts/fuzz-common.sh <name> <build dir>
# sets: root, build, seconds (FUZZ_SECONDS, default 20), probe (scratch folder), cxx, flags, out.
# When no suitable clang exists it prints "<name> fuzz: skipped …" and exits 0.
set -euo pipefail
fuzz_name=$1
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${2:-build}" && pwd)
seconds=${FUZZ_SECONDS:-20}

# libstdc++ 12 offers <expected> only when __cpp_concepts reads 202002; clang 16 has the
# features it needs (conditionally trivial members) but still reports 201907.
flags=(-std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined)
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf '#include <expected>\nextern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long){std::expected<int,int> e=0;return *e;}\n' > "$probe/p.cpp"
cxx=""
for c in clang++-18 clang++-17 clang++-16 clang++; do
  command -v "$c" >/dev/null 2>&1 || continue
  if "$c" "${flags[@]}" -fsanitize=fuzzer "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1; then
    cxx=$c
    break
  fi
done
if [ -z "$cxx" ]; then
  echo "$fuzz_name fuzz: skipped (no clang with libFuzzer and <expected>; scripts/deps/ipc.apt installs clang-16)"
  exit 0
fi
out="$build/fuzz"
mkdir -p "$out"

# fuzz_build <output name> <compiler arguments...>
# Each source is compiled on its own, side by side (as many at a time as there are cores),
# then linked; -l/-L/-Wl arguments go to
# the link only.
fuzz_build() {
  local name=$1
  shift
  local sources=() opts=() libs=() objs=() pids=() i
  for a in "$@"; do
    case "$a" in
      *.cpp | *.cc | *.c) sources+=("$a") ;;
      -l* | -L* | -Wl,*) libs+=("$a") ;;
      *) opts+=("$a") ;;
    esac
  done
  local cc=("$cxx" "${flags[@]}" -O1 -gline-tables-only -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=undefined)
  mkdir -p "$probe/obj-$name"
  local slots
  slots=$(nproc)
  for i in "${!sources[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$slots" ]; do wait -n || true; done
    objs+=("$probe/obj-$name/$i.o")
    "${cc[@]}" -I"$root/src" "${opts[@]}" -c "${sources[$i]}" -o "${objs[$i]}" &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || { echo "$fuzz_name fuzz: compiling ${sources[$i]} failed" >&2; return 1; }
  done
  "${cc[@]}" "${opts[@]}" "${objs[@]}" "${libs[@]}" -o "$out/$name"
}

# fuzz_run <output name> <seed corpus folder> <max_len> <lines of output to keep>
# New inputs go to a scratch corpus; the checked-in seeds are only read.
fuzz_run() {
  local name=$1 seeds=$2 max_len=$3 keep=$4
  mkdir -p "$probe/corpus"
  (cd "$probe" && "$out/$name" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 "$probe/corpus" "$seeds" 2>&1 | tail -n "$keep")
  echo "$fuzz_name fuzz: done with $cxx"
}
