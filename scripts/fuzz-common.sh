# Shared by the scripts/tests.d/*-fuzz.sh runners: finds a clang that can build libFuzzer
# targets against libstdc++ 12, builds one target and runs it.
#   source scripts/fuzz-common.sh <name> <build dir>
# sets: root, build, probe (scratch folder), cxx, flags, out, replay_extra (files fuzz_run
# replays besides the corpus).
# When no suitable clang exists it prints "<name> fuzz: skipped …" and exits 0.
#
# Two ways to run (fuzz_run):
# - the test run (default): every file of the target's corpus folder is run once, whole, under
#   ASan/UBSan, then a fixed number of inputs (the runner's count) is tried from a fixed seed
#   (FUZZ_SEED, default below). No time limit decides anything, so a commit gets the same
#   verdict on any machine, fast or slow, busy or idle. A crash input is kept in
#   <build>/fuzz/artifacts/<target>/.
# - exploration (MURMUR_FUZZ_EXPLORE=1, what `make fuzz` sets): a random seed for FUZZ_SECONDS
#   (default 300) per target, with FUZZ_ARGS added to the fuzzer's arguments (a later flag
#   wins), growing a working corpus in <build>/fuzz/explore/<target>/; every
#   crash input is written to <build>/fuzz/crashes/<target>/ and its path printed. Such an
#   input goes into tests/fuzz/corpus/<target>/ with its fix, named for what it shows.
set -euo pipefail
fuzz_name=$1
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mkdir -p "${2:-build}"
build=$(cd "${2:-build}" && pwd)
# The seed of the test run. Changing it changes which inputs the test run tries; pick another
# only with a reason written beside it.
fuzz_seed=${FUZZ_SEED:-3508}
replay_extra=()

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
  # Every target may use the shared helpers of libs/murmur-base.
  local base="$root/libs/murmur-base"
  opts+=(-I"$base/include")
  sources+=("$base/src/text.cpp" "$base/src/utf8.cpp" "$base/src/url.cpp")
  for a in "$@"; do
    case "$a" in
      *.cpp | *.cc | *.c) sources+=("$a") ;;
      -l* | -L* | -Wl,*) libs+=("$a") ;;
      *) opts+=("$a") ;;
    esac
  done
  # Without the stack-depth signal: it follows where the stack happens to start (which moves
  # with the environment's size and with address randomisation), and made the same seed take
  # different paths from run to run.
  local cc=("$cxx" "${flags[@]}" -O1 -gline-tables-only -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=undefined -fno-sanitize-coverage=stack-depth)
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

# fuzz_run <output name> <corpus folder> <max_len> <lines of output to keep> <inputs to try>
# The checked-in corpus is only read. <inputs to try> is the test run's count: about what one
# busy core gets through in 20 seconds (FUZZ_RUNS overrides it, for measuring).
fuzz_run() {
  local name=$1 corpus=$2 max_len=$3 keep=$4 runs=${FUZZ_RUNS:-$5}
  local common=(-max_len="$max_len" -rss_limit_mb=2048 -print_final_stats=1)
  if [ -n "${MURMUR_FUZZ_EXPLORE:-}" ]; then
    fuzz_explore "$name" "$corpus" "${common[@]}"
    return
  fi
  local artifacts="$out/artifacts/$name" status=0
  rm -rf "$artifacts"
  mkdir -p "$artifacts"
  # Every corpus input once, whole (a crash input may be longer than max_len). The time limit
  # per input only tells a hang from a slow machine.
  local inputs=()
  mapfile -t inputs < <(find "$corpus" -maxdepth 1 -type f | LC_ALL=C sort)
  (cd "$probe" && "$out/$name" -timeout=60 -rss_limit_mb=2048 "${inputs[@]}" "${replay_extra[@]}" \
    >"$probe/replay.log" 2>&1) || status=$?
  if [ $status -ne 0 ]; then
    tail -n "$keep" "$probe/replay.log"
    echo "$fuzz_name fuzz: an input of $corpus failed (exit $status)"
    return $status
  fi
  echo "$fuzz_name fuzz: replayed ${#inputs[@]} corpus inputs${replay_extra:+ and ${#replay_extra[@]} more}"
  # Then a fixed count of inputs from a fixed seed. The same seed must lead to the same inputs
  # on every machine, so nothing that follows memory addresses may steer the search:
  # - the corpus is named input by input, in a fixed order (a folder's listing order differs
  #   between file systems); new inputs stay in memory;
  # - no comparison-operand dictionary (-use_cmp=0): it collects pointer values too, which
  #   differ with where the stack and the libraries happen to lie. Exploration keeps it;
  # - no address randomisation (setarch -R): some library code takes paths that follow the
  #   addresses of its buffers (seen in the HTTP parser and the tokenizer).
  local list norandom=()
  list=$(IFS=,; echo "${inputs[*]}")
  if setarch -R true 2>/dev/null; then
    norandom=(setarch -R)
  else
    echo "$fuzz_name fuzz: note: address randomisation cannot be turned off here (setarch -R);" \
      "the seeded run may take other paths than on another machine"
  fi
  (cd "$probe" && "${norandom[@]}" "$out/$name" -seed="$fuzz_seed" -runs="$runs" -use_cmp=0 -timeout=60 \
    -artifact_prefix="$artifacts/" -seed_inputs="$list" "${common[@]}" 2>&1 | tail -n "$keep") ||
    status=$?
  if [ $status -ne 0 ] || [ -n "$(ls -A "$artifacts")" ]; then
    echo "$fuzz_name fuzz: failed (seed $fuzz_seed, $runs inputs); the input that shows it:"
    find "$artifacts" -type f | sed 's/^/  /'
    return 1
  fi
  echo "$fuzz_name fuzz: done with $cxx (seed $fuzz_seed, $runs inputs)"
}

# Exploration: a random seed for FUZZ_SECONDS, a working corpus kept between runs.
fuzz_explore() {
  local name=$1 corpus=$2
  shift 2
  local seconds=${FUZZ_SECONDS:-300} work="$out/explore/$name" crashes="$out/crashes/$name"
  mkdir -p "$work" "$crashes"
  touch "$probe/start"
  local status=0
  local extra=()
  read -r -a extra <<<"${FUZZ_ARGS:-}"
  (cd "$probe" && "$out/$name" -max_total_time="$seconds" -timeout=10 -artifact_prefix="$crashes/" \
    "$@" "${extra[@]}" "$work" "$corpus" 2>&1 | tail -n 30) || status=$?
  local found
  found=$(find "$crashes" -type f -newer "$probe/start" | LC_ALL=C sort)
  if [ -n "$found" ]; then
    echo "$fuzz_name fuzz: NEW CRASH INPUT (fix it, then add it to $corpus named for what it shows):"
    printf '  %s\n' $found
    return 1
  fi
  [ $status -eq 0 ] || { echo "$fuzz_name fuzz: the fuzzer failed (exit $status)"; return $status; }
  echo "$fuzz_name fuzz: no crash in $seconds s (working corpus: $work)"
}
