"""A sign-in link opened by the desktop while the real `murmurline` runs: a later launch with
the link hands it to the running instance, whose handler refuses it while no flow of the page
waits, and delivers it to the page of window `main` once a flow (here: account linking, as
the page starts it through `expect_auth_callback`) is open, and while its polls go on."""

import os
import subprocess
import unittest

from murmur_webdriver import WAIT_LIMIT, Session, poll, temp_home

BINARY = os.environ["MURMURLINE_BINARY"]

CALL = """
const done = arguments[arguments.length - 1];
window.webkit.messageHandlers.murmur.postMessage(JSON.stringify({id: 7, cmd: arguments[0], args: arguments[1]}))
  .then((t) => done(JSON.parse(t)), (e) => done({ok: false, error: String(e)}));
"""

# Keeps what the page warns about: its sign-in service says when a callback reaches it.
RECORD_WARNINGS = """
if (!window.__warned) {
  window.__warned = [];
  const warn = console.warn;
  console.warn = (...args) => { window.__warned.push(args.map(String).join(" ")); return warn.apply(console, args); };
}
"""


class SignInLinkThroughTheRunningInstance(unittest.TestCase):
    def setUp(self):
        self.home = temp_home()
        _, self.env = self.home.__enter__()
        self.session = Session(BINARY, env=self.env)
        self.log = os.path.join(self.env["XDG_DATA_HOME"], "com.brightfold.murmurline", "logs", "Murmurline.log")

    def tearDown(self):
        self.session.close()
        self.home.__exit__(None, None, None)

    def logged(self, text):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return f.read().count(text)
        except FileNotFoundError:
            return 0

    def wait_logged(self, text, count=1):
        """Until `text` is in the log `count` times, however long that takes."""
        poll(lambda: self.logged(text) >= count, f"{text!r} logged {count} time(s)")

    def open_link(self, url):
        # What the desktop runs for a murmurline:// link: a second launch, which hands it over.
        env = dict(os.environ)
        env.update(self.env)
        r = subprocess.run([BINARY, url], env=env, capture_output=True, timeout=WAIT_LIMIT)
        self.assertEqual(r.returncode, 1, r.stderr.decode(errors="replace"))

    def test_a_link_reaches_the_page_only_while_a_flow_of_the_page_waits(self):
        s = self.session
        s.wait_until("const t = window.__murmurAutomation; return t && t.calls.some(c => c.cmd === 'show_main_window');")
        self.wait_logged("Deep link handler initialized successfully")
        # The page's sign-in service listens for the callback events once it has started.
        s.wait_until("return window.__murmurAutomation.calls.some(c => c.cmd === 'plugin:event|listen' && c.answered);")
        s.execute(RECORD_WARNINGS)

        self.open_link("murmurline://auth/success?sid=nobody-asked")
        self.wait_logged("Failed to handle deep link: No sign-in in progress: callback ignored")

        # The page starts linking an account, then polls once.
        self.assertEqual(s.execute_async(CALL, "expect_auth_callback", {}), {"id": 7, "ok": True, "value": None})
        self.assertEqual(s.execute_async(CALL, "expect_auth_callback", {"renew": True})["ok"], True)
        self.open_link("murmurline://auth/success?sid=linked-sid")
        self.wait_logged("Auth callback event emitted to main window")
        # It reached the page's sign-in service, which (having started no flow of its own in
        # this test) leaves it alone.
        s.wait_until("return window.__warned.some(w => w.includes('Ignoring sign-in callback'));")

        # That success ended the flow: the same link again is refused.
        self.open_link("murmurline://auth/success?sid=linked-sid")
        self.wait_logged("Failed to handle deep link: No sign-in in progress: callback ignored", count=2)
        self.assertEqual(self.logged("linked-sid"), 0, "the session id was logged")


if __name__ == "__main__":
    unittest.main(verbosity=2)
