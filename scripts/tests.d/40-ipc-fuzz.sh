#!/usr/bin/env bash
# Builds the IPC request fuzzer with clang's libFuzzer and runs it briefly
# (FUZZ_SECONDS, default 20). Skips when no suitable clang is installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-build}" && pwd)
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
  echo "ipc fuzz: skipped (no clang with libFuzzer and <expected>; scripts/deps/ipc.apt installs clang-16)"
  exit 0
fi

out="$build/fuzz"
mkdir -p "$out"
"$cxx" "${flags[@]}" -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" \
  "$root/tests/fuzz/ipc_request_fuzz.cpp" "$root/src/ipc/api.cpp" \
  "$root/src/core/json_read.cpp" "$root/src/core/numfmt.cpp" \
  -lfmt -o "$out/ipc_request_fuzz"

corpus="$probe/corpus"
mkdir -p "$corpus"
# New inputs go to the scratch corpus; the checked-in seeds are only read.
(cd "$probe" && "$out/ipc_request_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 "$corpus" "$root/tests/fuzz/corpus/ipc_request" 2>&1 |
  tail -n 60)
echo "ipc fuzz: done with $cxx"
