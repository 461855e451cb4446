# Shared steps of the dictation end-to-end test and its benchmark (sourced, bash).
#
# The real murmurline binary runs on the caller's X display and session bus with a HOME of its
# own: the selected model is the tiny Parakeet TDT stand-in (build/test-models/parakeet/tdt_words,
# placed where a download leaves it), the default ALSA capture device is a file-fed PCM playing
# the first seconds of jfk.wav, and an XEmbed tray (trayer) hosts the tray icon. A GTK window with
# a text entry (e2e_paste_target) stands for the user's editor and prints what it receives.
#
#   e2e_setup <build dir> <artifact dir>   prepare HOME, model, settings, microphone
#   e2e_start                              start tray host, paste target and the app; wait
#   e2e_dictate_hotkey | e2e_dictate_tray  one dictation through that road (sets E2E_STOP_TO_PASTE_MS)
#   e2e_stop_app                           end the app (Ctrl+C), keep the target
#   e2e_dictate_click                      the record button through WebDriver, in a new app start
#   e2e_dictate_open_mic                   open mic with the real voice-activity model, new app start
#   e2e_stop                               end what e2e_start started
#
# Everything started here is ended by its own process id.

E2E_TRANSCRIPT="Hello, world COVID 19 it's "  # what the stand-in says, plus the trailing space
E2E_AUDIO_SECONDS=${E2E_AUDIO_SECONDS:-2.5}
E2E_HOTKEY=ctrl+shift+space

e2e_log() { echo "e2e: $*" >&2; }
e2e_fail() {
  e2e_log "FAILED: $*"
  if [ -n "${E2E_HOME:-}" ] && [ -f "$E2E_APP_LOG" ]; then
    e2e_log "--- last lines of the application log"
    tail -n 25 "$E2E_APP_LOG" >&2 || true
  fi
  return 1
}

now_us() { echo "${EPOCHREALTIME/./}"; }

# A 20 ms pause without starting a program: a read that times out on a pipe nobody writes.
# The pipe is opened once (e2e_setup), so subshells share it.
nap_init() {
  [ -n "${E2E_NAP_FD:-}" ] && return 0
  local fifo; fifo=$(mktemp -u "${TMPDIR:-/tmp}/e2e-nap.XXXXXX")
  mkfifo "$fifo"
  exec {E2E_NAP_FD}<>"$fifo"
  rm -f "$fifo"
}
nap() {
  nap_init
  read -r -t 0.02 -u "$E2E_NAP_FD" _ || true
}

# wait_until <command...>: polls every 20 ms until the command succeeds. How long that takes
# depends on the machine, so no wait has a deadline of its own: E2E_WAIT_LIMIT (seconds) only
# keeps a run that waits for something that never comes from hanging. The polling itself
# starts no programs (the checks it runs while a benchmark times the app are bash built-ins),
# so that it does not take the CPU from what it waits for.
E2E_WAIT_LIMIT=${E2E_WAIT_LIMIT:-300}
export E2E_WAIT_LIMIT
wait_until() {
  local deadline=$(( ${EPOCHREALTIME/./} + E2E_WAIT_LIMIT * 1000000 ))
  while ! "$@"; do
    [ "${EPOCHREALTIME/./}" -lt "$deadline" ] || return 1
    nap
  done
}

E2E_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

e2e_setup() {
  E2E_BUILD=$1
  E2E_ART=$2
  local deps=${MURMURLINE_DEPS_DIR:-$HOME/.cache/murmurline-deps}
  local fixtures=${MURMUR_FIXTURES_DIR:-$deps/fixtures}
  E2E_ORT=${ORT_DYLIB_PATH:-$deps/onnxruntime/lib/libonnxruntime.so}
  local model_src="$E2E_BUILD/test-models/parakeet/tdt_words"
  for need in "$E2E_BUILD/src/murmurline" "$E2E_BUILD/tests/e2e/e2e_paste_target" "$model_src/encoder-model.onnx" \
              "$fixtures/jfk.wav" "$E2E_ORT"; do
    [ -e "$need" ] || { e2e_fail "missing $need"; return 1; }
  done
  for tool in xdotool xclip trayer sox import xwininfo; do
    command -v "$tool" >/dev/null || { e2e_fail "missing program $tool (scripts/setup installs it)"; return 1; }
  done
  [ -n "${DISPLAY:-}" ] || { e2e_fail "no X display (run under scripts/run-tests)"; return 1; }

  E2E_TMP=$(mktemp -d /tmp/murmur-e2e-XXXXXX)
  E2E_HOME="$E2E_TMP/home"
  mkdir -p "$E2E_HOME/run" "$E2E_ART"
  chmod 700 "$E2E_HOME/run"
  E2E_PIDS=()

  # The model as a finished download of the default model leaves it.
  local snapshot="$E2E_HOME/.cache/huggingface/hub/models--brightfold--parakeet-tdt-0.6b-v3-onnx/snapshots/main"
  mkdir -p "$snapshot"
  cp "$model_src"/encoder-model.onnx "$model_src"/decoder_joint-model.onnx "$model_src"/vocab.txt "$snapshot/"
  : > "$snapshot/encoder-model.onnx.data"
  : > "$snapshot/nemo128.onnx"
  echo '{}' > "$snapshot/config.json"
  # A user who has been through the first start: detection already ran, default model kept.
  mkdir -p "$E2E_HOME/.config/murmurline"
  printf 'model: parakeet-tdt-0.6b-v3\nauto_detected_model: true\n' > "$E2E_HOME/.config/murmurline/settings.yaml"

  # The microphone: raw float32 mono 16 kHz, read by ALSA's file plugin at the top of the stack.
  E2E_MIC="$E2E_TMP/mic.f32"
  sox "$fixtures/jfk.wav" -t f32 -r 16000 -c 1 "$E2E_MIC" trim 0 "$E2E_AUDIO_SECONDS"
  cat > "$E2E_HOME/.asoundrc" <<EOF
pcm.!default {
  type file
  slave.pcm "null"
  file "/dev/null"
  infile "$E2E_MIC"
  format "raw"
}
EOF
  E2E_APP_LOG="$E2E_HOME/.local/share/com.brightfold.murmurline/logs/Murmurline.log"
  E2E_TARGET_OUT="$E2E_TMP/target.out"
  nap_init
}

# Runs a command with the application's environment, as this (sub)shell's process: started with
# `e2e_env ... &`, $! is the program's own process id.
e2e_env() {
  exec env -u WSL_DISTRO_NAME -u WSL_INTEROP HOME="$E2E_HOME" XDG_CONFIG_HOME="$E2E_HOME/.config" XDG_DATA_HOME="$E2E_HOME/.local/share" \
      XDG_CACHE_HOME="$E2E_HOME/.cache" XDG_RUNTIME_DIR="$E2E_HOME/run" ORT_DYLIB_PATH="$E2E_ORT" \
      WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1 "$@"
}

log_has() { [ -f "$E2E_APP_LOG" ] && grep -qF -- "$1" "$E2E_APP_LOG"; }
target_ready() { [ -s "$E2E_TARGET_OUT" ] && head -n1 "$E2E_TARGET_OUT" | grep -q '^ready '; }

# The docked tray icon: the small window named Murmurline inside the tray (the main window is
# 650x720). xwininfo's tree gives "WxH+x+y  +absx+absy" per window.
tray_icon_centre() {
  xwininfo -root -tree 2>/dev/null | awk '
    /"Murmurline":/ {
      for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+x[0-9]+[+-]/) { size = $i; abs = $(i + 1) }
      split(size, wh, /[x+-]/); split(abs, xy, /[+]/)
      if (wh[1] > 8 && wh[1] <= 64 && wh[2] > 8 && wh[2] <= 64 && xy[2] > 0) {
        print xy[2] + int(wh[1] / 2), xy[3] + int(wh[2] / 2); found = 1; exit
      }
    }
    END { exit !found }'
}
tray_docked() { tray_icon_centre >/dev/null; }
tray_icon_id() {
  xwininfo -root -tree 2>/dev/null | awk '
    /"Murmurline":/ {
      for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+x[0-9]+[+-]/) { size = $i; abs = $(i + 1) }
      split(size, wh, /[x+-]/); split(abs, xy, /[+]/)
      if (wh[1] > 8 && wh[1] <= 64 && wh[2] > 8 && wh[2] <= 64 && xy[2] > 0) { print $1; found = 1; exit }
    }
    END { exit !found }'
}

# Pixels of the docked tray icon near a colour: the status dot the app draws on it
# (recording 239,68,68; transcribing 234,179,8).
tray_pixels_near() {
  local id; id=$(tray_icon_id) || { echo 0; return; }
  import -window "$id" -depth 8 rgb:- 2>/dev/null | /usr/bin/python3 -c '
import sys
r, g, b = (int(v) for v in sys.argv[1:4])
d = sys.stdin.buffer.read()
print(sum(1 for i in range(0, len(d) - 2, 3)
          if abs(d[i] - r) < 30 and abs(d[i + 1] - g) < 30 and abs(d[i + 2] - b) < 30))' "$1" "$2" "$3"
}
tray_shows_recording() { [ "$(tray_pixels_near 239 68 68)" -ge 6 ]; }
tray_shows_idle() { [ "$(tray_pixels_near 239 68 68)" -eq 0 ] && [ "$(tray_pixels_near 234 179 8)" -eq 0 ]; }

e2e_start() {
  # An XEmbed tray at the bottom right: the app's GtkStatusIcon docks into it.
  trayer --edge bottom --align right --widthtype pixel --width 96 --height 32 --transparent false \
    >"$E2E_TMP/trayer.out" 2>&1 &
  E2E_PIDS+=($!)
  (e2e_env "$E2E_BUILD/tests/e2e/e2e_paste_target" >"$E2E_TARGET_OUT" 2>"$E2E_TMP/target.err") &
  E2E_PIDS+=($!)
  wait_until target_ready || { e2e_fail "paste target did not start"; return 1; }
  E2E_TARGET_XID=$(head -n1 "$E2E_TARGET_OUT" | cut -d' ' -f2)
  e2e_start_app
}

# Starts the app (again) with the settings file as it is now.
e2e_start_app() {
  # A log of an earlier start must not count as this one's.
  rm -f "$E2E_APP_LOG"
  local t0; t0=$(now_us)
  (e2e_env "$E2E_BUILD/src/murmurline" >"$E2E_TMP/app.out" 2>&1) &
  E2E_APP_PID=$!
  E2E_PIDS+=($E2E_APP_PID)
  # The pages have booted, registered the hotkey and preloaded the model; the icon is docked.
  wait_until log_has "[AppInit] Model preloaded" || { e2e_fail "the app did not preload its model"; return 1; }
  wait_until tray_docked || { e2e_fail "the tray icon did not dock"; return 1; }
  E2E_START_MS=$(( ($(now_us) - t0) / 1000 ))
  e2e_log "app ready after ${E2E_START_MS} ms"
}

# Ends the app as Ctrl+C would (it removes its lock and sockets), leaving tray and target.
# <name>: the log is kept as <artifacts>/<name>.log.
e2e_stop_app() {
  kill -INT "$E2E_APP_PID" 2>/dev/null || true
  wait "$E2E_APP_PID" 2>/dev/null || true
  local kept=() pid
  for pid in "${E2E_PIDS[@]}"; do [ "$pid" = "$E2E_APP_PID" ] || kept+=("$pid"); done
  E2E_PIDS=("${kept[@]}")
  cp -f "$E2E_APP_LOG" "$E2E_ART/${1:-Murmurline-1}.log" 2>/dev/null || true
}

e2e_stop() {
  local pid
  for pid in "${E2E_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${E2E_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  E2E_PIDS=()
  if [ -n "${E2E_TMP:-}" ]; then
    cp -f "$E2E_APP_LOG" "$E2E_ART/Murmurline.log" 2>/dev/null || true
    cp -f "$E2E_TMP/app.out" "$E2E_ART/app.out" 2>/dev/null || true
    cp -f "$E2E_TARGET_OUT" "$E2E_ART/target.out" 2>/dev/null || true
    rm -rf "$E2E_TMP"
  fi
}

# The app reads the microphone while it holds the file-fed PCM, i.e. while it records.
# With built-ins only (-ef: the same file): a readlink process per descriptor made one look take
# tens of seconds on a busy machine, and a recording ran into its 30 s limit before it was seen.
capturing() {
  local fd
  for fd in /proc/"$E2E_APP_PID"/fd/*; do
    [ "$fd" -ef "$E2E_MIC" ] && return 0
  done
  return 1
}
not_capturing() { ! capturing; }

shot() { import -window root "$E2E_ART/$1.png"; }

# Number of pastes the target has seen: its text is the transcript repeated that many times.
# The entry's text: the last "<time> <text>" line (the first line is "ready <id>").
# Read with built-ins only (target_has is what the benchmark polls while it times a paste).
E2E_PASTED=""
read_pasted() {
  local line last="" n=0
  while IFS= read -r line || [ -n "$line" ]; do
    last=$line
    n=$((n + 1))
  done <"$E2E_TARGET_OUT"
  E2E_PASTED=""
  [ "$n" -gt 1 ] && E2E_PASTED=${last#* }
  return 0
}
pasted_text() { read_pasted; printf '%s\n' "$E2E_PASTED"; }
target_has() { read_pasted; [ "$E2E_PASTED" = "$1" ]; }
clipboard() { timeout "$E2E_WAIT_LIMIT" xclip -o -selection clipboard 2>/dev/null; }

focus_target() { xdotool windowfocus --sync "$E2E_TARGET_XID"; }

# Starts a dictation with <start command>, lets the file play, stops it with <stop command>
# (timed), and checks the paste and the clipboard. <label> names the screenshots.
dictate() {
  local label=$1 start=$2 stop=$3
  local before expected
  before=$(pasted_text)
  expected="$before$E2E_TRANSCRIPT"
  focus_target
  $start
  wait_until capturing || { e2e_fail "$label: recording did not start"; return 1; }
  local started; started=$(now_us)
  # The tray icon carries the recording dot while the app records.
  wait_until tray_shows_recording || { e2e_fail "$label: the tray icon shows no recording dot"; return 1; }
  sleep 1
  [ "${E2E_SHOTS:-1}" = 1 ] && shot "$label-recording"
  # Let the whole file play (the capture is paced to real time), then half a second of silence.
  local wait_us=$(( $(awk -v s="$E2E_AUDIO_SECONDS" 'BEGIN { printf "%d", (s + 0.5) * 1000000 }') - ($(now_us) - started) ))
  [ "$wait_us" -gt 0 ] && sleep "$(printf '%d.%06d' $(( wait_us / 1000000 )) $(( wait_us % 1000000 )))"
  focus_target
  local t_stop; t_stop=$(now_us)
  E2E_T_PRESS=
  $stop
  # A stop command that knows when its key went down says so (the benchmark's key presser).
  [ -n "${E2E_T_PRESS:-}" ] && t_stop=$E2E_T_PRESS
  wait_until target_has "$expected" || {
    e2e_fail "$label: the target holds '$(pasted_text)', expected '$expected'"; return 1; }
  local t_paste; t_paste=$(tail -n1 "$E2E_TARGET_OUT" | cut -d' ' -f1)
  E2E_STOP_TO_PASTE_MS=$(awk -v a="$t_stop" -v b="$t_paste" 'BEGIN { printf "%.1f", (b - a) / 1000 }')
  wait_until not_capturing || { e2e_fail "$label: recording did not stop"; return 1; }
  wait_until tray_shows_idle || { e2e_fail "$label: the tray icon did not return to idle"; return 1; }
  local clip; clip=$(clipboard)
  [ "$clip" = "$E2E_TRANSCRIPT" ] || { e2e_fail "$label: clipboard holds '$clip'"; return 1; }
  sleep 0.3
  [ "${E2E_SHOTS:-1}" = 1 ] && shot "$label-result"
  e2e_log "$label: pasted '$E2E_TRANSCRIPT'"
}

press_hotkey() { xdotool key "$E2E_HOTKEY"; }
# The same chord through e2e_press_keys, which reports when the last key went down.
press_hotkey_timed() { E2E_T_PRESS=$("$E2E_BUILD/tests/e2e/e2e_press_keys" "$E2E_HOTKEY"); }

# How many windows are mapped. A search that meets an X error while windows come and go ends
# with status 1 and lists none, so it is asked again: a failed search is no count.
visible_windows() {
  local out
  window_search() { out=$(xdotool search --onlyvisible --name '' 2>/dev/null); }
  wait_until window_search || { e2e_fail "xdotool could not list the windows"; return 1; }
  printf '%s\n' "$out" | grep -c .
}

# The tray menu: Show, Start/Stop Recording, Quit. A left click opens it (menu on left click);
# the keyboard walks to the second item.
tray_toggle() {
  local pos; pos=$(tray_icon_centre) || { e2e_fail "no tray icon"; return 1; }
  # shellcheck disable=SC2086
  local windows; windows=$(visible_windows)
  xdotool mousemove $pos click 1
  # The keys go to the menu only once it is up: wait for its window.
  menu_up() { [ "$(visible_windows)" -gt "$windows" ]; }
  wait_until menu_up || { e2e_fail "the tray menu did not open"; return 1; }
  xdotool key Down Down
  [ "${E2E_SHOTS:-1}" = 1 ] && [ -n "${E2E_MENU_SHOT:-}" ] && shot "$E2E_MENU_SHOT"
  xdotool key Return
  E2E_MENU_SHOT=
}
tray_start() { E2E_MENU_SHOT=tray-menu-start tray_toggle; }
tray_stop() { E2E_MENU_SHOT=tray-menu-stop tray_toggle; }

e2e_dictate_hotkey() {
  dictate hotkey press_hotkey press_hotkey || return 1
  e2e_log "hotkey: stopping press to text pasted: ${E2E_STOP_TO_PASTE_MS} ms"
}
e2e_dictate_tray() { dictate tray tray_start tray_stop; }

# The record button, clicked through WebDriver in a second app start (WebKitWebDriver launches
# it with automation allowed): tests/e2e/click_road.py.
e2e_dictate_click() {
  E2E_BUILD="$E2E_BUILD" E2E_ART="$E2E_ART" E2E_HOME="$E2E_HOME" E2E_ORT="$E2E_ORT" E2E_MIC="$E2E_MIC" \
  E2E_TARGET_XID="$E2E_TARGET_XID" E2E_TARGET_OUT="$E2E_TARGET_OUT" E2E_TRANSCRIPT="$E2E_TRANSCRIPT" \
  E2E_AUDIO_SECONDS="$E2E_AUDIO_SECONDS" PYTHONPATH="$E2E_ROOT/scripts/webdriver" \
    timeout $(( 4 * E2E_WAIT_LIMIT )) /usr/bin/python3 "$E2E_ROOT/tests/e2e/click_road.py" || { e2e_fail "click road"; return 1; }
}

# Open mic, in an app started for it (recording mode open mic, one second of silence ends a
# segment): the real voice-activity model cuts the file's speech into a segment, which is
# transcribed while the app goes on listening and lands on the clipboard only, not pasted.
e2e_dictate_open_mic() {
  printf 'model: parakeet-tdt-0.6b-v3\nauto_detected_model: true\nrecording_mode: open_mic\nsilence_timeout: 1\n' \
    > "$E2E_HOME/.config/murmurline/settings.yaml"
  e2e_start_app || return 1
  local before; before=$(pasted_text)
  # The earlier apps owned the clipboard and are gone: what appears now is this road's.
  [ "$(clipboard)" != "$E2E_TRANSCRIPT" ] || { e2e_fail "open mic: the clipboard still holds an earlier text"; return 1; }
  focus_target
  press_hotkey
  wait_until capturing || { e2e_fail "open mic: listening did not start"; return 1; }
  clipboard_has() { [ "$(clipboard)" = "$E2E_TRANSCRIPT" ]; }
  wait_until clipboard_has || { e2e_fail "open mic: clipboard holds '$(clipboard)'"; return 1; }
  capturing || { e2e_fail "open mic: the session ended with its first segment"; return 1; }
  [ "${E2E_SHOTS:-1}" = 1 ] && shot open-mic-listening
  press_hotkey
  wait_until not_capturing || { e2e_fail "open mic: listening did not stop"; return 1; }
  sleep 0.5
  [ "$(pasted_text)" = "$before" ] || { e2e_fail "open mic: a segment was pasted: '$(pasted_text)'"; return 1; }
  [ "${E2E_SHOTS:-1}" = 1 ] && shot open-mic-stopped
  e2e_log "open mic: segment '$E2E_TRANSCRIPT' on the clipboard while listening"
}
