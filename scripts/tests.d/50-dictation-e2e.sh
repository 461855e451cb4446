#!/usr/bin/env bash
# Dictation end to end with the real murmurline binary on the test session's display and bus:
# the global hotkey (pressed with xdotool), the tray menu and the record button (clicked
# through WebDriver) each record the file-fed microphone and paste the stand-in model's
# transcript into a focused GTK window, and leave it on the clipboard; open mic puts a segment
# cut by the real voice-activity model on the clipboard. Screenshots go to <build>/artifacts/e2e/.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
# shellcheck source=../../tests/e2e/e2e_lib.sh
source "$root/tests/e2e/e2e_lib.sh"

e2e_setup "$build" "$build/artifacts/e2e"
trap e2e_stop EXIT
e2e_start
e2e_dictate_hotkey
e2e_dictate_tray
e2e_stop_app
e2e_dictate_click
e2e_dictate_open_mic
echo "dictation-e2e: 4 passed, 0 failed"
