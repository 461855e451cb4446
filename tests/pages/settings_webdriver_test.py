"""The settings modal in the real `murmurline` window (WebKitGTK), against the real native
settings commands: the Hotkeys section captures real key presses and the new hotkey lands in
the settings file; a post-record switch is saved the same way."""

import os
import subprocess
import time
import unittest

from murmur_webdriver import WAIT_LIMIT, WindowTestCase

ARTIFACTS = os.path.join(os.environ.get("MURMUR_BINARY_DIR", "."), "artifacts")

CTRL, ALT, ESCAPE = "\ue009", "\ue00a", "\ue00c"


def settings_text(home: str) -> str:
    try:
        with open(os.path.join(home, ".config", "murmurline", "settings.yaml")) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_for_file(home: str, needle: str) -> str:
    """The settings file once it holds `needle`. Only the test's hang detector (its CTest
    time-out) bounds the wait: a deadline of its own would be a verdict on the machine's speed."""
    while needle not in settings_text(home):
        time.sleep(0.1)
    return settings_text(home)


class SettingsInTheRealWindow(WindowTestCase):
    onboarded = False

    @classmethod
    def started(cls):
        cls.session.wait_until(
            "const t = window.__murmurAutomation;"
            "return t && t.calls.some(c => c.cmd === 'plugin:global-shortcut|register' && c.answered);"
        )

    def open_settings(self):
        s = self.session
        if not s.find_all('[data-testid="settings-modal"]'):
            if not self.__class__.onboarded:
                s.skip_onboarding()
                self.__class__.onboarded = True
            # The settings open from the account menu in the top-right corner.
            s.wait_for('.top-right-group.shown [aria-label="Account menu"]')
            s.wait_until("return getComputedStyle(document.querySelector('.top-right-group')).opacity === '1';")
            s.find('[aria-label="Account menu"]').click()
            s.wait_for('[data-testid="open-settings"]').click()
        s.wait_for('[data-testid="settings-modal"] .settings-section')

    def press(self, combo):
        env = dict(os.environ, DISPLAY=self.session._env["DISPLAY"])
        subprocess.run(["xdotool", "key", "--clearmodifiers", combo], env=env, check=True, timeout=WAIT_LIMIT)

    def keys(self, *steps):
        actions = [{"type": kind, "value": value} for kind, value in steps]
        self.session._cmd("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
        self.session._cmd("DELETE", "/actions")

    def test_hotkey_captured_in_the_section_reaches_the_settings_file(self):
        s = self.session
        self.open_settings()
        os.makedirs(ARTIFACTS, exist_ok=True)
        s.execute("document.querySelector('.settings-scroll').scrollTop = 0")
        s.screenshot(os.path.join(ARTIFACTS, "pages-settings-modal.png"))
        s.execute("document.querySelector('[data-testid=\"hotkey-button\"]').scrollIntoView()")

        s.find('[data-testid="hotkey-button"]').click()
        s.wait_for('[data-testid="hotkey-capture"]')
        self.keys(("keyDown", CTRL), ("keyDown", ALT), ("keyDown", "j"), ("keyUp", "j"), ("keyUp", ALT), ("keyUp", CTRL))
        s.wait_until(
            "const b = document.querySelector('[data-testid=\"hotkey-button\"]');"
            "return b && b.textContent === 'Ctrl + Alt + J';"
        )
        self.assertRegex(wait_for_file(self.home, "ctrl+alt+j"), r"(?m)^hotkey:\s*['\"]?ctrl\+alt\+j['\"]?\s*$")
        # Real X11 key presses: the old hotkey does nothing any more, the new one reaches the
        # page's toggle, which (no model in this fresh home) opens the model dialog. The page
        # names each hotkey it acts on in its log; the program hands the presses to the page in
        # the order the X server delivered them, so once it has acted on the new one it has
        # seen whatever the old one brought.
        dialog = '[data-testid="model-download-modal"]'
        self.assertEqual(s.find_all(dialog), [])
        s.execute(
            "window.__triggered = []; const info = console.info;"
            "console.info = (...a) => {"
            "  if (String(a[0]).includes('Global shortcut triggered')) window.__triggered.push(String(a[1]));"
            "  return info.apply(console, a);"
            "};"
        )
        self.press("ctrl+shift+space")
        self.press("ctrl+alt+j")
        triggered = s.wait_until("return window.__triggered.length > 0 && window.__triggered;")
        self.assertEqual([t.lower() for t in triggered], ["control+alt+j"])
        s.wait_for(dialog)
        # The capture kept the keys: the settings are still open.
        self.assertTrue(s.find('[data-testid="settings-modal"]').displayed())

    def test_a_post_record_switch_reaches_the_settings_file(self):
        s = self.session
        self.open_settings()
        save = '[data-route="save_as_file"] [role="switch"]'
        s.wait_for(save)
        self.assertEqual(s.find(save).attribute("aria-checked"), "false")
        s.execute(f"document.querySelector('{save}').scrollIntoView()")
        s.find(save).click()
        s.wait_until(f"return document.querySelector('{save}').getAttribute('aria-checked') === 'true';")
        # The folder button of the auto-save directory appears with the route.
        s.wait_for('[data-route="save_as_file"] .icon-button')
        s.screenshot(os.path.join(ARTIFACTS, "pages-settings-output.png"))
        self.assertIn("save_as_file", wait_for_file(self.home, "save_as_file"))

    def test_escape_closing_the_settings_takes_the_focus_out_of_a_select(self):
        # WebKit sends no blur to a focused element that is removed, and the native popup
        # of a select stays on screen unless its select loses the focus.
        s = self.session
        self.open_settings()
        select = '[data-testid="input-device"]'
        s.wait_for(select)
        s.execute(
            "const e = document.querySelector(arguments[0]); e.scrollIntoView(); e.focus();"
            "window.__selectBlurred = false; e.addEventListener('blur', () => (window.__selectBlurred = true));",
            select,
        )
        self.assertTrue(s.execute("return document.activeElement === document.querySelector(arguments[0]);", select))
        self.keys(("keyDown", ESCAPE), ("keyUp", ESCAPE))
        s.wait_until("return document.querySelector('[data-testid=\"settings-modal\"]') === null;")
        self.assertTrue(s.execute("return window.__selectBlurred;"))


if __name__ == "__main__":
    unittest.main()
