#!/usr/bin/python3
"""Time from window `main` created to the page's show_main_window call, in the real
`murmurline` window (fresh HOME each run), read from the automation trace.

    PYTHONPATH=scripts/webdriver /usr/bin/python3 bench/pages/boot-to-show.py build/src/murmurline [runs]

Needs a display-capable machine (each run brings its own Xvfb and session bus)."""

import statistics
import sys

from murmur_webdriver import Session, temp_home

WAIT = (
    "const t = window.__murmurAutomation;"
    "return t && t.calls.some(c => c.cmd === 'show_main_window') && t;"
)


def one(binary: str) -> tuple:
    with temp_home() as (_, env), Session(binary, env=env) as s:
        trace = s.wait_until(WAIT, timeout=30)
        created = trace["windowCreatedAt"]
        calls = trace["calls"]
        show = next(c for c in calls if c["cmd"] == "show_main_window")
        return show["sent"] - created, calls[0]["sent"] - created


def main() -> int:
    binary = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    one(binary)  # warm the file cache
    shows, firsts = [], []
    for _ in range(runs):
        show, first = one(binary)
        shows.append(show)
        firsts.append(first)
    print(
        f"main created -> show_main_window: median {statistics.median(shows):.0f} ms "
        f"(min {min(shows):.0f}, max {max(shows):.0f}; {runs} runs); "
        f"main created -> first bridge call: median {statistics.median(firsts):.0f} ms"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
