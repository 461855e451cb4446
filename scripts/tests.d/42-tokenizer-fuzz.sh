#!/usr/bin/env bash
# Builds the tokenizer.json fuzzer with clang's libFuzzer, replays its corpus and tries a
# fixed count of inputs from a fixed seed (scripts/fuzz-common.sh). Skips when no suitable
# clang is installed.
source "$(dirname "$0")/../fuzz-common.sh" tokenizer "${1:-build}"
# shellcheck disable=SC2046
fuzz_build tokenizer_json_fuzz $(pkg-config --cflags oniguruma icu-uc) \
  "$root/tests/fuzz/tokenizer_json_fuzz.cpp" "$root"/src/tokenizer/*.cpp "$root/src/core/fs.cpp" \
  "$root/libs/murmur-base/src/base64.cpp" "$root/libs/murmur-base/src/unicode_case.cpp" \
  $(pkg-config --libs oniguruma icu-uc) -lcrypto -lfmt
fuzz_run tokenizer_json_fuzz "$root/tests/fuzz/corpus/tokenizer_json" 16384 30 15000
