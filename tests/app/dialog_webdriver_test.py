"""The save and folder dialogs of the real `murmurline` program: the page's command opens the
shell's GTK dialog on the program's display, and a user answers it with the keyboard
(xdotool on the session's own display)."""

import json
import os
import subprocess
import tempfile
import unittest

from murmur_webdriver import Session, temp_home

BINARY = os.environ["MURMURLINE_BINARY"]

# Starts a command without waiting for it; its reply text lands in window.__dialogReply.
START = """
window.__dialogReply = undefined;
window.webkit.messageHandlers.murmur.postMessage(JSON.stringify({id: 91, cmd: arguments[0], args: arguments[1]}))
  .then((t) => { window.__dialogReply = t; }, (e) => { window.__dialogReply = "rejected: " + e; });
"""


class DialogsOfTheRealProgram(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = temp_home()
        _, env = cls.home.__enter__()
        cls.session = Session(BINARY, env=env)
        cls.display = cls.session._env["DISPLAY"]

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        cls.home.__exit__(None, None, None)

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": self.display},
                              check=True, capture_output=True, text=True, timeout=20).stdout

    def focus_dialog(self, title):
        window = self.xdotool("search", "--sync", "--onlyvisible", "--name", f"^{title}$").split()[0]
        self.xdotool("windowfocus", "--sync", window)

    def reply(self):
        text = self.session.wait_until("return window.__dialogReply;", timeout=20)
        self.assertFalse(text.startswith("rejected"), text)
        return json.loads(text)

    def test_a_typed_path_saves_the_transcript_there(self):
        with tempfile.TemporaryDirectory() as folder:
            target = os.path.join(folder, "typed.txt")
            self.session.execute(START, "save_transcript_dialog",
                                 {"content": "hello from the page", "filename": "dictation"})
            self.focus_dialog("Save File")
            self.xdotool("key", "ctrl+a")
            self.xdotool("type", "--delay", "2", target)
            self.xdotool("key", "Return")
            self.assertEqual(self.reply()["value"], target)
            with open(target, encoding="utf-8") as f:
                self.assertEqual(f.read(), "hello from the page")

    def test_escape_cancels_the_folder_dialog(self):
        self.session.execute(START, "pick_directory", {})
        self.focus_dialog("Select Folder")
        self.xdotool("key", "Escape")
        self.assertIsNone(self.reply()["value"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
