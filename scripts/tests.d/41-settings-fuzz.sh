#!/usr/bin/env bash
# Builds the settings.yaml fuzzer (reader, and writer round trip) with clang's libFuzzer,
# replays its corpus and tries a fixed count of inputs from a fixed seed
# (scripts/fuzz-common.sh). Skips when no suitable clang is installed.
source "$(dirname "$0")/../fuzz-common.sh" settings "${1:-build}"
fuzz_build settings_yaml_fuzz
# The reader never writes, but keep any stray file away from the user's folders.
export XDG_CONFIG_HOME="$probe/config"
# Files far past the fuzzer's 4 KiB inputs, from the fault runs: flow collections nested
# 200 000 deep, in a known key and in an unrecognised one. Each is replayed once, whole, with
# the corpus.
deep=$(printf '%*s' 200000 '' | tr ' ' '['; printf '%*s' 200000 '' | tr ' ' ']')
mkdir -p "$probe/deep"
printf 'theme: %s\n' "$deep" > "$probe/deep/known.yaml"
printf 'extra: %s\ntheme: light\n' "$deep" > "$probe/deep/unknown.yaml"
printf '{extra: [%s, {k: %s}], theme: light}\n' "$deep" "$deep" > "$probe/deep/flow-root.yaml"
replay_extra=("$probe"/deep/*.yaml)
fuzz_run settings_yaml_fuzz "$root/tests/fuzz/corpus/settings_yaml" 4096 40 3500
