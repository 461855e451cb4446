#!/usr/bin/env bash
# Builds the MCP message fuzzer with clang's libFuzzer, replays its corpus and tries a fixed
# count of inputs from a fixed seed (scripts/fuzz-common.sh). Skips when no suitable clang is
# installed.
source "$(dirname "$0")/../fuzz-common.sh" mcp "${1:-build}"
fuzz_build mcp_message_fuzz
fuzz_run mcp_message_fuzz "$root/tests/fuzz/corpus/mcp_message" 16384 60 80000
