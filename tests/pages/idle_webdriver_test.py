"""What the pages keep doing when nobody touches them, in the real `murmurline` window: the
running animations (document.getAnimations()) and the timers and animation frames that fire
(the automation trace's timers) on each screen at rest, with the window shown and hidden.

A page at rest may pulse its status dots from the one shared 4 Hz timer and poll the
service; anything else that runs for ever (an infinite CSS animation, an animation-frame loop,
a fast interval) keeps the web process drawing for nothing."""

import os
import subprocess
import time
import unittest

from murmur_webdriver import Session, temp_home

BINARY = os.environ["MURMURLINE_BINARY"]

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
PULSE = "interval 250 "  # the pulse ticker of lib/steppedPulse.ts (PULSE_TICK_MS)

LIVE_INTERVALS = """
return window.__murmurAutomation.timers.filter((t) => t.live && t.kind === "interval")
  .map((t) => t.ms + " " + t.from);"""


def running_forever(animations):
    return [a for a in animations if a["state"] == "running" and a["iterations"] == "Infinity"]


class PagesAtRest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = temp_home()
        _, env = cls.home.__enter__()
        cls.session = Session(BINARY, env=env)

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        cls.home.__exit__(None, None, None)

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
        s = self.session
        fired = self.fired_during(window_ms)
        animations = s.execute(ANIMATIONS)
        print(f"\n[{name}] animations: {animations}\n[{name}] fired in {window_ms} ms: {fired}")
        print(f"[{name}] live intervals: {s.execute(LIVE_INTERVALS)}")
        return animations, fired

    def assert_at_rest(self, name, animations, fired, window_ms=4000):
        self.assertEqual(running_forever(animations), [], f"{name}: endless animations")
        # The pulse ticker (4 Hz) and the occasional poll; no frame loop, no fast interval.
        frames = sum(n for k, n in fired.items() if k.startswith("frame "))
        self.assertLessEqual(frames, 2, f"{name}: animation-frame loop {fired}")
        others = {k: n for k, n in fired.items() if not k.startswith(PULSE) and not k.startswith("frame ")}
        self.assertLessEqual(sum(others.values()), window_ms / 1000 * 2, f"{name}: timers {others}")

    def test_screens_at_rest_shown_and_hidden(self):
        s = self.session
        # First start: the wizard over the main screen.
        s.wait_for('[data-testid="onboarding"].visible', timeout=60)
        animations, fired = self.settle_and_probe("onboarding")
        self.assert_at_rest("onboarding", animations, fired)

        s.skip_onboarding()
        # The entrance has played and the first service check has found no network.
        s.wait_for('[data-testid="offline-banner"]', timeout=40)
        animations, fired = self.settle_and_probe("main screen")
        self.assert_at_rest("main screen", animations, fired)
        ticks = sum(n for k, n in fired.items() if k.startswith(PULSE))
        self.assertGreaterEqual(ticks, 8, f"the offline dot pulses: {fired}")

        # The settings modal, opened by the microphone button of the bottom bar.
        s.find('[aria-label="Select microphone input"]').click()
        s.wait_for('[role="dialog"]')
        animations, fired = self.settle_and_probe("settings")
        self.assert_at_rest("settings", animations, fired)
        s.execute("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")
        s.wait_until("return document.querySelector('[role=\"dialog\"]') === null;")

        # Hidden as a window manager hides it: nothing pulses, every animation holds still.
        env = dict(os.environ, DISPLAY=s._env["DISPLAY"])
        ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Murmurline$"],
                             env=env, capture_output=True, text=True).stdout.split()
        self.assertTrue(ids, "window main is mapped")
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
        self.assertTrue(any(k.startswith(PULSE) for k in self.fired_during(1000)), "pulse is back")


if __name__ == "__main__":
    unittest.main(verbosity=2)
