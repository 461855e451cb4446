#!/usr/bin/env bash
# Builds the settings.yaml fuzzer (reader, and writer round trip) with clang's libFuzzer and
# runs it briefly (FUZZ_SECONDS, default 20). Skips when no suitable clang is installed.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-build}" && pwd)
seconds=${FUZZ_SECONDS:-20}

# libstdc++ 12 offers <expected> only when __cpp_concepts reads 202002.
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
  echo "settings fuzz: skipped (no clang with libFuzzer and <expected>)"
  exit 0
fi

out="$build/fuzz"
mkdir -p "$out"
# shellcheck disable=SC2046
"$cxx" "${flags[@]}" -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/src" $(pkg-config --cflags glib-2.0 yaml-0.1) \
  "$root/tests/fuzz/settings_yaml_fuzz.cpp" \
  "$root/src/settings/settings_file.cpp" "$root/src/settings/yaml_text.cpp" \
  "$root/src/settings/cache.cpp" "$root/src/settings/text.cpp" \
  "$root/src/core/fs.cpp" "$root/src/core/log.cpp" "$root/src/core/paths.cpp" "$root/src/core/numfmt.cpp" \
  $(pkg-config --libs glib-2.0 yaml-0.1) -lfmt -o "$out/settings_yaml_fuzz"

corpus="$probe/corpus"
mkdir -p "$corpus"
# The reader never writes, but keep any stray file away from the user's folders.
export XDG_CONFIG_HOME="$probe/config"
(cd "$probe" && "$out/settings_yaml_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 "$corpus" "$root/tests/fuzz/corpus/settings_yaml" 2>&1 |
  tail -n 40)
echo "settings fuzz: done with $cxx"
