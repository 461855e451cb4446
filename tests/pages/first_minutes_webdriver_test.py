"""A new user's first minutes in the real `murmurline` window (WebKitGTK), from a fresh HOME and
with the keyboard alone: the wizard ends on "ready" where the hotkey is registered and leaves
push-to-talk on, each step (also after the model dialog closes over it) starts on its primary
button, and a dialog opened from inside the settings comes out in front of them and gives the
focus back when it closes."""

import os
import unittest

from murmur_webdriver import Session, temp_home

BINARY = os.environ["MURMURLINE_BINARY"]

TAB, ENTER, ESCAPE, DOWN = "\ue004", "\ue007", "\ue00c", "\ue015"

WIZARD = '[data-testid="onboarding"]'

# The focused element's test id, accessible name or text ("body" for none).
FOCUSED = """
const el = document.activeElement;
if (!el || el === document.body) return 'body';
return el.getAttribute('data-testid') || el.getAttribute('aria-label') || (el.textContent || '').trim() || el.tagName;
"""

# Whether a click at the centre of arguments[0]'s dialog would reach that dialog.
IN_FRONT = """
const box = document.querySelector(arguments[0]).closest('[role="dialog"]');
const r = box.getBoundingClientRect();
const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
return !!hit && box.contains(hit);
"""


class FirstMinutes(unittest.TestCase):
    def press(self, s, key):
        actions = [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]
        s._cmd("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
        s._cmd("DELETE", "/actions")

    def focused(self, s):
        return s.execute(FOCUSED)

    def wait_focused(self, s, name):
        s.wait_until(f"return (() => {{ {FOCUSED} }})() === arguments[0];", name)

    def step(self, s):
        return s.find(".onboarding-step").attribute("data-step")

    def test_the_wizard_with_the_keyboard_ends_on_ready_and_keeps_push_to_talk(self):
        with temp_home() as (_home, env):
            with Session(BINARY, env=env) as s:
                s.wait_for(f"{WIZARD}.visible")
                # The hotkey is registered globally here: no open-mic step, three dots.
                s.wait_until("return window.__murmurAutomation.calls.some(c => c.cmd === 'plugin:global-shortcut|register' && c.answered);")
                self.assertEqual(len(s.find_all(".onboarding-dot")), 3)
                self.wait_focused(s, "onboarding-next")
                self.press(s, ENTER)  # welcome: the consent is saved, on to the model
                s.wait_until("return document.querySelector('.onboarding-step')?.getAttribute('data-step') === 'model';")
                self.wait_focused(s, "onboarding-next")

                # No model in a fresh home: Download Model opens the dialog and moves on at once.
                s.wait_for('[data-testid="onboarding-download"]')
                s.execute("document.querySelector('[data-testid=\"onboarding-download\"]').focus();")
                self.press(s, ENTER)
                s.wait_for('[data-testid="model-download-modal"]')
                self.assertEqual(self.step(s), "ready")
                self.press(s, ESCAPE)
                s.wait_until("return document.querySelector('[data-testid=\"model-download-modal\"]') === null;")
                # Back in the wizard on the step's primary button, not on Skip.
                self.wait_focused(s, "onboarding-next")
                self.assertEqual(s.find("#onboarding-title").text(), "Ready to Go")
                self.assertEqual(s.find('[data-testid="onboarding-next"]').text(), "Let's go")
                self.press(s, ENTER)
                s.wait_until(f"return document.querySelector('{WIZARD}') === null;")

                # The recording mode as the page holds it (a change shows there at once).
                s.find('[data-testid="account-menu"] .account-trigger').click()
                s.wait_for('[data-testid="open-settings"]').click()
                s.wait_for('#audio-input [aria-label="Recording Mode"] button')
                pressed = s.execute(
                    "return [...document.querySelectorAll('#audio-input [aria-label=\"Recording Mode\"] button')]"
                    ".filter((b) => b.classList.contains('active')).map((b) => b.textContent.trim());"
                )
                self.assertEqual(pressed, ["Push to Talk"])

    def test_the_update_dialog_from_settings_comes_out_in_front_and_gives_the_focus_back(self):
        with temp_home() as (_home, env):
            with Session(BINARY, env=env) as s:
                s.skip_onboarding()
                s.find('[data-testid="account-menu"] .account-trigger').click()
                s.wait_for('[data-testid="open-settings"]').click()
                notes = '[data-testid="settings-modal"] [aria-label="Release notes"]'
                s.wait_for(notes)
                s.execute("const b = document.querySelector(arguments[0]); b.scrollIntoView(); b.focus();", notes)
                self.press(s, ENTER)
                s.wait_for('[data-testid="update-modal"]')
                s.wait_until(
                    "return document.querySelector('[data-testid=\"update-modal\"]').closest('[role=\"dialog\"]')"
                    ".contains(document.activeElement);"
                )
                s.wait_until(
                    "return document.getAnimations().every((a) => a.playState !== 'running' || "
                    "a.effect?.getComputedTiming().iterations === Infinity);"
                )
                self.assertTrue(s.execute(IN_FRONT, '[data-testid="update-modal"]'), "the update dialog is behind the settings")
                self.press(s, ESCAPE)
                s.wait_until("return document.querySelector('[data-testid=\"update-modal\"]') === null;")
                self.wait_focused(s, "Release notes")
                self.assertTrue(s.find_all('[data-testid="settings-modal"]'))


if __name__ == "__main__":
    unittest.main(verbosity=2)
