#!/usr/bin/env bash
# Builds the WAV reader fuzzer with clang's libFuzzer, replays its corpus and tries a
# fixed count of inputs from a fixed seed (scripts/fuzz-common.sh). Skips when no suitable
# clang is installed.
source "$(dirname "$0")/../fuzz-common.sh" wav "${1:-build}"
fuzz_build wav_reader_fuzz
fuzz_run wav_reader_fuzz "$root/tests/fuzz/corpus/wav" 4096 30 60000
