#!/usr/bin/env bash
# Builds the tokenizer.json fuzzer with clang's libFuzzer, replays its corpus and tries a
# fixed count of inputs from a fixed seed (scripts/fuzz-common.sh). Skips when no suitable
# clang is installed.
source "$(dirname "$0")/../fuzz-common.sh" tokenizer "${1:-build}"
fuzz_build tokenizer_json_fuzz
fuzz_run tokenizer_json_fuzz "$root/tests/fuzz/corpus/tokenizer_json" 16384 30 15000
