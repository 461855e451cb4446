"""The save and folder dialogs of the real `murmurline` program: the page's command opens the
shell's GTK dialog on the program's display, and a user answers it with the keyboard
(xdotool and xclip on the session's own display)."""

import json
import os
import subprocess
import tempfile
import unittest

from murmur_webdriver import WAIT_LIMIT, WindowTestCase, poll


# Starts a command without waiting for it; its reply text lands in window.__dialogReply.
START = """
window.__dialogReply = undefined;
window.webkit.messageHandlers.murmur.postMessage(JSON.stringify({id: 91, cmd: arguments[0], args: arguments[1]}))
  .then((t) => { window.__dialogReply = t; }, (e) => { window.__dialogReply = "rejected: " + e; });
"""


class DialogsOfTheRealProgram(WindowTestCase):
    @classmethod
    def started(cls):
        cls.display = cls.session._env["DISPLAY"]

    def xdotool(self, *args):
        """Whether xdotool did what it was asked: it fails when its window has just gone."""
        return subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": self.display},
                              capture_output=True, text=True, timeout=WAIT_LIMIT).returncode == 0

    def find_windows(self, title, wait=True):
        """The visible windows named `title`, waiting for one unless `wait` is false. A search
        can fail while windows come and go (xdotool stops at the first X error), so a failed
        search counts as none found yet."""
        def search():
            return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                                  env={**os.environ, "DISPLAY": self.display}, capture_output=True,
                                  text=True, timeout=WAIT_LIMIT).stdout.split()

        return poll(search, f"a visible window named {title!r}", interval=0.1) if wait else search()

    def answer(self, title, *keys):
        """Focuses the dialog and presses `keys` until the command replies: keys sent while
        the new dialog is still taking the focus can be lost. The keys go again only while the
        dialog is still open and has not answered; the answer is awaited however long it
        takes. A search that finds no dialog is never taken as the dialog having closed: it
        also comes back empty while the dialog's windows come and go, and the dialog may still
        wait for its keys, so each round looks again."""
        # A command that replies without a dialog (refused, failed) ends the wait too.
        poll(lambda: self.find_windows(title, wait=False) or self.session.execute("return window.__dialogReply !== undefined;"),
             f"a visible window named {title!r} or the command's reply", interval=0.1)

        def round_trip():
            windows = self.find_windows(title, wait=False)
            # A dialog that closes between the search and the focus takes no keys.
            if windows and self.xdotool("windowfocus", "--sync", windows[0]):
                self.xdotool("key", "--delay", "50", *keys)
            try:
                # How long the keys get before the dialog is looked for again: not a limit
                # on the answer, which the rounds await however long it takes.
                return self.session.wait_until("return window.__dialogReply;", timeout=2)
            except TimeoutError:
                return None

        text = poll(round_trip, f"the reply of the dialog {title!r}", interval=0)
        self.assertFalse(text.startswith("rejected"), text)
        return json.loads(text)

    def test_a_path_given_in_the_name_field_saves_the_transcript_there(self):
        with tempfile.TemporaryDirectory() as folder:
            target = os.path.join(folder, "chosen.txt")
            self.session.execute(START, "save_transcript_dialog",
                                 {"content": "hello from the page", "filename": "dictation"})
            # Pasted whole: typed a key at a time, the name field's completion of folder
            # names races with the keys that follow.
            subprocess.run(["xclip", "-selection", "clipboard"], input=target, text=True, check=True, timeout=WAIT_LIMIT,
                           env={**os.environ, "DISPLAY": self.display})
            self.assertEqual(self.answer("Save File", "ctrl+a", "ctrl+v", "Return")["value"], target)
            with open(target, encoding="utf-8") as f:
                self.assertEqual(f.read(), "hello from the page")

    def test_escape_cancels_the_folder_dialog(self):
        self.session.execute(START, "pick_directory", {})
        self.assertIsNone(self.answer("Select Folder", "Escape")["value"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
