#!/usr/bin/env python3
"""scripts/check-page-layers on small trees: a clean one passes, each kind of fault fails it."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check-page-layers")

DOC = """# Map

### The pages' layers

| level | folder of frontend/src | owns |
|---|---|---|
| 0 | `shell/` | the shell module |
| 0 | `lib/` | helpers |
| 1 | `services/` | the door |
| 1 | `main/sub/` | a low part of main |
| 2 | `components/` | shared controls |
| 3 | `models/` | a feature |
| 3 | `account/` | another feature |
| 4 | `main/` | the main page |
| 5 | `App.tsx` | the router |

## Next
"""

# A tree that keeps every rule: imports only downward, one door, commands named in services/.
CLEAN = {
    "src/app/registry.cpp": 'CMD("get_settings", false, x),\nCMD("list_models", false, y),\n',
    "frontend/src/shell/index.ts": "export const invoke = (c: string) => c;\n",
    "frontend/src/lib/text.ts": "export const trim = (s: string) => s.trim();\n",
    "frontend/src/services/bridge.ts": 'import { invoke } from "../shell";\nexport { invoke };\n',
    "frontend/src/services/modelCommands.ts": (
        'import { invoke } from "./bridge";\n'
        'export const listModels = () => invoke("list_models");\n'
    ),
    "frontend/src/components/Button.tsx": 'import { trim } from "../lib/text";\nexport const B = trim;\n',
    "frontend/src/models/store.ts": (
        "import {\n  listModels,\n} from '../services/modelCommands';\n"
        "// a comment naming \"list_models\" is no command\n"
        "export const load = listModels;\n"
    ),
    "frontend/src/models/View.tsx": 'import { load } from "./store";\nexport const V = load;\n',
    "frontend/src/main/Page.tsx": (
        'import { V } from "../models/View";\n'
        'export const Lazy = () => import("../account/Menu");\n'
        "export const P = V;\n"
    ),
    "frontend/src/main/sub/x.ts": "export const x = 1;\n",
    "frontend/src/account/Menu.tsx": 'import { B } from "../components/Button";\nexport const M = B;\n',
    "frontend/src/App.tsx": 'import { P } from "./main/Page";\nexport const A = P;\n',
    "frontend/src/models/models.test.ts": 'import { P } from "../main/Page";\nconst c = "get_settings";\n',
}


def long_function(lines):
    body = "".join(f"  const v{i} = {i};\n" for i in range(lines - 2))
    return f"export function Big() {{\n{body}}}\n"


# Each case: the files it changes in the clean tree, and a text the fault's line must hold.
FAULTS = [
    ("an import upward", {"frontend/src/components/Up.ts": 'import { V } from "../models/View";\n'},
     "components/Up.ts:1: imports ../models/View, of level 3"),
    ("an import within a level", {"frontend/src/account/Side.ts": 'export * from "../models/store";\n'},
     "account/Side.ts:1: imports ../models/store, of level 3"),
    ("a dynamic import upward", {"frontend/src/lib/late.ts": 'export const l = () => import("../main/Page");\n'},
     "lib/late.ts:1: imports ../main/Page, of level 4"),
    ("a circle through a subfolder",
     {"frontend/src/models/store.ts": 'import { x } from "../main/sub/x";\nexport const load = x;\n'},
     "page folders import each other: main -> models (frontend/src/main/Page.tsx:1); models -> main"),
    ("a file in no row", {"frontend/src/extra/thing.ts": "export const x = 1;\n"}, "extra/thing.ts: in no row"),
    ("a row naming nothing", {"frontend/src/account/Menu.tsx": None}, "account is in the pages' layer table and not"),
    ("the shell module outside services",
     {"frontend/src/models/raw.ts": 'import { invoke } from "../shell";\nexport const r = invoke;\n'},
     "models/raw.ts:1: imports ../shell: only services may import it"),
    ("a view importing the command wrappers",
     {"frontend/src/models/View.tsx": 'import { invoke } from "../services/bridge";\nexport const V = invoke;\n'},
     "models/View.tsx:1: imports ../services/bridge: a view imports the command wrappers"),
    ("a command literal in a store",
     {"frontend/src/models/store.ts": "export const load = () => call(`get_settings`);\n"},
     'models/store.ts:1: names the command "get_settings"'),
    ("a shell plug-in's command in a component",
     {"frontend/src/components/Button.tsx": "export const B = () => call('plugin:clipboard-manager|write_text');\n"},
     'components/Button.tsx:1: names the command "plugin:clipboard-manager|write_text"'),
    ("a view function over 120 lines", {"frontend/src/models/Big.tsx": long_function(121)},
     "models/Big.tsx:1: Big is 121 lines long"),
]


def run(tree):
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "docs"))
        with open(os.path.join(root, "docs", "ARCHITECTURE.md"), "w") as f:
            f.write(DOC)
        for path, text in tree.items():
            if text is None:
                continue
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)
        return done.returncode, done.stdout


class CheckPageLayers(unittest.TestCase):
    def test_a_clean_tree_passes(self):
        code, out = run(CLEAN)
        self.assertEqual(code, 0, out)

    def test_each_fault_fails(self):
        for name, change, expected in FAULTS:
            with self.subTest(name):
                tree = {**CLEAN, **change}
                if change.get("frontend/src/account/Menu.tsx", "") is None:
                    tree["frontend/src/main/Page.tsx"] = 'import { V } from "../models/View";\nexport const P = V;\n'
                code, out = run(tree)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)

    def test_a_view_of_120_lines_and_a_longer_store_pass(self):
        tree = {**CLEAN, "frontend/src/models/Big.tsx": long_function(120),
                "frontend/src/models/bigStore.ts": long_function(200)}
        code, out = run(tree)
        self.assertEqual(code, 0, out)

    def test_the_repository_passes(self):
        done = subprocess.run([sys.executable, CHECKER], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout)


if __name__ == "__main__":
    unittest.main()
