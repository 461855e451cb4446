"""Which host names the real `murmurline` looks up, and what it leaves behind, as a new user
runs it: the program (started by WebKitWebDriver, telemetry switches as a fresh home has them)
runs with a resolver stand-in preloaded (resolver_log.c) that records every name any of its
processes looks up and every connection to an address outside the machine, and refuses them
all as a machine without network would. Through start, a dictation with the stand-in model
(record button, file-fed microphone), a custom-model validation (an import from a file) and a
rest, every recorded name must belong to a feature of the program that the README's privacy
paragraph lists, and no dependency may have written its own files into the home.

The build's own origins come from CMake (MURMUR_ALLOWED_*), so a build with other addresses
is judged by its own."""

import array
import os
import subprocess
import sys
import time
import unittest
import wave
from urllib.parse import urlsplit

from murmur_webdriver import WAIT_LIMIT, Session, poll, program_pid, temp_home

BINARY = os.environ["MURMURLINE_BINARY"]
SHIM = os.environ["MURMUR_RESOLVER_LOG_LIB"]
MODELS = os.path.join(os.environ["MURMUR_BINARY_DIR"], "test-models")
FIXTURES = os.environ["MURMUR_FIXTURES_DIR"]
ARTIFACTS = os.path.join(os.environ["MURMUR_BINARY_DIR"], "artifacts", "privacy")

# The rest after the last step. A bound, not a measurement: a dependency that reports on a
# timer (ONNX Runtime's first upload came some 9 s after its environment) shows within it on
# a quiet machine; the files it writes show whatever the machine's speed.
REST_SECONDS = 30
AUDIO_SECONDS = 2.5
TRANSCRIPT = "Hello, world COVID 19 it's"


def host_of(origin):
    return (urlsplit(origin).hostname or "").lower()


# What the program may look up in this run, by feature (see README, "Privacy"). The hub is
# not among them: nothing is downloaded here.
ALLOWED = {
    "the pages' web font": {host_of(os.environ["MURMUR_ALLOWED_FONT_CSS"]), host_of(os.environ["MURMUR_ALLOWED_FONT_FILE"])},
    "the connectivity check": {host_of(os.environ["MURMUR_ALLOWED_CONNECTIVITY"]), host_of(os.environ["MURMUR_ALLOWED_DNS_HOST"]),
                               host_of(os.environ["MURMUR_ALLOWED_DNS_IP"])},
    "the maker's service": {host_of(os.environ["MURMUR_ALLOWED_API"])},
    "the update check": {host_of(os.environ["MURMUR_ALLOWED_UPDATE"])},
    # Only in a build that sets an analytics address; a fresh home has telemetry on.
    "telemetry": {host_of(os.environ.get("MURMUR_ALLOWED_TELEMETRY", ""))} - {""},
}


def feature_of(name):
    return next((f for f, names in ALLOWED.items() if name.lower().rstrip(".") in names), None)


def mic_position(pid, mic):
    """How far the program has read the microphone's file; None while it does not hold it."""
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            if os.readlink(f"/proc/{pid}/fd/{fd}") == mic:
                with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                    return next(int(line.split()[1]) for line in f if line.startswith("pos:"))
    except (OSError, StopIteration):
        pass
    return None


# A command straight through the bridge; its reply as {ok, value | error}.
CALL = """
const done = arguments[arguments.length - 1];
window.webkit.messageHandlers.murmur.postMessage(JSON.stringify({id: 62, cmd: arguments[0], args: arguments[1]}))
  .then((text) => done(JSON.parse(text)), (e) => done({ok: false, error: "rejected: " + e}));
"""


def prepare_home(home):
    # The stand-in of the default model, as a finished download leaves it.
    src = os.path.join(MODELS, "parakeet", "tdt_words")
    snapshot = os.path.join(home, ".cache/huggingface/hub/models--brightfold--parakeet-tdt-0.6b-v3-onnx/snapshots/main")
    os.makedirs(snapshot)
    for name in ("encoder-model.onnx", "decoder_joint-model.onnx", "vocab.txt"):
        with open(os.path.join(src, name), "rb") as f, open(os.path.join(snapshot, name), "wb") as g:
            g.write(f.read())
    for name in ("encoder-model.onnx.data", "nemo128.onnx"):
        open(os.path.join(snapshot, name), "wb").close()
    with open(os.path.join(snapshot, "config.json"), "w") as f:
        f.write("{}")
    os.makedirs(os.path.join(home, ".config/murmurline"))
    with open(os.path.join(home, ".config/murmurline/settings.yaml"), "w") as f:
        f.write("model: parakeet-tdt-0.6b-v3\nauto_detected_model: true\noutput_to: [copy_to_clipboard]\n")
    # The microphone: the first seconds of jfk.wav as raw 32-bit floats, read by ALSA's file
    # plugin (as the dictation end-to-end test feeds it).
    with wave.open(os.path.join(FIXTURES, "jfk.wav")) as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (1, 2, 16000)
        pcm = array.array("h", w.readframes(int(AUDIO_SECONDS * 16000)))
    mic = os.path.join(home, "mic.f32")
    with open(mic, "wb") as f:
        array.array("f", (s / 32768.0 for s in pcm)).tofile(f)
    with open(os.path.join(home, ".asoundrc"), "w") as f:
        f.write(f'pcm.!default {{\n  type file\n  slave.pcm "null"\n  file "/dev/null"\n'
                f'  infile "{mic}"\n  format "raw"\n}}\n')
    return mic


class NamesTheProgramLooksUp(unittest.TestCase):
    def test_start_dictation_validation_and_rest_look_up_only_the_listed_names(self):
        with temp_home("murmur-privacy-home-") as (home, env):
            mic = prepare_home(home)
            log = os.path.join(home, "names.log")
            env.update({
                "LD_PRELOAD": SHIM,
                "MURMUR_RESOLVER_LOG": log,
                # As a new user starts it: none of the test runs' opt-outs.
                "MURMURLINE_NO_TELEMETRY": None,
                "DO_NOT_TRACK": None,
                "ORT_DISABLE_TELEMETRY": None,
                # The sanitizer runtime wants to be the first library; the shim is.
                "ASAN_OPTIONS": "verify_asan_link_order=0:" + os.environ.get("ASAN_OPTIONS", ""),
                "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS": "1",
                "LIBGL_ALWAYS_SOFTWARE": "1",
            })
            os.makedirs(ARTIFACTS, exist_ok=True)
            with Session(BINARY, env=env, log_path=os.path.join(ARTIFACTS, "webdriver.log")) as s:
                # Start: the pages are up and the model is loaded (an ONNX Runtime environment
                # and sessions exist).
                s.wait_until("const t = window.__murmurAutomation;"
                             "return t && t.calls.some(c => c.cmd === 'preload_whisper_model' && c.answered && c.ok);")
                pid = poll(lambda: program_pid(s._proc.pid), "the murmurline process")
                s.skip_onboarding()

                # A dictation with the record button; the transcript goes to the clipboard.
                s.wait_for(".record-button").click()
                poll(lambda: mic_position(pid, mic) is not None, "the recording to start")
                # The capture is paced to real time: stop once ALSA has read the whole file.
                poll(lambda: (mic_position(pid, mic) or 0) >= os.path.getsize(mic), "the whole file to play")
                s.wait_for(".record-button.recording").click()
                s.wait_until("return window.__murmurAutomation.calls.some("
                             "c => c.cmd === 'stop_audio_recording_and_transcribe' && c.answered && c.ok);")
                display = {**os.environ, "DISPLAY": s._env["DISPLAY"]}

                def clipboard():
                    r = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=display,
                                       capture_output=True, timeout=WAIT_LIMIT)
                    return r.stdout.decode(errors="replace")

                poll(lambda: clipboard().strip() == TRANSCRIPT, f"{TRANSCRIPT!r} on the clipboard")

                # A custom-model validation: importing a model file opens it in ONNX Runtime.
                model = os.path.join(MODELS, "custom_models", "valid", "model.onnx")
                reply = s.execute_async(CALL, "import_custom_model_from_file",
                                        {"sourcePath": model, "displayName": "Probe"})
                self.assertTrue(reply.get("ok"), reply)

                time.sleep(REST_SECONDS)
                self.assertIsNone(s._proc.poll(), "the driver ended during the rest")

            app_log = os.path.join(env["XDG_DATA_HOME"], "com.brightfold.murmurline", "logs", "Murmurline.log")
            if os.path.exists(app_log):
                with open(app_log, encoding="utf-8", errors="replace") as f, \
                        open(os.path.join(ARTIFACTS, "Murmurline.log"), "w") as g:
                    text = f.read()
                    g.write(text)
                # Which runtime this run checked (ORT_DYLIB_PATH picks another).
                print(*(l for l in text.splitlines() if "ONNX Runtime" in l and "loaded from" in l),
                      sep="\n", file=sys.stderr)

            lines = []
            if os.path.exists(log):
                with open(log, encoding="utf-8", errors="replace") as f:
                    lines = [l.rstrip("\n").split("\t") for l in f if l.strip()]
            with open(os.path.join(ARTIFACTS, "names.log"), "w") as f:
                f.writelines("\t".join(l) + "\n" for l in lines)
            seen = sorted({(l[-1], l[2], l[0], l[1]) for l in lines if len(l) == 4})
            for name, call, program, thread in seen:
                print(f"{call} {name} ({program}, thread {thread}): {feature_of(name) or 'NOT LISTED'}", file=sys.stderr)
            unlisted = sorted({f"{name} ({program}, thread {thread})" for name, _, program, thread in seen
                               if feature_of(name) is None})
            with self.subTest("names"):
                self.assertEqual(unlisted, [], "names and addresses no feature of the program explains")

            # No dependency kept a store of its own: ONNX Runtime's event store and device id
            # went to $XDG_CACHE_HOME/Microsoft, else ~/.cache/Microsoft.
            for cache in sorted({os.path.join(home, ".cache"), env["XDG_CACHE_HOME"]}):
                with self.subTest("files", cache=cache):
                    found = os.path.join(cache, "Microsoft")
                    self.assertFalse(os.path.exists(found), [os.path.relpath(os.path.join(d, f), cache)
                                                             for d, _, files in os.walk(found) for f in files])

if __name__ == "__main__":
    unittest.main()
