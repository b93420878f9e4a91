#!/usr/bin/python3
"""Adds up the JUnit XML files of every test tier, prints one line per tier
and a closing line

    N passed, N failed, N skipped (N fixed by the platform, N depending on the run)

that counts test cases only, and exits non-zero when a test case failed,
none passed, or a stage of the test command failed (stages.txt: '<name> ok'
or '<name> failed(<reason>)'). A failed stage is named on the closing line;
it is not a test case.

A skipped case is fixed by the platform when the README's list of what Wine
cannot show names it (an item under the heading "What Wine cannot show"
that begins with a `name`; an item without one names no test); every other skip depends on the run, and each is
named. GoogleTest's DISABLED_ tests (written as not run, result
"suppressed") are halves that another test or stage runs by a filter: they
are not test cases and are not counted.

    summarize.py [results-dir] [--readme README.md]
"""
import argparse
import re
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PLATFORM_HEADING = "What Wine cannot show"


def platform_fixed_names(readme):
    """The test names the README's list of what Wine cannot show gives, in order."""
    names = []
    inside = False
    for line in readme.read_text().splitlines():
        if line.startswith("#"):
            inside = line.lstrip("#").strip() == PLATFORM_HEADING
            continue
        if inside and line.startswith("- "):
            found = re.match(r"- `([^`]+)`", line)
            if found:
                names.append(found.group(1))
    return names


def case_id(case):
    """'Suite.Test' for GoogleTest, 'module.test_name' for pytest, without
    the parameters ('/3', '[en]')."""
    name = re.sub(r"(\[.*\]|/\d+)$", "", case.get("name", ""))
    classname = case.get("classname", "")
    return f"{classname}.{name}" if classname else name


def is_named(identifier, names):
    return any(identifier == n or identifier.endswith("." + n) or identifier.endswith("/" + n) for n in names)


def outcome(case):
    """'passed', 'failed', 'skipped', or None for what is not a test case."""
    if case.find("failure") is not None or case.find("error") is not None:
        return "failed"
    if case.find("skipped") is not None or case.get("result") == "skipped":
        return "skipped"
    if case.get("result") == "suppressed" or case.get("status") == "notrun":
        return None  # a DISABLED_ half, run elsewhere by a filter
    return "passed"


def count(xml_path):
    """(passed, failed, ids of the skipped cases)"""
    passed = failed = 0
    skipped = []
    for case in ET.parse(xml_path).getroot().iter("testcase"):
        result = outcome(case)
        if result == "passed":
            passed += 1
        elif result == "failed":
            failed += 1
        elif result == "skipped":
            skipped.append(case_id(case))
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


def main(results_dir, readme):
    results = Path(results_dir)
    fixed_names = platform_fixed_names(readme)
    passed = failed = 0
    fixed, run_dependent = [], []
    unreadable = []
    for xml_path in sorted(results.glob("*.xml")):
        try:
            p, f, skipped = count(xml_path)
        except ET.ParseError as error:
            print(f"{xml_path.name}: unreadable results ({error})")
            unreadable.append(xml_path.name)
            continue
        print(f"{xml_path.stem}: {p} passed, {f} failed, {len(skipped)} skipped")
        passed, failed = passed + p, failed + f
        for identifier in skipped:
            (fixed if is_named(identifier, fixed_names) else run_dependent).append(identifier)
    for identifier in run_dependent:
        print(f"skipped, depending on the run: {identifier}")
    stages = failed_stages(results)
    closing = (f"{passed} passed, {failed} failed, {len(fixed) + len(run_dependent)} skipped "
               f"({len(fixed)} fixed by the platform, {len(run_dependent)} depending on the run)")
    if unreadable:
        closing += "; unreadable results: " + ", ".join(unreadable)
    if stages:
        closing += "; stages failed: " + ", ".join(stages)
    print(closing)
    return 1 if failed or passed == 0 or unreadable or stages else 0


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="The test command's closing count.")
    parser.add_argument("results", nargs="?", default=str(ROOT / "build" / "test-results"))
    parser.add_argument("--readme", type=Path, default=ROOT / "README.md")
    arguments = parser.parse_args()
    sys.exit(main(arguments.results, arguments.readme))
