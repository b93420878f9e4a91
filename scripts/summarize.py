#!/usr/bin/python3
"""Adds up the JUnit XML files of every test tier, prints one line per tier
and a closing 'N passed, N failed, N skipped' line that counts test cases
only, and exits non-zero when a test case failed, none ran, or a stage of the
test command failed (stages.txt: '<name> ok' or '<name> failed(<code>)').
A failed stage is named on the closing line; it is not a test case."""
import sys
import xml.etree.ElementTree as ET
from pathlib import Path


def count(xml_path):
    passed = failed = skipped = 0
    root = ET.parse(xml_path).getroot()
    for case in root.iter("testcase"):
        if case.find("failure") is not None or case.find("error") is not None:
            failed += 1
        elif case.find("skipped") is not None or case.get("result") == "skipped" or case.get("status") == "notrun":
            skipped += 1
        else:
            passed += 1
    return passed, failed, skipped


def failed_stages(results):
    stages = results / "stages.txt"
    if not stages.exists():
        return []
    failures = []
    for line in stages.read_text().splitlines():
        name, _, status = line.partition(" ")
        if status.strip() != "ok":
            failures.append(f"{name} ({status.strip()})")
    return failures


def main(results_dir):
    results = Path(results_dir)
    total = [0, 0, 0]
    unreadable = []
    for xml_path in sorted(results.glob("*.xml")):
        try:
            p, f, s = count(xml_path)
        except ET.ParseError as error:
            print(f"{xml_path.name}: unreadable results ({error})")
            unreadable.append(xml_path.name)
            continue
        print(f"{xml_path.stem}: {p} passed, {f} failed, {s} skipped")
        total = [total[0] + p, total[1] + f, total[2] + s]
    stages = failed_stages(results)
    closing = f"{total[0]} passed, {total[1]} failed, {total[2]} skipped"
    if unreadable:
        closing += "; unreadable results: " + ", ".join(unreadable)
    if stages:
        closing += "; stages failed: " + ", ".join(stages)
    print(closing)
    return 1 if total[1] or total[0] == 0 or unreadable or stages else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "build/test-results"))
