#!/usr/bin/env bash
# Builds the IPC request fuzzer with clang's libFuzzer, replays its corpus and tries a
# fixed count of inputs from a fixed seed (scripts/fuzz-common.sh). Skips when no suitable
# clang is installed.
source "$(dirname "$0")/../fuzz-common.sh" ipc "${1:-build}"
fuzz_build ipc_request_fuzz
fuzz_run ipc_request_fuzz "$root/tests/fuzz/corpus/ipc_request" 8192 60 80000
