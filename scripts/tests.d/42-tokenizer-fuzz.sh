#!/usr/bin/env bash
# Builds the tokenizer.json fuzzer with clang's libFuzzer and runs it briefly (FUZZ_SECONDS,
# default 20). Skips when no suitable clang is installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-build}" && pwd)
seconds=${FUZZ_SECONDS:-20}

# libstdc++ 12 offers <expected> only when __cpp_concepts reads 202002 (see 40-ipc-fuzz.sh).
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
  echo "tokenizer fuzz: skipped (no clang with libFuzzer and <expected>)"
  exit 0
fi

out="$build/fuzz"
mkdir -p "$out"
"$cxx" "${flags[@]}" -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" $(pkg-config --cflags oniguruma icu-uc) \
  "$root/tests/fuzz/tokenizer_json_fuzz.cpp" "$root"/src/tokenizer/*.cpp "$root/src/core/fs.cpp" \
  $(pkg-config --libs oniguruma icu-uc) -lfmt -o "$out/tokenizer_json_fuzz"

corpus="$probe/corpus"
mkdir -p "$corpus"
(cd "$probe" && "$out/tokenizer_json_fuzz" -max_total_time="$seconds" -max_len=16384 -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 "$corpus" "$root/tests/fuzz/corpus/tokenizer_json" 2>&1 |
  tail -n 30)
echo "tokenizer fuzz: done with $cxx"
