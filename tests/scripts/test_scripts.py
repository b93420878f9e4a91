"""The test command's closing count and the build script's set-up, run on
the host without building anything: summarize.py over hand-made results, and
build.sh against a recording stand-in for cmake and for the package set-up."""
import json
import os
import shutil
import stat
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SUMMARIZE = ROOT / "scripts" / "summarize.py"


def junit(passed=0, failed=0, skipped=0, errors=0):
    cases = []
    cases += ['<testcase name="p%d"/>' % i for i in range(passed)]
    cases += ['<testcase name="f%d"><failure message="x"/></testcase>' % i for i in range(failed)]
    cases += ['<testcase name="e%d"><error message="x"/></testcase>' % i for i in range(errors)]
    cases += ['<testcase name="s%d"><skipped/></testcase>' % i for i in range(skipped)]
    return '<?xml version="1.0"?><testsuites><testsuite name="t">%s</testsuite></testsuites>' % "".join(cases)


# Each row: the result files, the stage log, then the closing line and exit code.
SUMMARY_CASES = [
    pytest.param(
        {"host_tests.xml": junit(passed=5), "e2e.xml": junit(passed=2, skipped=1)},
        "host-build ok\nhost-tests ok\nfuzz-replay-acl ok\nwindows-build ok\n",
        "7 passed, 0 failed, 1 skipped", 0, id="stages are not test cases"),
    pytest.param(
        {"host_tests.xml": junit(passed=5)},
        "host-build ok\nhost-tests ok\nfuzz-replay-acl failed(132)\n",
        "5 passed, 0 failed, 0 skipped; stages failed: fuzz-replay-acl (failed(132))", 1,
        id="a failed stage fails the run and is named"),
    pytest.param(
        {"host_tests.xml": junit(passed=4, failed=1, errors=1)},
        "host-tests failed(1)\n",
        "4 passed, 2 failed, 0 skipped; stages failed: host-tests (failed(1))", 1, id="failed test cases"),
    pytest.param({}, "host-build ok\n", "0 passed, 0 failed, 0 skipped", 1, id="nothing ran"),
    pytest.param(
        {"host_tests.xml": junit(passed=3), "win_tests.xml": "<testsuites><testsuite"},
        "host-tests ok\nwindows-tests ok\n",
        "3 passed, 0 failed, 0 skipped; unreadable results: win_tests.xml", 1, id="unreadable results"),
    pytest.param({"win_tests.xml": junit(skipped=2)}, "", "0 passed, 0 failed, 2 skipped", 1, id="only skipped"),
]


@pytest.mark.parametrize("files, stages, closing, code", SUMMARY_CASES)
def test_summary_counts_test_cases_only(tmp_path, files, stages, closing, code):
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    (tmp_path / "stages.txt").write_text(stages)
    run = subprocess.run([sys.executable, str(SUMMARIZE), str(tmp_path)], capture_output=True, text=True)
    assert run.stdout.splitlines()[-1] == closing
    assert run.returncode == code


def make_executable(path, text):
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


@pytest.fixture
def script_tree(tmp_path):
    """A copy of build.sh in a tree of its own, with the package set-up and
    cmake replaced by programs that record how they were called."""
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
    assert [c[0] for c in calls[1:]] == ["cmake"] * (len(calls) - 1)
