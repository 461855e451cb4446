"""A catalogue download that fails, in the real `murmurline` window: the model hub is first an
address nothing listens on, then the hub stand-in (tests/model_download/fake_hub.py) answering
404, then the stand-in with the files. After each failure the dialog shows it, and once the
dialog is closed no download state is left: no mini indicator, and the record button opens the
dialog on the model list, not on a download view. The last try downloads the model. A paused
download's reply, a failure of kind "cancelled", leaves the dialog paused, with no error."""

import json
import os
import subprocess
import tempfile
import unittest
import urllib.request

from murmur_webdriver import WAIT_LIMIT, Session, free_port, poll, temp_home

BINARY = os.environ["MURMURLINE_BINARY"]
SOURCE = os.environ["MURMUR_SOURCE_DIR"]
ARTIFACTS = os.path.join(os.environ.get("MURMUR_BINARY_DIR", "."), "artifacts")
MODEL = "parakeet-eou-120m"
FILES = ["realtime_eou_120m-v1-onnx/encoder.onnx", "realtime_eou_120m-v1-onnx/decoder_joint.onnx",
         "realtime_eou_120m-v1-onnx/tokenizer.json"]
DIALOG = '[data-testid="model-download-modal"]'


class FakeHub:
    def __init__(self, port):
        self.root = tempfile.mkdtemp(prefix="murmur-fake-hub-")
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(SOURCE, "tests/model_download/fake_hub.py"),
                                      self.root, str(port)], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("PORT "), line
        self.base = f"http://127.0.0.1:{port}"

    def control(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        with urllib.request.urlopen(self.base + path, data=data, timeout=WAIT_LIMIT) as r:
            return r.read()

    def close(self):
        self.proc.kill()
        self.proc.wait()
        subprocess.run(["rm", "-rf", self.root], check=False)


class FailedDownloadsInTheRealWindow(unittest.TestCase):
    def setUp(self):
        self.port = free_port()  # nothing listens here until the stand-in starts
        self.home = temp_home()
        self.home_dir, env = self.home.__enter__()
        env["MURMURLINE_TEST_HUB_BASE"] = f"http://127.0.0.1:{self.port}"
        self.session = Session(BINARY, env=env)
        self.hub = None

    def tearDown(self):
        self.session.close()
        if self.hub:
            self.hub.close()
        self.home.__exit__(None, None, None)

    def view(self):
        return self.session.execute(f"const d = document.querySelector('{DIALOG}'); return d && d.dataset.view;")

    def wait_view(self, view):
        self.session.wait_until(f"const d = document.querySelector('{DIALOG}'); return d && d.dataset.view === arguments[0];",
                                view)

    def text_of(self, css):
        return self.session.execute(
            "const e = document.querySelector(arguments[0]); return e ? e.textContent.replace(/\\s+/g, ' ').trim() : null;", css)

    def start_download(self):
        s = self.session
        s.find('[data-testid="model-selector"] .ms-model').click()
        self.wait_view("selection")
        s.find(f'[data-model="{MODEL}"]').click()
        self.wait_view("ready")
        s.find('[data-testid="md-download"]').click()

    def fail_and_check_nothing_is_left(self, error_part):
        s = self.session
        self.start_download()
        self.wait_view("error")
        self.assertEqual(self.text_of(f"{DIALOG} .md-title"), "Download Failed")
        self.assertIn(error_part, self.text_of('[data-testid="md-error"]'))
        s.find(".md-close").click()
        s.wait_until(f"return document.querySelector('{DIALOG}') === null;")
        s.next_frames()
        self.assertEqual(s.find_all('[data-testid="mini-download"]'), [])
        # Without a model the record button leads to the dialog: on the list, not a download.
        s.find('[data-testid="record-button"]').click()
        s.wait_for(DIALOG)
        self.assertEqual(self.view(), "selection")
        self.assertNotIn("Connecting", self.text_of(DIALOG))
        s.find(".md-close").click()
        s.wait_until(f"return document.querySelector('{DIALOG}') === null;")

    def test_failures_leave_no_download_behind_and_a_later_try_works(self):
        s = self.session
        s.skip_onboarding()
        s.wait_for('[data-testid="model-selector"] .ms-model')

        self.fail_and_check_nothing_is_left("Model download failed")

        self.hub = FakeHub(self.port)
        self.hub.control("/_control/rules", {"*": {"status": 404}})
        self.fail_and_check_nothing_is_left("404 Not Found")
        repo = self.publish()
        self.hub.control("/_control/reset", {})
        self.start_download()
        self.wait_view("success")
        s.screenshot(os.path.join(ARTIFACTS, "murmurline-download-after-failures.png"))
        snapshot = os.path.join(self.home_dir, ".cache/huggingface/hub", "models--" + repo.replace("/", "--"),
                                "snapshots/main")
        for rel in FILES:
            self.assertTrue(os.path.isfile(os.path.join(snapshot, rel)), rel)

        # Each failure left a line in the program's log.
        logs = []
        for dirpath, _, names in os.walk(self.home_dir):
            logs += [os.path.join(dirpath, n) for n in names if n == "Murmurline.log"]
        text = s.log_text()
        for log in logs:
            with open(log, encoding="utf-8", errors="replace") as f:
                text += f.read()
        self.assertGreaterEqual(text.count("Model download failed:"), 2, logs)

    def publish(self):
        """The model's files on the stand-in, under the repository the first request named."""
        repo = json.loads(self.hub.control("/_control/log"))[0]["repo"]
        for i, rel in enumerate(FILES):
            path = os.path.join(self.hub.root, repo, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(bytes((i * 7 + n) % 251 for n in range(40000 + i)))
        return repo

    def test_a_paused_download_stays_paused_when_its_reply_comes(self):
        s = self.session
        s.skip_onboarding()
        s.wait_for('[data-testid="model-selector"] .ms-model')
        self.hub = FakeHub(self.port)
        self.hub.control("/_control/rules", {"*": {"status": 404}})
        self.fail_and_check_nothing_is_left("404 Not Found")  # learns the repository's name
        repo = self.publish()
        self.hub.control("/_control/rules", {FILES[0]: {"stall_after": 1000}})
        self.start_download()
        # The download holds the lock and streams: the first bytes are on disk.
        partial = os.path.join(self.home_dir, ".cache/huggingface/hub", "models--" + repo.replace("/", "--"),
                               "snapshots/main", FILES[0] + ".partial")
        poll(lambda: os.path.isfile(partial) and os.path.getsize(partial) >= 1000, "the partial file")
        s.find('[data-testid="md-cancel"]').click()
        self.wait_view("ready")
        # The command's own reply comes once the download has let go: a failure of kind
        # "cancelled", its text as the command gives it, and the dialog stays paused.
        reply = s.wait_until(
            "const c = window.__murmurAutomation.calls.filter((c) => c.cmd === 'download_whisper_model');"
            "return c.length && c[c.length - 1].answered ? c[c.length - 1] : null;")
        self.assertEqual(reply.get("error"),
                         {"message": "Model download failed: Download cancelled", "kind": "cancelled"})
        s.next_frames()
        self.assertEqual(self.view(), "ready")
        self.assertEqual(s.find_all('[data-testid="md-error"]'), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
