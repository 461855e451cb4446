#!/usr/bin/env python3
"""scripts/check-layers against a small tree: a library, a low and a high module and the program.

The tree passes as written; each case makes one change that goes round the layers and expects
the fault it must report. Usage: check_layers_test.py <path of check-layers>."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

CHECKER = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..",
                                                             "scripts", "check-layers")

DOC = """\
# Fixture

## Layers

| level | folder | owns | face |
|---|---|---|---|
| 0 | `libs/murmur-base` | text | all |
| 1 | `src/low` | the low module | `low.hpp` |
| 2 | `src/high` | the high module | all |
| 3 | `src` | the program | all |

## The tree

```
libs/                                  libraries
libs/murmur-base/include/              public headers
libs/murmur-base/include/murmur_base/  text
libs/murmur-base/src/                  private sources
tests/                                 tests
tests/fixtures/                        files, and its subfolders
```
"""

TREE = {
    "docs/ARCHITECTURE.md": DOC,
    "libs/murmur-base/CMakeLists.txt": """\
        add_library(murmur_base STATIC src/text.cpp)
        target_include_directories(murmur_base PUBLIC include)
        """,
    "libs/murmur-base/include/murmur_base/text.hpp": "#pragma once\n",
    "libs/murmur-base/src/detail.hpp": "#pragma once\n",
    "libs/murmur-base/src/text.cpp": '#include "murmur_base/text.hpp"\n#include "detail.hpp"\n',
    "src/CMakeLists.txt": """\
        function(murmur_register_module target)
        endfunction()
        add_subdirectory(low)
        add_subdirectory(high)
        add_library(murmurline_lib INTERFACE)
        target_link_libraries(murmurline_lib INTERFACE ${_modules})
        add_executable(murmurline main.cpp)
        target_link_libraries(murmurline PRIVATE murmurline_lib)
        """,
    "src/main.cpp": '#include "high/high.hpp"\n#include <vector>\n',
    "src/low/CMakeLists.txt": """\
        add_library(murmurline_low STATIC low.cpp)
        # A comment naming murmurline_high links nothing.
        target_link_libraries(murmurline_low PUBLIC murmur_base fmt::fmt)
        murmur_register_module(murmurline_low)
        """,
    "src/low/low.hpp": "#pragma once\n",
    "src/low/inner.hpp": "#pragma once\n",
    "src/low/low.cpp": '#include "low/low.hpp"\n#include "inner.hpp"\n#include <murmur_base/text.hpp>\n',
    "src/high/CMakeLists.txt": """\
        add_library(murmurline_high STATIC high.cpp)
        target_link_libraries(murmurline_high PUBLIC murmurline_low PRIVATE Threads::Threads)
        murmur_register_module(murmurline_high)
        """,
    "src/high/high.hpp": "#pragma once\n",
    "src/high/high.cpp": '#include "high/high.hpp"\n#include <low/low.hpp>\n#include <string>\n',
    "tests/fixtures/site/docs/a.txt": "a\n",
    "tests/fixtures/b.txt": "b\n",
}


def run_checker(changes):
    """Writes the tree with CHANGES (path -> text, appended when it starts with '+'), runs the
    checker on it and returns (exit code, output)."""
    with tempfile.TemporaryDirectory() as root:
        files = dict(TREE)
        for path, text in changes.items():
            files[path] = files.get(path, "") + text[1:] if text.startswith("+") else text
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(textwrap.dedent(text))
        subprocess.run(["git", "init", "-q", root], check=True)
        subprocess.run(["git", "-C", root, "add", "-A"], check=True)
        done = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr


class CheckLayersTest(unittest.TestCase):
    def test_the_tree_as_written_passes(self):
        code, out = run_checker({})
        self.assertEqual(code, 0, out)
        self.assertIn("follow the layers", out)

    def test_each_way_round_the_layers_is_caught(self):
        cases = [
            ("a quoted include upward",
             {"src/low/low.cpp": '+#include "high/high.hpp"\n'},
             "src/low/low.cpp:4: src/low includes high/high.hpp (src/high/high.hpp), of level 2"),
            ("an angle include upward",
             {"src/low/low.cpp": "+#include <high/high.hpp>\n"},
             "src/low/low.cpp:4: src/low includes high/high.hpp (src/high/high.hpp), of level 2"),
            ("a relative include upward reports its real target",
             {"src/low/low.cpp": '+#include "../high/high.hpp"\n'},
             "src/low includes ../high/high.hpp (src/high/high.hpp), of level 2"),
            ("an angle include past the face",
             {"src/high/high.cpp": "+#include <low/inner.hpp>\n"},
             "(src/low/inner.hpp), which is not in src/low's face (low.hpp)"),
            ("a relative include of a library's private source",
             {"src/low/low.cpp": '+#include "../../libs/murmur-base/src/detail.hpp"\n'},
             "a private source of libs/murmur-base"),
            ("an upward link",
             {"src/low/CMakeLists.txt": "+target_link_libraries(murmurline_low PUBLIC murmurline_high)\n"},
             "folders link each other: src/high -> src/low (src/high/CMakeLists.txt:2); "
             "src/low -> src/high (src/low/CMakeLists.txt:5)"),
            ("a table level the links do not give",
             {"docs/ARCHITECTURE.md": DOC.replace("| 2 | `src/high`", "| 4 | `src/high`")},
             "src/high is of level 4 in the layer table; its links make it 2: "
             "it links src/low (src/high/CMakeLists.txt:2)"),
            ("a fixture folder outside the subtree a line names",
             {"tests/other/c.txt": "c\n"},
             "tests/other/: not named in docs/ARCHITECTURE.md"),
        ]
        for name, changes, fault in cases:
            with self.subTest(name):
                code, out = run_checker(changes)
                self.assertEqual(code, 1, out)
                self.assertIn(fault, out)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
