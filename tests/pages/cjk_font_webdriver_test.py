"""Chinese text has a font in the real `murmurline` window (WebKitGTK). The window runs on a
private fontconfig that holds a Latin font and the fonts of the packages the run-time set-up
lists (scripts/deps/runtime.apt), nothing else: the pages' font stack must name one of them
that covers Traditional Chinese, and the wizard's 繁體中文 title must be drawn with it. The same
window with the Latin font alone draws no Chinese at all, which shows that the check sees the
fault."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from murmur_webdriver import Session, png_rows, temp_home

BINARY = os.environ["MURMURLINE_BINARY"]
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
RUNTIME_LIST = os.path.join(ROOT, "scripts", "deps", "runtime.apt")
LATIN = ["/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"]
FONT_FILE = re.compile(r"\.(ttf|otf|ttc)$")

# The welcome step's statistics label, all Chinese in zh-TW, and its title, which ends in the
# Latin "Murmurline" (drawn by the Latin font either way: the screenshot shows the page).
LABEL = ".onboarding-telemetry label span"
TITLE = "#onboarding-title"

# Both boxes in CSS pixels, the label's text and font size, and the viewport's width.
BOXES = """
const box = (sel) => {
  const b = document.querySelector(sel).getBoundingClientRect();
  return [b.left, b.top, b.right, b.bottom];
};
const label = document.querySelector(arguments[0]);
return {
  label: box(arguments[0]),
  title: box(arguments[1]),
  text: label.textContent,
  size: parseFloat(getComputedStyle(label).fontSize),
  stack: getComputedStyle(label).fontFamily,
  width: window.innerWidth,
};
"""


def runtime_font_files() -> list:
    """The font files of the font packages in the run-time list (all of them installed)."""
    with open(RUNTIME_LIST, encoding="utf-8") as f:
        packages = [p for p in (line.split("#")[0].strip() for line in f) if p.startswith("fonts-")]
    files = []
    for package in packages:
        listed = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True)
        if listed.returncode != 0:
            raise AssertionError(f"{package} is in {RUNTIME_LIST} but not installed (run scripts/setup)")
        files += [p for p in listed.stdout.split() if FONT_FILE.search(p) and os.path.isfile(p)]
    return files


def families_covering_zh_tw(files: list) -> set:
    found = set()
    for path in files:
        faces = subprocess.run(["fc-scan", "--format", "%{family[0]}\t%{lang}\n", path], capture_output=True, text=True, check=True)
        for line in faces.stdout.splitlines():
            family, _, langs = line.partition("\t")
            if "zh-tw" in langs.split("|"):
                found.add(family)
    return found


def private_fontconfig(where: str, files: list) -> str:
    """A fontconfig of its own, with these font files only (no system folders, no rules)."""
    fonts = os.path.join(where, "fonts")
    os.makedirs(fonts)
    for path in files:
        os.symlink(path, os.path.join(fonts, os.path.basename(path)))
    conf = os.path.join(where, "fonts.conf")
    with open(conf, "w") as f:
        f.write(
            '<?xml version="1.0"?>\n<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">\n'
            f"<fontconfig><dir>{fonts}</dir><cachedir>{os.path.join(where, 'cache')}</cachedir></fontconfig>\n"
        )
    return conf


def ink(rows: list, box: list, scale: float) -> int:
    """Pixels inside `box` (CSS pixels) that differ clearly from the box's first pixel."""
    left, top, right, bottom = (round(v * scale) for v in box)
    ground = rows[top][left]
    return sum(
        1
        for y in range(top, min(bottom, len(rows)))
        for x in range(left, min(right, len(rows[y])))
        if sum(abs(a - b) for a, b in zip(rows[y][x], ground)) > 120
    )


class ChineseTextHasAFont(unittest.TestCase):
    def shown(self, font_files: list) -> dict:
        """The zh-TW welcome step with only these fonts on the machine: the boxes of BOXES and
        the ink in them."""
        where = tempfile.mkdtemp(prefix="murmur-fonts-")
        try:
            env_fonts = {"FONTCONFIG_FILE": private_fontconfig(where, font_files)}
            with temp_home() as (_home, env):
                with Session(BINARY, env=dict(env, **env_fonts)) as s:
                    s.wait_for('[data-testid="onboarding"].visible .language-button').click()
                    s.wait_for(".language-menu")
                    s.find_all(".language-row")[1].click()
                    s.wait_until("return document.querySelector(arguments[0])?.textContent === '歡迎使用 Murmurline';", TITLE)
                    s.wait_until(
                        "return document.getAnimations().every((a) => a.playState !== 'running' || "
                        "a.effect?.getComputedTiming().iterations === Infinity);"
                    )
                    shown = s.execute(BOXES, LABEL, TITLE)
                    width, _height, rows = png_rows(s.screenshot())
                    scale = width / shown["width"]
                    shown["label_ink"] = ink(rows, shown["label"], scale)
                    shown["title_ink"] = ink(rows, shown["title"], scale)
                    return shown
        finally:
            shutil.rmtree(where, ignore_errors=True)

    def test_the_runtime_font_draws_the_chinese_interface(self):
        files = runtime_font_files()
        covering = families_covering_zh_tw(files)
        self.assertTrue(covering, f"no font of {RUNTIME_LIST} covers Traditional Chinese")

        shown = self.shown(LATIN + files)
        named = [f.strip().strip("\"'") for f in shown["stack"].split(",")]
        self.assertTrue(covering & set(named), f"the pages' font stack {shown['stack']} names none of {sorted(covering)}")
        self.assertGreater(shown["title_ink"], 0, "the title is not drawn: the screenshot shows nothing")
        self.assertEqual(shown["text"], "傳送匿名應用程式統計資料")
        # Drawn, one full-width advance per character, as a font with these glyphs sets them.
        chars = len(shown["text"])
        left, _top, right, _bottom = shown["label"]
        self.assertAlmostEqual((right - left) / (chars * shown["size"]), 1.0, delta=0.15)
        self.assertGreater(shown["label_ink"], 5 * chars, f"the label has too little ink: {shown}")

        # The fault the check is for: with the Latin font alone the same label stays blank.
        alone = self.shown(LATIN)
        self.assertGreater(alone["title_ink"], 0)
        self.assertLess(alone["label_ink"], shown["label_ink"] // 10, f"no Chinese font, yet ink: {alone}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
