#!/usr/bin/python3
"""Adds up the JUnit XML files of every test tier and the stage log, prints
one line per tier and a closing 'N passed, N failed, N skipped' line, and
exits non-zero when anything failed or a stage did not run."""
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


def main(results_dir):
    results = Path(results_dir)
    total = [0, 0, 0]
    for xml_path in sorted(results.glob("*.xml")):
        try:
            p, f, s = count(xml_path)
        except ET.ParseError as error:
            print(f"{xml_path.name}: unreadable results ({error})")
            p, f, s = 0, 1, 0
        print(f"{xml_path.stem}: {p} passed, {f} failed, {s} skipped")
        total = [total[0] + p, total[1] + f, total[2] + s]
    stages = results / "stages.txt"
    stage_failures = []
    if stages.exists():
        for line in stages.read_text().splitlines():
            name, _, status = line.partition(" ")
            if status.strip() == "ok":
                total[0] += 1
            else:
                total[1] += 1
                stage_failures.append(f"{name} ({status.strip()})")
    for failure in stage_failures:
        print(f"stage failed: {failure}")
    print(f"{total[0]} passed, {total[1]} failed, {total[2]} skipped")
    return 1 if total[1] or total[0] == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "build/test-results"))
