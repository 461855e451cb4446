# Shared by the scripts/tests.d/*-fuzz.sh runners: finds a clang that can build libFuzzer
# targets against libstdc++ 12, builds one target from CMake's fuzzing configuration and runs it.
#   source scripts/fuzz-common.sh <name> <build dir>
# sets: root, build, probe (scratch folder), cxx, out, replay_extra (files fuzz_run replays
# besides the corpus).
# When no suitable clang exists it prints "<name> fuzz: skipped …" and exits 0.
#
# The targets are built by CMake (tests/fuzz/CMakeLists.txt, MURMURLINE_FUZZ=ON) in a tree of
# their own, <build>/fuzz/tree, with the same library targets as the program, so a target
# always gets every source its code needs. The tree is kept between runs and compiled through
# ccache when it is installed. scripts/fuzz-build builds every target at once (the test run does
# that first); a runner builds only its own, and finds it up to date after that.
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
out="$build/fuzz"
tree="$out/tree"
mkdir -p "$out"
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT

# The compiler the tree was configured with; else the first clang that builds a libFuzzer
# target using <expected> with the flags the fuzzing configuration adds (CMakeLists.txt).
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$tree/CMakeCache.txt" 2>/dev/null || true)
if [ -z "$cxx" ] || [ ! -f "$tree/build.ninja" ]; then
  cxx=""
  printf '#include <expected>\nextern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long){std::expected<int,int> e=0;return *e;}\n' > "$probe/p.cpp"
  for c in clang++-18 clang++-17 clang++-16 clang++; do
    command -v "$c" >/dev/null 2>&1 || continue
    if "$c" -std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -fsanitize=fuzzer \
      "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1; then
      cxx=$(command -v "$c")
      break
    fi
  done
fi
if [ -z "$cxx" ]; then
  echo "$fuzz_name fuzz: skipped (no clang with libFuzzer and <expected>; scripts/deps/ipc.apt installs clang-16)"
  exit 0
fi

# fuzz_build <target...>
# Configures the fuzzing tree when it is not yet, then builds the targets; one build at a time
# in the tree (runners started side by side wait for each other here).
# The test run starts the runners with HOME in a temporary folder (scripts/test-session): the
# build takes the user's own, for the set-up's dependency cache (the program's build, when
# there is one, says where that is) and for ccache's cache and settings.
fuzz_build() {
  local log="$probe/build.log" status=0 user_home deps
  user_home=$(getent passwd "$(id -u)" | cut -d: -f6)
  deps=$(sed -n 's/^MURMURLINE_DEPS_DIR:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
  (
    flock 9
    export HOME=${user_home:-$HOME}
    unset XDG_CACHE_HOME XDG_CONFIG_HOME
    if [ ! -f "$tree/build.ninja" ]; then
      local options=(-DMURMURLINE_FUZZ=ON -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="${cxx/clang++/clang}")
      [ -z "$deps" ] || options+=(-DMURMURLINE_DEPS_DIR="$deps")
      if command -v ccache >/dev/null 2>&1; then
        options+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
      fi
      cmake -S "$root" -B "$tree" -G Ninja "${options[@]}" >"$log" 2>&1 || exit 1
    fi
    cmake --build "$tree" --target "$@" -j "$(nproc)" >>"$log" 2>&1
  ) 9>"$out/.build-lock" || status=$?
  if [ $status -ne 0 ]; then
    tail -n 40 "$log"
    echo "$fuzz_name fuzz: building $* failed (the fuzzing tree: $tree)"
    return $status
  fi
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
  (cd "$probe" && "$tree/bin/$name" -timeout=60 -rss_limit_mb=2048 "${inputs[@]}" "${replay_extra[@]}" \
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
  (cd "$probe" && "${norandom[@]}" "$tree/bin/$name" -seed="$fuzz_seed" -runs="$runs" -use_cmp=0 -timeout=60 \
    -artifact_prefix="$artifacts/" -seed_inputs="$list" "${common[@]}" 2>&1 | tail -n "$keep") ||
    status=$?
  if [ $status -ne 0 ] || [ -n "$(ls -A "$artifacts")" ]; then
    echo "$fuzz_name fuzz: failed (seed $fuzz_seed, $runs inputs); the input that shows it:"
    find "$artifacts" -type f | sed 's/^/  /'
    return 1
  fi
  echo "$fuzz_name fuzz: done with ${cxx##*/} (seed $fuzz_seed, $runs inputs)"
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
  (cd "$probe" && "$tree/bin/$name" -max_total_time="$seconds" -timeout=10 -artifact_prefix="$crashes/" \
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
