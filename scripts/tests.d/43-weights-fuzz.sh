#!/usr/bin/env bash
# Builds the GGUF and safetensors reader fuzzer with clang's libFuzzer, replays its corpus and tries a
# fixed count of inputs from a fixed seed (scripts/fuzz-common.sh). Skips when no suitable
# clang is installed.
source "$(dirname "$0")/../fuzz-common.sh" weights "${1:-build}"
fuzz_build weights_fuzz
fuzz_run weights_fuzz "$root/tests/fuzz/corpus/weights" 65536 30 40000
