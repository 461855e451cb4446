#!/usr/bin/python3
"""Where the boot's time goes, phase by phase, in the real `murmurline` window (fresh HOME
each run), and an A/B comparison when given several binaries (runs alternate, so a change
in the machine's load hits every binary alike).

    PYTHONPATH=scripts/webdriver /usr/bin/python3 bench/pages/boot-profile.py runs binary [binary...]

A binary may carry environment settings after "|": "build/src/murmurline|NAME=value".

Phases, in ms from window `main` created (the automation trace's `windowCreatedAt`):
  nav     the page's navigation starts (web process launched and ready)
  script  the first script starts to run (mark "murmur:script-start")
  render  the first render is done (mark "murmur:rendered")
  reply   the first reply of the first batch reaches the page
  show    the page calls show_main_window
"""

import os
import statistics
import sys

from murmur_webdriver import Session, temp_home

WAIT = (
    "const t = window.__murmurAutomation;"
    "return t && t.calls.some(c => c.cmd === 'show_main_window');"
)
READ = """
const t = window.__murmurAutomation;
const nav = performance.getEntriesByType('navigation')[0];
const mark = (n) => { const m = performance.getEntriesByName(n)[0]; return m ? m.startTime : null; };
return {trace: t, origin: performance.timeOrigin, navStart: nav ? nav.startTime : 0,
        script: mark('murmur:script-start'), render: mark('murmur:rendered')};
"""
PHASES = ("nav", "script", "render", "reply", "show")


def one(spec: str) -> dict:
    binary, *settings = spec.split("|")
    with temp_home() as (_, env):
        for kv in settings:
            k, v = kv.split("=", 1)
            env[k] = v
        with Session(binary, env=env) as s:
            s.wait_until(WAIT, timeout=30)
            r = s.execute(READ)
    created = r["trace"]["windowCreatedAt"]
    calls = r["trace"]["calls"]
    at = lambda v: None if v is None else r["origin"] + v - created  # noqa: E731
    show = next(c for c in calls if c["cmd"] == "show_main_window")
    answered = [c["answered"] for c in calls if c.get("answered")]
    return {
        "nav": at(r["navStart"]),
        "script": at(r["script"]),
        "render": at(r["render"]),
        "reply": min(answered) - created if answered else None,
        "show": show["sent"] - created,
    }


def summary(rows: list, key: str) -> str:
    v = [r[key] for r in rows if r[key] is not None]
    if not v:
        return f"{key} -"
    return f"{key} {statistics.median(v):.0f} ({min(v):.0f}-{max(v):.0f})"


def main() -> int:
    runs = int(sys.argv[1])
    specs = sys.argv[2:]
    for spec in specs:
        one(spec)  # warm the file cache
    rows = {spec: [] for spec in specs}
    loads = []
    for _ in range(runs):
        for spec in specs:
            loads.append(os.getloadavg()[0])
            rows[spec].append(one(spec))
    for spec in specs:
        print(f"{spec}: " + ", ".join(summary(rows[spec], k) for k in PHASES) + f"  [{runs} runs, median (min-max)]")
    print(f"load average (1 min) during the runs: median {statistics.median(loads):.1f} "
          f"(min {min(loads):.1f}, max {max(loads):.1f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
