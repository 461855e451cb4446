#!/usr/bin/env bash
# Builds the murmurline:// link fuzzer with clang's libFuzzer, replays its corpus and tries a
# fixed count of inputs from a fixed seed (scripts/fuzz-common.sh). Skips when no suitable
# clang is installed.
source "$(dirname "$0")/../fuzz-common.sh" deep-link "${1:-build}"
fuzz_build deep_link_fuzz
fuzz_run deep_link_fuzz "$root/tests/fuzz/corpus/deep_link" 1024 12 60000
