"""The test command's closing count and the build script's set-up, run on
the host without building anything: summarize.py over hand-made results, and
build.sh against a recording stand-in for cmake and for the package set-up."""
import json
import os
import re
import shutil
import stat
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SUMMARIZE = ROOT / "scripts" / "summarize.py"


def junit(passed=0, failed=0, skipped=0, errors=0, extra=""):
    cases = []
    cases += ['<testcase name="p%d"/>' % i for i in range(passed)]
    cases += ['<testcase name="f%d"><failure message="x"/></testcase>' % i for i in range(failed)]
    cases += ['<testcase name="e%d"><error message="x"/></testcase>' % i for i in range(errors)]
    cases += ['<testcase name="s%d"><skipped/></testcase>' % i for i in range(skipped)]
    return '<?xml version="1.0"?><testsuites><testsuite name="t">%s%s</testsuite></testsuites>' % (
        "".join(cases), extra)


# As GoogleTest writes them: a DISABLED_ half (run elsewhere by a filter) and a GTEST_SKIP().
GTEST_DISABLED = ('<testcase name="DISABLED_AddsTheSessionRule" status="notrun" result="suppressed" '
                  'classname="FirewallChild"/>')
GTEST_SKIPPED = ('<testcase name="MachineDescriptorReadsBackAsTrusted" status="run" result="skipped" '
                 'classname="AclWin"><skipped message="not kept"/></testcase>')
GTEST_PARAM_SKIPPED = ('<testcase name="KeepsIt/2" status="run" result="skipped" classname="Rows/FsOpsWin">'
                       '<skipped message="x"/></testcase>')
# As pytest writes them.
PYTEST_SKIPPED = ('<testcase classname="test_install_request" name="test_unc[en]">'
                  '<skipped type="pytest.skip" message="x"/></testcase>')
PYTEST_OTHER_SKIP = ('<testcase classname="test_reproducible_build" name="test_second_build">'
                     '<skipped type="pytest.skip" message="x"/></testcase>')

README = """# Product

## What Wine cannot show

One line per case that Wine always skips.

- `AclWin.MachineDescriptorReadsBackAsTrusted`: Wine keeps no owner; covered by `Acl.Something`.
- `FsOpsWin.KeepsIt`: something; covered by `FsOps.Other`.
- `test_install_request.test_unc`: no UNC start; covered by `InstallRequest.Unc`.

## Layout

- `DISABLED_AddsTheSessionRule`, `test_reproducible_build.test_second_build`: not in the list.
"""

# Each row: the result files, the stage log, then the closing line and exit code.
SUMMARY_CASES = [
    pytest.param(
        {"host_tests.xml": junit(passed=5), "e2e.xml": junit(passed=2, skipped=1)},
        "host-build ok\nhost-tests ok\nfuzz-replay-acl ok\nwindows-build ok\n",
        "7 passed, 0 failed, 1 skipped (0 fixed by the platform, 1 depending on the run)", 0,
        id="stages are not test cases"),
    pytest.param(
        {"host_tests.xml": junit(passed=5)},
        "host-build ok\nhost-tests ok\nfuzz-replay-acl failed(132)\n",
        "5 passed, 0 failed, 0 skipped (0 fixed by the platform, 0 depending on the run); "
        "stages failed: fuzz-replay-acl (failed(132))", 1,
        id="a failed stage fails the run and is named"),
    pytest.param(
        {"host_tests.xml": junit(passed=5)},
        "host-tests failed(no report)\n",
        "5 passed, 0 failed, 0 skipped (0 fixed by the platform, 0 depending on the run); "
        "stages failed: host-tests (failed(no report))", 1,
        id="a runner without a report fails the run"),
    pytest.param(
        {"host_tests.xml": junit(passed=4, failed=1, errors=1)},
        "host-tests failed(1)\n",
        "4 passed, 2 failed, 0 skipped (0 fixed by the platform, 0 depending on the run); "
        "stages failed: host-tests (failed(1))", 1, id="failed test cases"),
    pytest.param({}, "host-build ok\n", "0 passed, 0 failed, 0 skipped (0 fixed by the platform, 0 depending on "
                 "the run)", 1, id="nothing ran"),
    pytest.param(
        {"host_tests.xml": junit(passed=3), "win_tests.xml": "<testsuites><testsuite"},
        "host-tests ok\nwindows-tests ok\n",
        "3 passed, 0 failed, 0 skipped (0 fixed by the platform, 0 depending on the run); "
        "unreadable results: win_tests.xml", 1, id="unreadable results"),
    pytest.param({"win_tests.xml": junit(skipped=2)}, "",
                 "0 passed, 0 failed, 2 skipped (0 fixed by the platform, 2 depending on the run)", 1,
                 id="only skipped"),
    pytest.param(
        {"win_tests.xml": junit(passed=3, extra=GTEST_DISABLED * 2 + GTEST_SKIPPED + GTEST_PARAM_SKIPPED)},
        "windows-tests ok\n",
        "3 passed, 0 failed, 2 skipped (2 fixed by the platform, 0 depending on the run)", 0,
        id="DISABLED_ halves are not test cases; listed GTEST_SKIPs are the platform's"),
    pytest.param(
        {"e2e.xml": junit(passed=1, skipped=1, extra=PYTEST_SKIPPED + PYTEST_OTHER_SKIP)},
        "e2e-tests ok\n",
        "1 passed, 0 failed, 3 skipped (1 fixed by the platform, 2 depending on the run)", 0,
        id="pytest skips: listed, and named elsewhere in the README only"),
]


def summarize(results, readme_text=README):
    readme = results / "README.md"
    readme.write_text(readme_text)
    return subprocess.run([sys.executable, str(SUMMARIZE), str(results), "--readme", str(readme)],
                          capture_output=True, text=True)


@pytest.mark.parametrize("files, stages, closing, code", SUMMARY_CASES)
def test_summary_counts_test_cases_only(tmp_path, files, stages, closing, code):
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    (tmp_path / "stages.txt").write_text(stages)
    run = summarize(tmp_path)
    assert run.stdout.splitlines()[-1] == closing
    assert run.returncode == code


def test_each_skip_that_depends_on_the_run_is_named(tmp_path):
    (tmp_path / "e2e.xml").write_text(junit(passed=1, extra=PYTEST_SKIPPED + PYTEST_OTHER_SKIP))
    run = summarize(tmp_path)
    assert "skipped, depending on the run: test_reproducible_build.test_second_build" in run.stdout.splitlines()
    assert "test_unc" not in run.stdout


def test_the_readme_lists_what_wine_cannot_show_once_each():
    """The real list: no test twice, and each item says what covers it on the
    host, every host test it names being one."""
    sys.path.insert(0, str(SUMMARIZE.parent))
    try:
        import summarize as module
    finally:
        sys.path.pop(0)
    readme = ROOT / "README.md"
    names = module.platform_fixed_names(readme)
    assert names and len(names) == len(set(names))
    section = readme.read_text().split("## " + module.PLATFORM_HEADING, 1)[1].split("\n## ", 1)[0]
    items = [line for line in section.splitlines() if line.startswith("- ")]
    host_sources = "".join(p.read_text() for p in (ROOT / "tests" / "host").rglob("*.cpp"))
    for item in items:
        covering = item.partition("covered by")[2]
        assert covering, item
        for suite, test in re.findall(r"`([A-Za-z]+)\.([A-Za-z]+)`", covering):
            assert re.search(r"TEST(_[FP])?\(\s*%s,\s*%s\)" % (suite, test), host_sources), (suite, test, item)


def run_tier(tmp_path, *command, report):
    """scripts/stages.sh's tier function on its own: its exit code and the stage log."""
    script = f'results={tmp_path}; . {ROOT / "scripts" / "stages.sh"}; tier unit "$1" "${{@:2}}"'
    run = subprocess.run(["bash", "-c", script, "tier", str(report), *command], capture_output=True, text=True)
    return run.returncode, (tmp_path / "stages.txt").read_text()


@pytest.mark.parametrize("command, writes_report, code, logged", [
    pytest.param("exit 0", True, 0, "unit ok\n", id="a report and 0"),
    pytest.param("exit 0", False, 1, "unit failed(no report)\n", id="0 without a report"),
    pytest.param("exit 3", True, 1, "unit failed(3)\n", id="a failing runner"),
    pytest.param("exit 3", False, 1, "unit failed(3)\n", id="a crashed runner"),
])
def test_a_runner_without_its_report_fails_its_stage(tmp_path, command, writes_report, code, logged):
    report = tmp_path / "unit.xml"
    report.write_text(junit(passed=1))  # a report left by an earlier run counts for nothing
    runner = ("echo '<testsuites/>' > \"$0\"; " if writes_report else "") + command
    assert run_tier(tmp_path, "bash", "-c", runner, str(report), report=report) == (code, logged)


def make_executable(path, text):
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


@pytest.fixture
def script_tree(tmp_path):
    """A copy of build.sh in a tree of its own, with the package set-up, the
    MinGW libdeflate build and cmake replaced by programs that record how they
    were called."""
    tree = tmp_path / "tree"
    (tree / "scripts").mkdir(parents=True)
    shutil.copy(ROOT / "scripts" / "build.sh", tree / "scripts" / "build.sh")
    log = tmp_path / "calls.jsonl"
    recorder = f"""#!{sys.executable}
import json, os, sys
with open({str(log)!r}, "a") as out:
    out.write(json.dumps([os.path.basename(sys.argv[0])] + sys.argv[1:]) + "\\n")
"""
    make_executable(tree / "scripts" / "setup-deps.sh", recorder)
    make_executable(tree / "scripts" / "mingw-libdeflate.sh", recorder)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    make_executable(bin_dir / "cmake", recorder)

    def run(*args):
        if log.exists():
            log.unlink()
        env = dict(os.environ, PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
        subprocess.run(["bash", str(tree / "scripts" / "build.sh"), *args], check=True, env=env,
                       capture_output=True)
        return [json.loads(line) for line in log.read_text().splitlines()]

    return run


def app_dir_of_windows_configure(calls):
    configures = [c for c in calls if c[:3] == ["cmake", "--preset", "windows"]]
    assert len(configures) == 1, calls
    # cmake takes the last -D of a name.
    values = [a[len("-DTORAVINE_APP_DIR="):] for a in configures[0] if a.startswith("-DTORAVINE_APP_DIR=")]
    return values[-1] if values else None


@pytest.mark.parametrize("args, app_dir", [
    pytest.param((), "", id="no app named: the demo app, whatever the cache held"),
    pytest.param(("-DTORAVINE_APP_DIR=/srv/app",), "/srv/app", id="an app named for this run"),
    pytest.param(("-DTORAVINE_APP_DIR=/srv/app", "-DTORAVINE_APP_DIR="), "", id="named, then reset"),
])
def test_build_packs_the_demo_app_unless_told_otherwise(script_tree, args, app_dir):
    assert app_dir_of_windows_configure(script_tree(*args)) == app_dir


def test_build_installs_what_it_needs_first(script_tree):
    calls = script_tree()
    assert calls[0] == ["setup-deps.sh"]
    # The Windows packer's libdeflate is there before the Windows tree is configured.
    libdeflate = calls.index(["mingw-libdeflate.sh"])
    assert libdeflate < next(i for i, c in enumerate(calls) if c[:3] == ["cmake", "--preset", "windows"])
    rest = calls[1:libdeflate] + calls[libdeflate + 1:]
    assert [c[0] for c in rest] == ["cmake"] * len(rest)
