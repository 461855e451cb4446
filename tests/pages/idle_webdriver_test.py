"""What the pages keep doing when nobody touches them, in the real `murmurline` window: the
running animations (document.getAnimations()) and the timers and animation frames that fire
(the automation trace's timers) on each screen at rest, with the window shown and hidden, and
again after a push-to-talk and an open-mic dictation with the Parakeet TDT stand-in, when the
program's threads must also be back to the set it rests with.

A page at rest may pulse its status dots from the one shared timer (three steps of 2 s) and poll the
service; anything else that runs for ever (an infinite CSS animation, an animation-frame loop,
a fast interval) keeps the web process drawing for nothing, and whatever a dictation starts
(a ticker, a pulse ring, a capture or detection thread) ends with it."""

import os
import shutil
import subprocess
import time
import unittest

from murmur_webdriver import WindowTestCase, poll

BINARY = os.environ["MURMURLINE_BINARY"]
BUILD = os.environ.get("MURMUR_BINARY_DIR") or os.path.dirname(os.path.dirname(BINARY))
DEPS = os.environ.get("MURMURLINE_DEPS_DIR", os.path.expanduser("~/.cache/murmurline-deps"))
FIXTURES = os.environ.get("MURMUR_FIXTURES_DIR", os.path.join(DEPS, "fixtures"))
ORT = os.environ.get("ORT_DYLIB_PATH", os.path.join(DEPS, "onnxruntime/lib/libonnxruntime.so"))
MODEL = os.path.join(BUILD, "test-models", "parakeet", "tdt_words")

ANIMATIONS = """
return document.getAnimations().map((a) => {
  const t = a.effect && a.effect.target;
  return {
    name: a.animationName || a.transitionProperty || a.id || "?",
    type: a.constructor.name,
    state: a.playState,
    iterations: String(a.effect ? a.effect.getComputedTiming().iterations : "?"),
    target: t ? t.tagName + "." + String(t.className) : null,
  };
});"""

# How often each timer has run so far, by its place in the trace.
FIRED = "return window.__murmurAutomation.timers.map((t) => t.fired);"
KEYS = "return window.__murmurAutomation.timers.map((t) => t.kind + ' ' + t.ms + ' ' + t.from);"
PULSE = "interval 667 "  # the pulse ticker of lib/steppedPulse.ts (PULSE_TICK_MS)

# The one-shot timers pending now (by their place in the trace), and which of them still are.
# Those of 10 s and longer are guards that never fire at rest.
PENDING = """
return window.__murmurAutomation.timers.map((t, i) => (t.kind === "timeout" && t.live && t.ms < 10000 ? i : -1))
  .filter((i) => i >= 0);"""
STILL_PENDING = "const t = window.__murmurAutomation.timers; return arguments[0].filter((i) => t[i].live);"

LIVE_INTERVALS = """
return window.__murmurAutomation.timers.filter((t) => t.live && t.kind === "interval")
  .map((t) => t.ms + " " + t.from);"""


def running_forever(animations):
    return [a for a in animations if a["state"] == "running" and a["iterations"] == "Infinity"]


def place_model_and_microphone(home):
    """The stand-in as a finished download of the default model leaves it (as the end-to-end
    test places it), one second of silence ending an open-mic segment, and a default ALSA
    capture device playing 2.5 s of jfk.wav."""
    snap = os.path.join(home, ".cache/huggingface/hub/models--brightfold--parakeet-tdt-0.6b-v3-onnx/snapshots/main")
    os.makedirs(snap)
    for name in ("encoder-model.onnx", "decoder_joint-model.onnx", "vocab.txt"):
        shutil.copy(os.path.join(MODEL, name), snap)
    for name in ("encoder-model.onnx.data", "nemo128.onnx"):
        open(os.path.join(snap, name), "wb").close()
    with open(os.path.join(snap, "config.json"), "w") as f:
        f.write("{}")
    os.makedirs(os.path.join(home, ".config/murmurline"))
    with open(os.path.join(home, ".config/murmurline/settings.yaml"), "w") as f:
        f.write("model: parakeet-tdt-0.6b-v3\nauto_detected_model: true\nsilence_timeout: 1\n")
    mic = os.path.join(home, "mic.f32")
    subprocess.run(["sox", os.path.join(FIXTURES, "jfk.wav"), "-t", "f32", "-r", "16000", "-c", "1", mic,
                    "trim", "0", "2.5"], check=True)
    with open(os.path.join(home, ".asoundrc"), "w") as f:
        f.write(f'pcm.!default {{\n  type file\n  slave.pcm "null"\n  file "/dev/null"\n  infile "{mic}"\n'
                f'  format "raw"\n}}\n')
    return mic


def descendants(pid):
    """pid -> name of `pid` and every process below it."""
    parent = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
                parent[int(entry)] = (int(stat.rsplit(")", 1)[1].split()[1]), stat[stat.find("(") + 1 : stat.rfind(")")])
            except (OSError, IndexError, ValueError):
                pass
    out, todo = {}, [pid]
    while todo:
        p = todo.pop()
        if p in parent:
            out[p] = parent[p][1]
            todo += [c for c, (pp, _) in parent.items() if pp == p]
    return out


def thread_names(pid):
    """Sorted names of the threads of process `pid`."""
    names = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return sorted(names)


def extra(now, resting):
    """The names in `now` beyond those in `resting` (a multiset difference)."""
    left = list(resting)
    out = []
    for n in now:
        if n in left:
            left.remove(n)
        else:
            out.append(n)
    return out


class PagesAtRest(WindowTestCase):
    @classmethod
    def prepare(cls, home, env):
        cls.mic = place_model_and_microphone(home)
        return dict(env, ORT_DYLIB_PATH=ORT)

    def fired_during(self, window_ms):
        """Timer callbacks that ran during the next `window_ms`, by where they were set."""
        s = self.session
        before = s.execute(FIRED)
        time.sleep(window_ms / 1000)
        after = s.execute(FIRED)
        keys = s.execute(KEYS)
        out = {}
        for i, n in enumerate(after):
            ran = n - (before[i] if i < len(before) else 0)
            if ran:
                out[keys[i]] = out.get(keys[i], 0) + ran
        return out

    def settle_and_probe(self, name, window_ms=4000):
        """What runs in the next `window_ms`, once the one-shot timers already pending have run:
        the window measures the page at rest, not the end of what the last step began (an
        entrance's staggered steps, a call's guard), which a busy machine leaves for later. A
        chain of timeouts still counts in full: each link is a timer of its own, set anew."""
        s = self.session
        pending = s.execute(PENDING)
        poll(lambda: not s.execute(STILL_PENDING, pending), f"{name}: the pending one-shot timers")
        fired = self.fired_during(window_ms)
        animations = s.execute(ANIMATIONS)
        print(f"\n[{name}] animations: {animations}\n[{name}] fired in {window_ms} ms: {fired}")
        print(f"[{name}] live intervals: {s.execute(LIVE_INTERVALS)}")
        return animations, fired

    def assert_at_rest(self, name, animations, fired, window_ms=4000):
        self.assertEqual(running_forever(animations), [], f"{name}: endless animations")
        # The pulse ticker (1.5 Hz) and the occasional poll; no frame loop, no fast interval.
        frames = sum(n for k, n in fired.items() if k.startswith("frame "))
        self.assertLessEqual(frames, 2, f"{name}: animation-frame loop {fired}")
        others = {k: n for k, n in fired.items() if not k.startswith(PULSE) and not k.startswith("frame ")}
        self.assertLessEqual(sum(others.values()), window_ms / 1000 * 2, f"{name}: timers {others}")

    def test_screens_at_rest_shown_and_hidden(self):
        s = self.session
        # First start: the wizard over the main screen.
        s.wait_for('[data-testid="onboarding"].visible')
        animations, fired = self.settle_and_probe("onboarding")
        self.assert_at_rest("onboarding", animations, fired)

        s.skip_onboarding()
        # The entrance has played and the first service check has found no network.
        s.wait_for('[data-testid="offline-banner"]')
        animations, fired = self.settle_and_probe("main screen")
        self.assert_at_rest("main screen", animations, fired)
        # The offline dot pulses: five more steps of its ticker come, however slowly the
        # machine runs them (counting them within the window would fail on a starved page).
        self.wait_for_pulses(5)

        # The settings modal, opened by the microphone button of the bottom bar.
        s.find('[aria-label="Select microphone input"]').click()
        s.wait_for('[role="dialog"]')
        animations, fired = self.settle_and_probe("settings")
        self.assert_at_rest("settings", animations, fired)
        s.execute("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")
        s.wait_until("return document.querySelector('[role=\"dialog\"]') === null;")

        # Hidden as a window manager hides it: nothing pulses, every animation holds still.
        env = dict(os.environ, DISPLAY=s._env["DISPLAY"])
        # A search that meets an X error while windows come and go ends with status 1 and
        # lists none: only a search that ran to its end counts.
        def search():
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Murmurline$"],
                               env=env, capture_output=True, text=True)
            return r.returncode == 0 and r.stdout.split()
        ids = poll(search, "a search for window main that runs to its end")
        for wid in ids:
            subprocess.run(["xdotool", "windowunmap", "--sync", wid], env=env, check=True)
        s.wait_until("return document.visibilityState === 'hidden';")
        animations, fired = self.settle_and_probe("hidden")
        # Transitions that had begun (the bar's idle fade) end on their own; no animation plays.
        self.assertEqual([a for a in animations if a["state"] == "running" and a["type"] != "CSSTransition"], [],
                         "animations while hidden")
        self.assertEqual({k: n for k, n in fired.items() if k.startswith(PULSE)}, {}, "pulse while hidden")
        for wid in ids:
            subprocess.run(["xdotool", "windowmap", "--sync", wid], env=env, check=True)
        s.wait_until("return document.visibilityState === 'visible';")
        self.wait_for_pulses(1)  # the pulse is back

        self.rest_after_dictations(ids, env)

    # ------------------------------------------------------------------ after dictations

    def program_pid(self):
        procs = descendants(self.session._proc.pid)
        return next(p for p, n in procs.items() if n == "murmurline")

    def capturing(self, pid):
        try:
            return any(os.readlink(f"/proc/{pid}/fd/{fd}") == self.mic for fd in os.listdir(f"/proc/{pid}/fd"))
        except OSError:
            return False

    def pulses(self):
        keys, fired = self.session.execute(KEYS), self.session.execute(FIRED)
        return sum(n for k, n in zip(keys, fired) if k.startswith(PULSE))

    def wait_for_pulses(self, n):
        first = self.pulses()
        poll(lambda: self.pulses() >= first + n, f"{n} more pulse steps")

    def timer_count(self):
        return self.session.execute("return window.__murmurAutomation.timers.length;")

    def wait_for_one_shots(self, since):
        """Until every one-shot timer set since trace entry `since` has run or been cleared,
        except those set from a place that also set one before (the resting page's own chains,
        such as the service poll, which always have one waiting)."""
        script = (
            "const t = window.__murmurAutomation.timers, since = arguments[0];"
            "const before = new Set(t.slice(0, since).map((e) => e.from));"
            "return t.slice(since).filter((e) => e.kind === 'timeout' && e.live && !before.has(e.from))"
            "  .map((e) => e.ms + ' ' + e.from);"
        )
        poll(lambda: not self.session.execute(script, since), "the dictation's one-shot timers")

    def dictate(self, pid, speak_s):
        """Record button on, let the file play, record button off, until the page is idle."""
        s = self.session
        s.find('[data-testid="record-button"]').click()
        poll(lambda: self.capturing(pid), "the capture to start")
        time.sleep(speak_s)
        s.find('[data-testid="record-button"]').click()
        poll(lambda: not self.capturing(pid), "the capture to end")
        s.wait_until("return document.querySelector('[data-testid=\"record-button\"].idle') !== null;")

    def assert_resting(self, name, since, pid, resting, ids, env):
        """Shown and hidden, the page does what it did before any dictation, and the program's
        threads are back to the resting set (a worker that ended its job may take a while)."""
        s = self.session
        self.wait_for_one_shots(since)  # the dictation's own (toasts, peek, error texts) end
        animations, fired = self.settle_and_probe(f"{name}, shown")
        self.assert_at_rest(f"{name}, shown", animations, fired)
        self.assertEqual([k for k in fired if k.startswith("interval 1000 ")], [], f"{name}: recording ticker")
        for wid in ids:
            subprocess.run(["xdotool", "windowunmap", "--sync", wid], env=env, check=True)
        s.wait_until("return document.visibilityState === 'hidden';")
        animations, fired = self.settle_and_probe(f"{name}, hidden")
        self.assertEqual([a for a in animations if a["state"] == "running" and a["type"] != "CSSTransition"], [],
                         f"{name}: animations while hidden")
        self.assertEqual({k: n for k, n in fired.items() if k.startswith(PULSE)}, {}, f"{name}: pulse while hidden")
        self.assertLessEqual(sum(fired.values()), 2, f"{name}: timers while hidden {fired}")
        for wid in ids:
            subprocess.run(["xdotool", "windowmap", "--sync", wid], env=env, check=True)
        s.wait_until("return document.visibilityState === 'visible';")
        poll(lambda: not extra(thread_names(pid), resting), f"{name}: only the resting threads")

    def rest_after_dictations(self, ids, env):
        s = self.session
        s.wait_until(
            "const t = window.__murmurAutomation;"
            "return t.calls.some(c => c.cmd === 'preload_whisper_model' && c.answered && c.ok);"
        )
        pid = self.program_pid()
        time.sleep(2)
        resting = thread_names(pid)
        print(f"\n[resting threads] {resting}")

        since = self.timer_count()
        self.dictate(pid, 3.0)
        self.assert_resting("after push-to-talk", since, pid, resting, ids, env)

        # Open mic: one segment (speech, then a second of silence) is transcribed while the
        # session goes on listening; the record button ends the session.
        s.find('[aria-label="Select microphone input"]').click()
        s.wait_for('[role="dialog"] [data-mode="open_mic"]').click()
        s.wait_until("return document.querySelector('[data-mode=\"open_mic\"][aria-pressed=\"true\"]') !== null;")
        s.execute("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")
        s.wait_until("return document.querySelector('[role=\"dialog\"]') === null;")
        since = self.timer_count()
        self.dictate(pid, 6.0)
        self.assert_resting("after open mic", since, pid, resting, ids, env)


if __name__ == "__main__":
    unittest.main(verbosity=2)
