"""Keyboard walks in the real `murmurline` window (WebKitGTK), whose Tab order can differ from
Chromium's: the wizard, the sign-in screen and a dialog over the settings keep the focus to
themselves in both directions, and give it back to the control that opened them."""

import unittest

from murmur_webdriver import WindowTestCase


TAB, SHIFT, ENTER, ESCAPE, DOWN = "\ue004", "\ue008", "\ue007", "\ue00c", "\ue015"
UP, HOME, END = "\ue013", "\ue011", "\ue010"

# Where the focus is: a name for the element, and whether it is inside arguments[0].
FOCUSED = """
const el = document.activeElement;
const name = !el || el === document.body ? 'body'
  : el.getAttribute('data-testid') || el.getAttribute('aria-label') || (el.textContent || '').trim() || el.tagName;
const scope = document.querySelector(arguments[0]);
return [name, !!scope && scope.contains(el)];
"""


# The text of the tooltip arguments[0] names, or null when there is none.
TOOLTIP = "const t = document.querySelector(arguments[0]); return t ? t.textContent.trim() : null;"


class FocusInTheRealWindow(WindowTestCase):

    def press(self, key, shift=False):
        down = [{"type": "keyDown", "value": SHIFT}] if shift else []
        up = [{"type": "keyUp", "value": SHIFT}] if shift else []
        actions = down + [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}] + up
        self.session._cmd("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
        self.session._cmd("DELETE", "/actions")

    def focused(self, scope="body"):
        return tuple(self.session.execute(FOCUSED, scope))

    def wait_focus_inside(self, scope):
        self.session.wait_until(
            "const s = document.querySelector(arguments[0]); return !!s && s.contains(document.activeElement);", scope
        )

    def assert_trapped(self, scope, presses):
        seen = {}
        for shift in (False, True):
            names = []
            for _ in range(presses):
                self.press(TAB, shift)
                name, inside = self.focused(scope)
                self.assertTrue(inside, f"{'Shift+' if shift else ''}Tab left {scope} for {name}")
                names.append(name)
            seen[shift] = set(names)
        self.assertEqual(len(seen[True]), len(seen[False]), seen)

    def test_0_the_wizards_language_menu_works_from_the_keyboard_and_ends_on_the_globe(self):
        s = self.session
        wizard = '[data-testid="onboarding"]'
        globe = "Language / 語言"
        s.wait_for(f"{wizard}.visible .language-button")
        s.execute("document.querySelector('.language-button').focus()")
        # Each key, then where the focus is and whether the menu is open.
        for key, name, is_open in (
            (ENTER, "English", True),
            (DOWN, "中文(Chinese)", True),
            (DOWN, "English", True),
            (END, "中文(Chinese)", True),
            (HOME, "English", True),
            (ESCAPE, globe, False),
            (UP, "中文(Chinese)", True),
            (ENTER, globe, False),
        ):
            self.press(key)
            state = (*self.focused(wizard), bool(s.find_all("#language-menu")))
            self.assertEqual(state, (name, True, is_open), f"after {key!r}")
        s.wait_until("return document.querySelector('#onboarding-title')?.textContent === '歡迎使用 Murmurline';")
        self.press(TAB)
        self.assertNotEqual(self.focused(wizard), (globe, True))
        self.assertTrue(self.focused(wizard)[1])
        # Back to English for the walks that follow, with the keyboard again. The globe reached
        # by the keyboard shows its tooltip, as it does under the pointer.
        self.press(TAB, shift=True)
        self.assertEqual(self.focused(wizard), (globe, True))
        s.next_frames()
        self.assertEqual(s.execute(TOOLTIP, ".language-selector [role=tooltip]"), globe)
        self.press(ENTER)
        self.press(ENTER)
        s.wait_until("return document.querySelector('#onboarding-title')?.textContent === 'Welcome to Murmurline';")
        self.assertEqual(self.focused(wizard), (globe, True))

    def test_1_wizard_keeps_the_focus_both_ways_and_leaves_it_on_the_main_screen(self):
        s = self.session
        wizard = '[data-testid="onboarding"]'
        s.wait_for(f"{wizard}.visible")
        self.wait_focus_inside(wizard)
        self.assert_trapped(wizard, 6)
        s.find('[data-testid="onboarding-skip"]').click()
        s.wait_until("return document.querySelector('[data-testid=\"onboarding\"]') === null;")
        # No model in a fresh home: the empty screen's Download takes the focus, else the record button.
        s.wait_until(
            "const a = document.activeElement;"
            "return !!a && (a.getAttribute('data-testid') === 'record-button' || a.classList.contains('hint-download'));"
        )

    def open_menu(self):
        s = self.session
        s.wait_for('.top-right-group.shown [aria-label="Account menu"]')
        s.execute("document.querySelector('[aria-label=\"Account menu\"]').focus()")
        self.press(ENTER)
        s.wait_for('[role="menu"] [role="menuitem"]')

    def test_2_sign_in_screen_keeps_the_focus_and_returns_it_to_the_menu_button(self):
        s = self.session
        self.open_menu()
        self.assertEqual(self.focused('[role="menu"]'), ("Login (Register)", True))
        self.press(ENTER)
        screen = '[data-testid="login-screen"]'
        s.wait_for(screen)
        self.wait_focus_inside(screen)
        self.assert_trapped(screen, 5)
        self.press(ESCAPE)
        s.wait_until("return document.querySelector('[data-testid=\"login-screen\"]') === null;")
        self.assertEqual(self.focused()[0], "Account menu")
        self.assertFalse(s.find_all('[data-testid="record-button"][aria-label="Stop recording"]'))

    def test_3_a_dialog_over_the_settings_keeps_the_focus_and_gives_it_back(self):
        s = self.session
        self.open_menu()
        self.press(DOWN)
        self.press(ENTER)
        s.wait_for('[data-testid="settings-modal"] [data-testid="custom-models-section"]')
        s.execute(
            "const b = [...document.querySelectorAll('[data-testid=\"custom-models-section\"] button')]"
            ".find((e) => e.textContent.trim() === 'Import custom models'); b.scrollIntoView(); b.focus();"
        )
        self.press(ENTER)
        byo = '[data-testid="custom-model-import"]'
        s.wait_for(byo)
        self.wait_focus_inside(byo)
        self.assert_trapped(byo, 7)
        self.press(ESCAPE)
        s.wait_until("return document.querySelector('[data-testid=\"custom-model-import\"]') === null;")
        self.assertEqual(self.focused()[0], "Import custom models")
        self.assertTrue(s.find_all('[data-testid="settings-modal"]'))

    def test_4_a_hint_is_a_button_and_the_open_mic_icon_tells_the_keyboard(self):
        s = self.session
        modal = '[data-testid="settings-modal"]'
        if not s.find_all(modal):
            self.open_menu()
            self.press(DOWN)
            self.press(ENTER)
        s.wait_for(f"{modal} #audio-input .hint-icon")
        s.execute(f"const h = document.querySelector('{modal} #audio-input .hint-icon'); h.scrollIntoView(); h.focus();")
        hint = ".hint-tooltip"
        self.assertIsNotNone(s.execute(TOOLTIP, hint))
        # Each key, then whether the hint shows and whether the settings are still open.
        for key, shown in ((ESCAPE, False), (ENTER, True), (ESCAPE, False), (" ", True)):
            self.press(key)
            s.next_frames()
            state = (s.execute(TOOLTIP, hint) is not None, bool(s.find_all(modal)))
            self.assertEqual(state, (shown, True), f"after {key!r}")
        # Tab from Push to Talk onto Open Mic: its Linux icon's title shows for the keyboard.
        s.execute(f"document.querySelector('{modal} .segmented-item[data-mode=\"push_to_talk\"]').focus()")
        self.press(TAB)
        s.next_frames()
        where = s.execute(
            "const a = document.activeElement;"
            "return [a && a.getAttribute('data-mode'), !!a && a.matches(':focus-visible')];"
        )
        self.assertEqual(
            (s.execute(TOOLTIP, ".focus-tooltip"), where),
            ("Records continuously and transcribes after each pause", ["open_mic", True]),
        )


if __name__ == "__main__":
    unittest.main(verbosity=2)
