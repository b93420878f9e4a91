"""Modes of the real Toravine.exe that need no deployment."""
import pytest

from conftest import DIST_EXE, PAYLOADLESS_EXE
from texts import ELEVATION_REFUSAL, LOCALES, USAGE


def test_service_ends_with_11_and_shows_nothing(wine):
    run = wine.run(DIST_EXE, ["--service"])
    assert run.code == 11
    assert run.shown(), run.boxes


@pytest.mark.parametrize("language", ["en", "pt"])
@pytest.mark.parametrize("args", [["--MINIMIZED"], ["-install"], [""], ["--minimized", "--minimized"]],
                         ids=["upper-case", "single-dash", "empty", "two-arguments"])
def test_bad_arguments_show_usage_and_end_with_11(wine, args, language):
    run = wine.run(DIST_EXE, args, env={"LC_ALL": LOCALES[language]})
    assert run.code == 11
    assert run.shown(USAGE[language]), run.boxes


@pytest.mark.parametrize("language", ["en", "pt"])
def test_elevated_default_run_is_refused_and_creates_nothing(wine, language):
    run = wine.run(DIST_EXE, limited=False, env={"LC_ALL": LOCALES[language]})
    assert run.code == 29
    assert run.shown(ELEVATION_REFUSAL[language]), run.boxes
    assert not (wine.local_app_data / "Toravine").exists()


@pytest.mark.parametrize("exe", [DIST_EXE, PAYLOADLESS_EXE], ids=["distributed", "payload-less"])
def test_machine_uninstall_outside_the_installation_ends_with_22_silently(wine, exe):
    run = wine.run(exe, ["--uninstall-machine"], limited=False)
    assert run.code == 22
    assert run.shown(), run.boxes
