"""The pages' start-up in the real `murmurline` window, against the real native commands:
a fresh HOME, WebKitWebDriver attached to window `main`, the page's bridge calls read back
from the automation trace (window.__murmurAutomation)."""

import json
import os
import re
import unittest

from murmur_webdriver import WindowTestCase, png_size_and_pixel

ARTIFACTS = os.path.join(os.environ.get("MURMUR_BINARY_DIR", "."), "artifacts")

FIRST_BATCH = ["reset_recording_state", "get_settings", "get_available_models", "get_language_setting"]
AFTER_SHOW = ["get_execution_provider", "maybe_auto_detect_model"]


# A command called straight through the bridge; the reply text exactly as it arrived.
RAW_CALL = """
const done = arguments[arguments.length - 1];
window.webkit.messageHandlers.murmur.postMessage(JSON.stringify({id: 1, cmd: arguments[0], args: {}}))
  .then(done, (e) => done("rejected: " + e));
"""


# A command with arguments through the bridge; the reply's value, or the rejection's text.
CALL = """
const done = arguments[arguments.length - 1];
window.webkit.messageHandlers.murmur.postMessage(
    JSON.stringify({id: 2, cmd: arguments[0], args: arguments[1]}))
  .then((text) => done(JSON.parse(text)), (e) => done({rejected: String(e)}));
"""


class BootInTheRealWindow(WindowTestCase):

    def test_boot_reaches_show_main_window_and_the_page_renders(self):
        s = self.session
        self.assertTrue(s.url().startswith("app://localhost/"), s.url())
        s.wait_until(
            "const t = window.__murmurAutomation;"
            "return t && t.calls.some(c => c.cmd === 'maybe_auto_detect_model' && c.answered);"
        )
        trace = s.automation_trace()
        calls = trace["calls"]
        os.makedirs(ARTIFACTS, exist_ok=True)
        with open(os.path.join(ARTIFACTS, "murmurline-boot-trace.json"), "w") as f:
            json.dump(trace, f, indent=1)
        names = [c["cmd"] for c in calls]
        print("boot commands:", " ".join(names))

        self.assertEqual(names.count("show_main_window"), 1, names)
        show = names.index("show_main_window")
        self.assertTrue(calls[show]["ok"], calls[show])
        print(f"main created -> show_main_window: {calls[show]['sent'] - trace['windowCreatedAt']:.0f} ms")
        for name in FIRST_BATCH:
            self.assertIn(name, names[:show], f"{name} before show_main_window")
        for name in AFTER_SHOW:
            self.assertIn(name, names[show + 1 :], f"{name} after show_main_window")
        # In a fresh home every start-up command succeeds, apart from the requests to
        # remote services (the maker's service, the update endpoint), which this machine
        # cannot reach.
        remote = ("plugin:http|fetch_send", "plugin:updater|check")
        for c in calls:
            if "answered" in c and c.get("cmd") not in remote:
                self.assertTrue(c["ok"], c)

        # The native side did show the window, and the page drew itself in it.
        rect = s.window_rect()
        self.assertGreaterEqual((rect["width"], rect["height"]), (475, 400))
        s.wait_for(".branding.shown")
        # The entrance fades the parts in; text and visibility count once it has ended.
        s.wait_until(
            "const v = document.querySelector('.version-indicator.shown');"
            "return v !== null && getComputedStyle(v).opacity === '1'"
            " && getComputedStyle(document.querySelector('.branding')).opacity === '1';"
        )
        self.assertEqual(s.find(".branding-title").text(), "Murmurline")
        self.assertTrue(s.find(".record-button").displayed())
        png = s.screenshot(os.path.join(ARTIFACTS, "murmurline-booted.png"))
        width, height, corner = png_size_and_pixel(png, 2, 2)
        self.assertEqual(width, rect["width"])
        self.assertLessEqual(height, rect["height"])
        self.assertLess(max(corner), 40, "dark backdrop, not an empty white view")
        self.assertTrue(re.search(r"automation enabled", s.log_text()))

    def test_settings_reply_keeps_the_order_of_the_record(self):
        # The record's members come in the order the native side wrote them, not sorted.
        text = self.session.execute_async(RAW_CALL, "get_settings")
        keys = self.session.execute("return Object.keys(JSON.parse(arguments[0]).value)", text)
        self.assertGreater(len(keys), 40, text[:200])
        self.assertNotEqual(keys, sorted(keys))

    def call(self, cmd, args):
        reply = self.session.execute_async(CALL, cmd, args)
        self.assertNotIn("rejected", reply, reply)
        return reply["value"]

    def test_no_whisper_file_makes_a_synced_whisper_id_installed(self):
        # The app's own download of "medium" where its downloads go, and an unrelated GGUF
        # file in the models folder: neither lets a synced Whisper id replace the model.
        medium = os.path.join(self.home, ".cache/huggingface/hub",
                              "models--brightfold--whisper-medium-GGUF/snapshots/main")
        os.makedirs(medium)
        for name in ("config.json", "tokenizer.json"):
            with open(os.path.join(medium, name), "w") as f:
                f.write("{}")
        models = os.path.join(self.home, ".local/share/murmurline/models")
        os.makedirs(models, exist_ok=True)
        for path in (os.path.join(medium, "model-q4k.gguf"),
                     os.path.join(models, "whisper-unrelated.gguf")):
            with open(path, "wb") as f:
                f.truncate(60 << 20)  # sparse, over every size check
        before = self.call("get_settings", {})["model"]
        for model in ("medium", "large"):
            with self.subTest(model=model):
                reply = self.call("cloud_settings_apply",
                                  {"schemaVersion": 1, "settings": {"model": model}})
                self.assertEqual(reply["pending_model"], model, reply)
                self.assertIsNone(self.call("cloud_settings_apply_pending",
                                            {"kind": "transcription"}))
                settings = self.call("get_settings", {})
                self.assertEqual(settings["model"], before)
                self.assertEqual(settings["pending_cloud_model"], model)
        self.assertIsNone(self.call("cloud_settings_dismiss_pending", {"kind": "transcription"}))


if __name__ == "__main__":
    unittest.main(verbosity=2)
