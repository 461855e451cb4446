#!/usr/bin/env bash
# The desktop's side of the program. An installation into a staging root (a prefix with a
# blank in it) has the files, a valid desktop entry that handles murmurline:// and a program
# that finds its ONNX Runtime, and nothing in bin but the program; the program's debug
# information lies where Debian's debug packages put it, and a panic of the installed program
# names its source line; uninstalling leaves no file behind. The build tree's per-user
# entry (what `make run` writes) is valid, the desktop names it as the scheme's handler, and
# xdg-open hands a sign-in link to the running instance's deep-link handler; `make run` ended by
# Ctrl+C ends quietly.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)

fail() { echo "desktop-entry: FAILED: $*" >&2; exit 1; }
for tool in desktop-file-validate update-desktop-database xdg-mime xdg-open readelf objcopy python3 man; do
  command -v "$tool" >/dev/null || fail "missing program $tool (scripts/setup installs it)"
done
[ -x "$build/src/murmurline" ] || fail "no program in $build"

tmp=$(mktemp -d /tmp/murmur-desktop-XXXXXX)
app_pid=""
cleanup() {
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then
    kill -INT -- "-$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# wait_for <file> <text>: until the text is in the file, however long that takes; false once the
# program has ended without writing it (the line can no longer come).
wait_for() {
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    kill -0 "$app_pid" 2>/dev/null || { grep -qF -- "$2" "$1" 2>/dev/null; return; }
    sleep 0.1
  done
}

# ---- installation
stage="$tmp/stage"
prefix="/opt/murmur line"
DESTDIR="$stage" PREFIX="$prefix" "$root/scripts/install" install "$build" >/dev/null
to="$stage$prefix"
entry="$to/share/applications/com.brightfold.murmurline.desktop"
for f in bin/murmurline lib/murmurline/libonnxruntime.so \
         share/icons/hicolor/256x256/apps/com.brightfold.murmurline.png \
         share/icons/hicolor/512x512/apps/com.brightfold.murmurline.png \
         share/icons/hicolor/scalable/apps/com.brightfold.murmurline.svg; do
  [ -f "$to/$f" ] || fail "install left out $f"
done
# The runtime under its SONAME, and the name the program opens linked to it.
[ "$(readlink "$to/lib/murmurline/libonnxruntime.so")" = libonnxruntime.so.1 ] ||
  fail "libonnxruntime.so does not link to libonnxruntime.so.1"
[ -f "$to/lib/murmurline/libonnxruntime.so.1" ] && [ ! -L "$to/lib/murmurline/libonnxruntime.so.1" ] ||
  fail "libonnxruntime.so.1 is not the library itself"
LC_ALL=C readelf --dyn-syms --wide "$to/lib/murmurline/libonnxruntime.so.1" | grep -q ' OrtGetApiBase@' ||
  fail "the installed libonnxruntime.so.1 is not an ONNX Runtime"
hints=$(desktop-file-validate "$entry" 2>&1) || fail "the installed entry is not valid: $hints"
[ -z "$hints" ] || fail "desktop-file-validate has remarks on the installed entry: $hints"
grep -qx 'Exec="/opt/murmur line/bin/murmurline" %u' "$entry" || fail "Exec line: $(grep ^Exec= "$entry")"
grep -qx 'MimeType=x-scheme-handler/murmurline;' "$entry" || fail "no scheme handler in the entry"
grep -qx 'StartupWMClass=Murmurline' "$entry" || fail "no StartupWMClass"
readelf -d "$to/bin/murmurline" | grep -F 'RUNPATH' | grep -qF '$ORIGIN/../lib/murmurline' ||
  fail "the program does not look for its ONNX Runtime beside it: $(readelf -d "$to/bin/murmurline" | grep -E 'RPATH|RUNPATH')"
[ -z "$(find "$stage" -name mimeinfo.cache -o -name icon-theme.cache)" ] || fail "databases written into DESTDIR"
# One program on PATH, whose command line answers without a display.
on_path=$(ls -A "$to/bin")
[ "$on_path" = murmurline ] || fail "install puts more than the program into bin: $on_path"
env -u DISPLAY -u WAYLAND_DISPLAY "$to/bin/murmurline" --version | grep -q '^murmurline [0-9]' ||
  fail "the installed program does not answer --version"
# The manual page: man finds it under the prefix and renders it without a warning, with every
# command in it.
page=$(MANPATH="$to/share/man" MANWIDTH=100 LC_ALL=C.UTF-8 man --warnings murmurline 2>"$tmp/man.err") ||
  fail "man murmurline: $(cat "$tmp/man.err")"
[ ! -s "$tmp/man.err" ] || fail "man murmurline warns: $(cat "$tmp/man.err")"
for command in transcribe health record stop status transcode mcp help; do
  grep -q "^   $command" <<<"$page" || fail "the manual page has no command $command"
done
# sections <file>: the names of its ELF sections, one a line.
sections() { LC_ALL=C readelf -S --wide "$1" | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\) .*/\1/p'; }
sections "$to/bin/murmurline" | grep -qx '.text' || fail "cannot read the sections of the installed program"
! sections "$to/bin/murmurline" | grep -qxE '\.debug_info|\.symtab' || fail "the installed program is not stripped"

# Split debug information, installed by default: the program's debuglink names the debug file
# (with its CRC), the build-ID link leads to the same file, and the file holds the debug
# information.
debug="$to/lib/debug$prefix/bin/murmurline.debug"
[ -f "$debug" ] || fail "the default install left out $debug"
sections "$debug" | grep -qx '.debug_info' || fail "no debug information in $debug"
objcopy --dump-section .gnu_debuglink="$tmp/debuglink" "$to/bin/murmurline" 2>/dev/null || fail "no debuglink in the program"
python3 - "$tmp/debuglink" "$debug" <<'PY' || fail "the debuglink does not name the debug file"
import sys, zlib
link = open(sys.argv[1], "rb").read()
name, crc = link[: link.index(b"\0")], int.from_bytes(link[-4:], "little")
assert name == b"murmurline.debug", name
assert crc == zlib.crc32(open(sys.argv[2], "rb").read()), "CRC"
PY
id=$(LC_ALL=C readelf -n "$to/bin/murmurline" | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p')
[ -n "$id" ] || fail "the program has no build ID"
[ "$(readlink -f "$to/lib/debug/.build-id/${id:0:2}/${id:2}.debug")" = "$(readlink -f "$debug")" ] ||
  fail "the build-ID link does not lead to $debug"

# A deliberate panic in the installed program: its report names our source line, read from the
# installed debug information.
panic_line=$(grep -n '// deliberate panic site$' "$root/src/app/setup.cpp" | cut -d: -f1)
[ -n "$panic_line" ] || fail "no deliberate panic site in src/app/setup.cpp"
panic_home="$tmp/panic-home"
mkdir -p "$panic_home/run"
chmod 0700 "$panic_home/run"
status=0
env HOME="$panic_home" XDG_CONFIG_HOME="$panic_home/.config" XDG_DATA_HOME="$panic_home/.local/share" \
  XDG_CACHE_HOME="$panic_home/.cache" XDG_RUNTIME_DIR="$panic_home/run" MURMURLINE_HOME="$panic_home/.murmurline" \
  MURMURLINE_NO_TELEMETRY=1 MURMURLINE_ALLOW_AUTOMATION=1 MURMURLINE_TEST_PANIC=1 \
  timeout 600 "$to/bin/murmurline" --automation >"$tmp/panic.out" 2>&1 || status=$?
[ "$status" = 134 ] || { tail -n 20 "$tmp/panic.out" >&2; fail "the deliberate panic ended with status $status, not abort()"; }
panic_log="$panic_home/.local/share/com.brightfold.murmurline/logs/Murmurline.log"
reported=$(sed -n 's/.*Panic at \([^ ]*\): deliberate panic$/\1/p' "$panic_log" 2>/dev/null)
[ "$reported" = "src/app/setup.cpp:$panic_line" ] ||
  fail "the installed program's panic names '$reported', not src/app/setup.cpp:$panic_line: $(grep -F Panic "$panic_log" 2>/dev/null)"

DESTDIR="$stage" PREFIX="$prefix" "$root/scripts/install" uninstall >/dev/null
left=$(find "$stage" -type f -o -type l)
[ -z "$left" ] || fail "uninstall left files: $left"
[ ! -e "$to/lib/debug" ] || fail "uninstall left the debug folders: $(find "$to/lib/debug")"

# A runtime folder named by ORT_DYLIB_PATH: its library (through a versioned name) and its
# providers' shared library go in; installing from a folder without the latter takes away
# the copy an earlier install left.
ortdir="$tmp/ort"
mkdir -p "$ortdir"
printf 'runtime 1.2.3' > "$ortdir/libonnxruntime.so.1.2.3"
ln -s libonnxruntime.so.1.2.3 "$ortdir/libonnxruntime.so"
printf 'providers' > "$ortdir/libonnxruntime_providers_shared.so"
ORT_DYLIB_PATH="$ortdir/libonnxruntime.so" DESTDIR="$stage" PREFIX="$prefix" "$root/scripts/install" install "$build" >/dev/null
[ "$(cat "$to/lib/murmurline/libonnxruntime.so")" = "runtime 1.2.3" ] || fail "ORT_DYLIB_PATH's library was not installed"
[ "$(cat "$to/lib/murmurline/libonnxruntime_providers_shared.so")" = providers ] ||
  fail "the providers' shared library beside ORT_DYLIB_PATH was not installed"
rm "$ortdir/libonnxruntime_providers_shared.so"
ORT_DYLIB_PATH="$ortdir/libonnxruntime.so" DESTDIR="$stage" PREFIX="$prefix" "$root/scripts/install" install "$build" >/dev/null
[ ! -e "$to/lib/murmurline/libonnxruntime_providers_shared.so" ] ||
  fail "a stale providers' shared library stayed beside the new runtime"
DESTDIR="$stage" PREFIX="$prefix" "$root/scripts/install" uninstall >/dev/null
left=$(find "$stage" -type f -o -type l)
[ -z "$left" ] || fail "uninstall left files after installing from ORT_DYLIB_PATH: $left"

# SPLIT_DEBUG=0: a stripped program and no debug tree.
DESTDIR="$stage" PREFIX="$prefix" SPLIT_DEBUG=0 "$root/scripts/install" install "$build" >/dev/null
[ ! -e "$to/lib/debug" ] || fail "debug information installed with SPLIT_DEBUG=0"
! sections "$to/bin/murmurline" | grep -qxE '\.debug_info|\.symtab' || fail "the program is not stripped with SPLIT_DEBUG=0"
DESTDIR="$stage" PREFIX="$prefix" "$root/scripts/install" uninstall >/dev/null
[ -z "$(find "$stage" -type f -o -type l)" ] || fail "uninstall after SPLIT_DEBUG=0 left files"
echo "desktop-entry: install and uninstall ok"

# ---- the build tree's entry and a link through the desktop
export XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
export MURMURLINE_NO_TELEMETRY=1
user_entry=$("$root/scripts/install" user-entry "$build")
[ "$user_entry" = "$XDG_DATA_HOME/applications/murmurline-dev.desktop" ] || fail "user entry at $user_entry"
desktop-file-validate "$user_entry" || fail "the per-user entry is not valid"
handler=$(xdg-mime query default x-scheme-handler/murmurline)
[ "$handler" = murmurline-dev.desktop ] || fail "xdg-mime names '$handler' as the murmurline:// handler"

log="$XDG_DATA_HOME/com.brightfold.murmurline/logs/Murmurline.log"
# Started the way a developer starts it (`make run`, the build itself left out), in a process
# group of its own, so that the end below is a terminal's Ctrl+C: SIGINT to the whole group.
env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL setsid make -s -C "$root" -o build run BUILD="$build" \
  >"$tmp/app.out" 2>&1 &
app_pid=$!
# setsid makes the group once it runs, which on a busy machine can come after this line: wait
# for it (or for the process to end, which the check then reports).
until [ "$(ps -o pgid= -p "$app_pid" | tr -d ' ')" = "$app_pid" ]; do
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
[ "$(ps -o pgid= -p "$app_pid" | tr -d ' ')" = "$app_pid" ] || fail "make run has no process group of its own"
wait_for "$log" "Deep link handler initialized successfully" || { tail -n 20 "$tmp/app.out" >&2; fail "the program did not start"; }
# The second launch hands the link over and exits 1; xdg-open reports that as a failure.
xdg-open 'murmurline://auth/success?sid=from-the-desktop' >"$tmp/open.out" 2>&1 || true
wait_for "$log" "Deep link received: murmurline://auth/success?[redacted]" ||
  { cat "$tmp/open.out" >&2; fail "the link did not reach the running instance"; }
# Nothing started a sign-in: the handler saw the link and refused it.
wait_for "$log" "No sign-in in progress: callback ignored" || fail "the handler did not judge the link"
! grep -qF "from-the-desktop" "$log" || fail "the session id was logged"
kill -INT -- "-$app_pid"
wait "$app_pid" || true
app_pid=""
echo "desktop-entry: scheme handler ok"
# Ctrl+C is the ordinary end of `make run`: the program's exit status 130 is no error of make's.
grep -q "force_exit(130)" "$log" || fail "Ctrl+C did not end the program through its own exit"
! grep -E '^make(\[[0-9]+\])?: ' "$tmp/app.out" || fail "make run ended by Ctrl+C reports an error"
echo "desktop-entry: Ctrl+C ends make run quietly"
