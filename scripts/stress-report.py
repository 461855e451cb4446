"""stress-report.py <dir> <run>=<exit code>...: the failures of scripts/stress's runs.

Reads <dir>/<run>.xml (JUnit, from Vitest or CTest) where there is one, else the run's exit
code and the end of <dir>/<run>.log, and prints every failed test with its run and message,
then each failed test once with the runs it failed in. Exits 1 if anything failed.
"""

import os
import re
import sys
import xml.etree.ElementTree as ET

# The lines of a CTest test's output that say why it failed (GoogleTest, Python, shell).
REASON = re.compile(r"Failure|FAILED|Error|error:|Traceback|Timeout|timed out|Expected|Which is|assert", re.I)


def message_of(case):
    for tag in ("failure", "error"):
        node = case.find(tag)
        if node is None:
            continue
        text = (node.get("message") or "").strip()
        body = (node.text or "").strip()
        out = (case.findtext("system-out") or "").strip()
        # CTest's message is only "Failed"; the reason is in the test's output.
        if out and text.lower() in ("", "failed"):
            lines = out.splitlines()
            hits = [i for i, line in enumerate(lines) if REASON.search(line)]
            picked = lines[hits[0]:hits[0] + 8] if hits else lines[-8:]
            return "\n".join(picked)
        return text or "\n".join(body.splitlines()[:8])
    return None


def failures_of(path):
    root = ET.parse(path).getroot()
    for case in root.iter("testcase"):
        status = case.get("status")
        if case.find("failure") is None and case.find("error") is None and status not in ("fail", "failed"):
            continue
        name = case.get("name", "?")
        cls = case.get("classname", "")
        title = f"{cls} › {name}" if cls and cls != name else name
        yield title, message_of(case) or f"failed ({status})"


def main():
    out, runs = sys.argv[1], sys.argv[2:]
    failed = {}
    broken_runs = []
    for item in runs:
        name, code = item.rsplit("=", 1)
        xml = os.path.join(out, name + ".xml")
        found = []
        if os.path.exists(xml):
            try:
                found = list(failures_of(xml))
            except ET.ParseError as err:
                found = [(f"{name} (report)", f"unreadable JUnit report: {err}")]
        if code != "0" and not found:
            log = os.path.join(out, name + ".log")
            tail = open(log, errors="replace").read().splitlines()[-12:] if os.path.exists(log) else []
            found = [(f"{name} (whole run)", f"exit {code}\n" + "\n".join(tail))]
            broken_runs.append(name)
        for title, message in found:
            print(f"FAIL [{name}] {title}")
            for line in message.splitlines():
                print(f"    {line}")
            failed.setdefault(title, []).append(name)
    print()
    if not failed:
        print(f"stress: no failing test in {len(runs)} runs")
        return 0
    print(f"stress: {len(failed)} failing test(s) across {len(runs)} runs:")
    for title, where in sorted(failed.items()):
        print(f"  {title}  [{', '.join(where)}]")
    return 1


if __name__ == "__main__":
    sys.exit(main())
