"""The first screens as a new user meets them in the real `murmurline` window (WebKitGTK):
the model selector bar is never drawn or clickable over an open dialog, the Chinese
interface renders (screenshots of it are kept as artifacts), and unticking "Send anonymous
app stats" in the wizard lets no event but the opt-out itself reach the analytics service
(a local stand-in of its event API, with the program's own command handlers in between)."""

import http.server
import json
import os
import threading
import time
import unittest

from murmur_webdriver import Session, temp_home

BINARY = os.environ["MURMURLINE_BINARY"]
TELEMETRY_HOST = os.environ["MURMURLINE_TELEMETRY_HOST"]
ARTIFACTS = os.path.join(os.environ.get("MURMUR_BINARY_DIR", "."), "artifacts")

BAR = '[data-testid="model-selector"]'

# What is under the model selector bar's centre and both ends: "bar" when the bar itself
# would take a click there, else the class of whatever would.
HIT_TEST = """
const bar = document.querySelector(arguments[0]);
const r = bar.getBoundingClientRect();
const y = r.top + r.height / 2;
return [r.left + 6, r.left + r.width / 2, r.right - 6].map((x) => {
  const e = document.elementFromPoint(x, y);
  if (!e) return null;
  return bar.contains(e) ? "bar" : String(e.className || e.tagName);
});
"""


def settings_text(home: str) -> str:
    try:
        with open(os.path.join(home, ".config", "murmurline", "settings.yaml")) as f:
            return f.read()
    except FileNotFoundError:
        return ""


class PagesInTheRealWindow(unittest.TestCase):
    def hits(self, s):
        return s.execute(HIT_TEST, BAR)

    def wait_opaque(self, s, css):
        s.wait_until(f"const e = document.querySelector('{css}'); return e !== null && getComputedStyle(e).opacity === '1';")

    def test_selector_bar_below_dialogs_and_the_chinese_interface(self):
        os.makedirs(ARTIFACTS, exist_ok=True)
        with temp_home() as (home, env):
            with Session(BINARY, env=env) as s:
                # First start: the wizard covers the window, the bar has faded in under it.
                s.wait_for('[data-testid="onboarding"].visible')
                s.wait_for(f"{BAR}.shown")
                self.wait_opaque(s, f"{BAR}.shown")
                self.assertNotIn("bar", self.hits(s))

                # The language menu of the wizard's first step, then the Chinese interface.
                s.find(".language-button").click()
                s.wait_for(".language-menu")
                rows = s.execute("return [...document.querySelectorAll('.language-row')].map((r) => r.textContent);")
                self.assertEqual(rows, ["English", "中文(Chinese)"])
                s.screenshot(os.path.join(ARTIFACTS, "pages-language-menu.png"))
                s.find_all(".language-row")[1].click()
                s.wait_until("return document.querySelector('#onboarding-title')?.textContent === '歡迎使用 Murmurline';")
                # Waits for the write itself; only the test's hang detector bounds it.
                while "zh-TW" not in settings_text(home):
                    time.sleep(0.1)
                self.assertRegex(settings_text(home), r"(?m)^ui_locale:\s*['\"]?zh-TW['\"]?\s*$")

                s.skip_onboarding()
                self.assertIn("bar", self.hits(s), "nothing open: the bar itself takes the click")
                self.wait_opaque(s, ".version-indicator.shown")
                s.screenshot(os.path.join(ARTIFACTS, "pages-main-zh-TW.png"))

                # The settings dialog over the main screen.
                s.find('[data-testid="account-menu"] .account-trigger').click()
                s.wait_for('[data-testid="open-settings"]').click()
                s.wait_for('[data-testid="settings-modal"] .settings-section')
                self.wait_opaque(s, ".modal-backdrop")
                self.assertNotIn("bar", self.hits(s))
                s.screenshot(os.path.join(ARTIFACTS, "pages-settings-zh-TW.png"))

    def test_statistics_unticked_in_the_wizard_sends_only_the_opt_out(self):
        received = []

        class Events(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                received.append((self.path, json.loads(body or b"{}").get("eventName")))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Events)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            with temp_home() as (home, env):
                report = os.path.join(home, "telemetry-report")
                os.mkfifo(report + ".ask")
                env = dict(
                    env,
                    MURMUR_TEST_TELEMETRY_URL=f"http://127.0.0.1:{server.server_port}",
                    MURMUR_TEST_TELEMETRY_REPORT=report,
                )
                # The test environment opts out of statistics altogether; this run needs them.
                env.update(MURMURLINE_NO_TELEMETRY=None, DO_NOT_TRACK=None)
                with Session(TELEMETRY_HOST, env=env) as s:
                    s.wait_for('[data-testid="onboarding"].visible .onboarding-telemetry input')
                    s.find(".onboarding-telemetry input").click()
                    self.assertFalse(s.find(".onboarding-telemetry input").property("checked"))
                    # Through every step to the end, as a user who opted out would go.
                    while s.find_all('[data-testid="onboarding"]'):
                        step = s.find(".onboarding-step").attribute("data-step")
                        s.find('[data-testid="onboarding-next"]').click()
                        s.wait_until(
                            "const e = document.querySelector('.onboarding-step');"
                            "return e === null || e.getAttribute('data-step') !== arguments[0];",
                            step,
                        )
                    s.wait_until(
                        "return window.__murmurAutomation.calls.some("
                        "c => c.cmd === 'telemetry_report_first_run' && c.answered);"
                    )
                    # The report did run (its marker is written) and nothing more is on its way:
                    # the client's own count once its flushes have ended, and its empty queue.
                    marker = os.path.join(home, ".config", "murmurline", ".first_launch_done")
                    self.assertTrue(os.path.exists(marker))
                    with open(report + ".ask", "w") as ask:
                        ask.write("report\n")
                    while not os.path.exists(report):
                        time.sleep(0.05)
                    with open(report) as f:
                        started, queued = (int(n) for n in f.read().split())
                    self.assertEqual(queued, 0)
                    # Each request is recorded before it is answered, so all that were begun are in.
                    self.assertEqual(len(received), started)
            self.assertEqual(received, [("/api/v0/event", "telemetry_disabled")])
        finally:
            server.shutdown()


if __name__ == "__main__":
    unittest.main()
