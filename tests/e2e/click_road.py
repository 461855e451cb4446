"""The record button road of the dictation end-to-end test: WebKitWebDriver starts the real
`murmurline` (automation allowed) on the test's display, with the HOME, model and file-fed
microphone that tests/e2e/e2e_lib.sh prepared, and clicks the record button twice; the
transcript must arrive in the focused GTK target window and stay on the clipboard.

Called by e2e_lib.sh (e2e_dictate_click) with its state in the environment:
E2E_BUILD, E2E_ART, E2E_HOME, E2E_ORT, E2E_MIC, E2E_TARGET_XID, E2E_TARGET_OUT,
E2E_TRANSCRIPT, E2E_AUDIO_SECONDS. Exit status 0 when the road works.
"""

import os
import subprocess
import sys

from murmur_webdriver import Session, poll, program_pid

E = os.environ
HOME = E["E2E_HOME"]
ART = E["E2E_ART"]
MIC = E["E2E_MIC"]
TRANSCRIPT = E["E2E_TRANSCRIPT"]
TARGET_OUT = E["E2E_TARGET_OUT"]
XID = E["E2E_TARGET_XID"]


def log(msg):
    print(f"e2e: click: {msg}", file=sys.stderr, flush=True)


# How long a wait takes depends on the machine: no wait has a deadline of its own, the limit
# only keeps a road that waits for something that never comes from hanging.
WAIT_LIMIT = float(os.environ.get("E2E_WAIT_LIMIT", "300"))


def wait_until(what, check):
    return poll(check, what, timeout=WAIT_LIMIT, interval=0.02)


def pasted_text():
    with open(TARGET_OUT, encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    return lines[-1].split(" ", 1)[1] if len(lines) > 1 and " " in lines[-1] else ""


def capturing(pid):
    try:
        return any(os.readlink(f"/proc/{pid}/fd/{fd}") == MIC for fd in os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return False


def mic_read(pid):
    """How far the program has read the microphone's file (0 while it does not hold it)."""
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            if os.readlink(f"/proc/{pid}/fd/{fd}") == MIC:
                with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                    return next(int(line.split()[1]) for line in f if line.startswith("pos:"))
    except (OSError, StopIteration):
        pass
    return 0


def focus_target():
    subprocess.run(["xdotool", "windowfocus", "--sync", XID], check=True, timeout=WAIT_LIMIT)


def clipboard():
    r = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, timeout=WAIT_LIMIT)
    return r.stdout.decode(errors="replace")


def main():
    env = {
        "HOME": HOME,
        "XDG_CONFIG_HOME": os.path.join(HOME, ".config"),
        "XDG_DATA_HOME": os.path.join(HOME, ".local/share"),
        "XDG_CACHE_HOME": os.path.join(HOME, ".cache"),
        "XDG_RUNTIME_DIR": os.path.join(HOME, "run"),
        "ORT_DYLIB_PATH": E["E2E_ORT"],
        "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
        "LIBGL_ALWAYS_SOFTWARE": "1",
        "WSL_DISTRO_NAME": None,
        "WSL_INTEROP": None,
    }
    binary = os.path.join(E["E2E_BUILD"], "src", "murmurline")
    before = pasted_text()
    expected = before + TRANSCRIPT
    with Session(binary, env=env, own_display=False, log_path=os.path.join(ART, "webdriver.log"),
                 start_timeout=WAIT_LIMIT) as s:
        s.wait_until(
            "const t = window.__murmurAutomation;"
            "return t && t.calls.some(c => c.cmd === 'preload_whisper_model' && c.answered && c.ok);",
            timeout=WAIT_LIMIT,
        )
        pid = wait_until("the murmurline process", lambda: program_pid(s._proc.pid))
        s.skip_onboarding(timeout=WAIT_LIMIT)
        button = s.wait_for(".record-button", timeout=WAIT_LIMIT)
        focus_target()
        button.click()
        wait_until("the recording to start", lambda: capturing(pid))
        s.wait_for(".record-button.recording", timeout=WAIT_LIMIT)
        s.screenshot(os.path.join(ART, "click-recording.png"))
        # The capture is paced to real time: stop once ALSA has read the whole file.
        wait_until("the whole file to play", lambda: mic_read(pid) >= os.path.getsize(MIC))
        focus_target()
        s.find(".record-button").click()
        wait_until(f"'{expected}' in the target window", lambda: pasted_text() == expected)
        wait_until("the recording to stop", lambda: not capturing(pid))
        clip = clipboard()
        if clip != TRANSCRIPT:
            raise AssertionError(f"clipboard holds {clip!r}")
        # The page's own calls, from the automation trace: the button drove the whole road.
        calls = [c["cmd"] for c in s.bridge_calls()]
        road = ["start_audio_recording", "stop_audio_recording_and_transcribe",
                "plugin:clipboard-manager|write_text", "simulate_paste"]
        seen = [c for c in calls if c in road]
        if seen[-4:] != road:
            raise AssertionError(f"the page's calls {seen} do not end with {road}")
        s.wait_for(".preview-bubble", timeout=WAIT_LIMIT)
        # Its entrance over (the endless animations aside), as the screenshot should show it.
        s.wait_until(
            "return document.getAnimations().every((a) => a.playState !== 'running'"
            " || a.effect.getComputedTiming().endTime === Infinity);",
            timeout=WAIT_LIMIT,
        )
        s.screenshot(os.path.join(ART, "click-result.png"))
    log(f"pasted '{TRANSCRIPT}'")


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # one line for the log, then the failure status
        log(f"FAILED: {e}")
        sys.exit(1)
