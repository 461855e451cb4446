"""The shell driven end to end by WebKitWebDriver: a small program on the shell library
(shell_webdriver_host) shows the test page from the asset scheme in window `main`."""

import contextlib
import json
import os
import signal
import threading
import unittest

from murmur_webdriver import DRIVER, Session, WebDriverError, png_size_and_pixel, poll, temp_home

HOST = os.environ["MURMUR_SHELL_HOST"]
ARTIFACTS = os.path.join(os.environ.get("MURMUR_BINARY_DIR", "."), "artifacts")

# Raw bridge call from the page, answering with the reply text exactly as it arrived.
RAW_CALL = """
const done = arguments[arguments.length - 1];
window.webkit.messageHandlers.murmur.postMessage(JSON.stringify({id: 7, cmd: arguments[0], args: {}}))
  .then(done, (e) => done("rejected: " + e));
"""


class ShellThroughWebDriver(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = temp_home()
        _, env = cls.home.__enter__()
        cls.session = Session(HOST, env=env)

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        cls.home.__exit__(None, None, None)

    def test_page_from_the_asset_scheme_talks_to_the_native_side(self):
        s = self.session
        self.assertTrue(s.url().startswith("app://localhost/index.html"), s.url())
        self.assertEqual(s.find("#title").text(), "Murmurline shell test")
        # The page listened, then called "ready"; the native side answered and emitted.
        s.wait_until("return document.getElementById('out').textContent.includes('event to-all')")
        self.assertIn('event to-all: {"hello":"from native"}', s.find("#out").text())
        s.find("#ping").click()
        s.wait_until("return document.getElementById('out').textContent.includes('reply:')")
        self.assertIn('reply: {"clicked":true}', s.find("#out").text())
        calls = [(c["cmd"], c.get("ok")) for c in s.bridge_calls()]
        self.assertEqual(calls, [("plugin:event|listen", True), ("ready", True), ("echo", True)])

    def test_replies_keep_the_member_order_they_were_sent_in(self):
        s = self.session
        for cmd in ("ordered", "ordered_raw"):
            with self.subTest(cmd=cmd):
                text = s.execute_async(RAW_CALL, cmd)
                self.assertEqual(
                    text, '{"id":7,"ok":true,"value":{"zeta":1,"alpha":{"y":true,"b":[3,2,1]},"mid":"m"}}'
                )
                keys = s.execute(
                    "const v = JSON.parse(arguments[0]).value; return [Object.keys(v), Object.keys(v.alpha)]", text
                )
                self.assertEqual(keys, [["zeta", "alpha", "mid"], ["y", "b"]])
        # Text that is not one JSON value never reaches the page's parser as a success.
        text = s.execute_async(RAW_CALL, "bad_raw")
        self.assertEqual(json.loads(text), {"id": 7, "ok": False, "error": "Command bad_raw gave a malformed reply"})

    def test_trace_keeps_recording_after_the_page_garbage_is_collected(self):
        # The bridge handler is a wrapper object the engine may collect and make anew; a new
        # one would post past the trace. Enough garbage makes the collector run.
        s = self.session
        before = len(s.bridge_calls())
        for _ in range(8):
            s.execute("let a = []; for (let i = 0; i < 2000000; i++) a.push({x: i, y: 'z' + i}); a = null; return 0")
        s.execute_async(RAW_CALL, "ordered")
        calls = s.bridge_calls()
        self.assertEqual(len(calls), before + 1)
        self.assertEqual(calls[-1]["cmd"], "ordered")

    def test_screenshot_shows_the_page(self):
        png = self.session.screenshot(os.path.join(ARTIFACTS, "shell-webdriver.png"))
        width, height, pixel = png_size_and_pixel(png, 5, 5)
        self.assertGreaterEqual((width, height), (600, 400))
        self.assertEqual(pixel, (9, 9, 11))  # the test page's background, not a blank view


def our_drivers():
    """The WebKitWebDriver processes this test started (children of this process)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv0 = f.read().split(b"\0")[0].decode()
        except (OSError, IndexError, ValueError):
            continue
        if ppid == os.getpid() and argv0 == DRIVER:
            found.append(int(pid))
    return found


class AutomationNeedsTheSwitch(unittest.TestCase):
    def test_the_argument_alone_does_not_open_the_window_to_webdriver(self):
        ignored = "--automation ignored: set MURMURLINE_ALLOW_AUTOMATION=1"
        with temp_home() as (home, env):
            env["MURMURLINE_ALLOW_AUTOMATION"] = None
            log = os.path.join(home, "driver.log")
            outcome = {}

            def start():
                try:
                    Session(HOST, env=env, log_path=log).close()
                    outcome["session"] = True
                except BaseException as e:  # noqa: B036 - reported by the assertions below
                    outcome["error"] = e

            starting = threading.Thread(target=start)
            starting.start()

            def said_so():
                with contextlib.suppress(OSError), open(log, encoding="utf-8", errors="replace") as f:
                    return ignored in f.read()
                return False

            # The program says it ignores the argument, however long its start takes; then the
            # session it will never join is given up (the driver's group, the program with it).
            poll(lambda: said_so() or not starting.is_alive(), "the program's refusal in the driver log")
            for pid in our_drivers():
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(pid, signal.SIGTERM)
            starting.join()
            self.assertNotIn("session", outcome)
            self.assertIsInstance(outcome.get("error"), (WebDriverError, OSError))
            self.assertTrue(said_so())


if __name__ == "__main__":
    unittest.main(verbosity=2)
