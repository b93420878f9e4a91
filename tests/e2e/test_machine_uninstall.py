"""--uninstall-machine of an installed copy, elevated, under Wine, and a
re-install over a trusted installation. The real installed copy cannot
recognise its installation under Wine (test_machine_install.py shows it ending
with 22), so these runs use the Wine build of Toravine.exe described in
DEVELOPERS.md: the product's code with the system-volume and stored-owner
readers replaced."""
import re
import tempfile
from pathlib import Path

import pytest

from conftest import StoredFirewallRule, install_test_firewall, read_test_firewall, setup_copy, write_test_firewall
from machine_state import INSTALL_DIR, Holder, INSTALLED_EXE, SUFFIX, WINE_BUILD_EXE, \
    WINE_BUILD_PAYLOADLESS, deletions_at_restart, install_folder, manifest_files, our_rules, ours_in_program_files, \
    program_files, read_shortcut, record_figure, shortcut_file, timed, tree, uninstall_values, wine_output

FOREIGN = StoredFirewallRule(name="Toravine-Discovery-UDP-38411", description="someone else's", grouping="Other",
                             protocol=17, local_ports="38411", remote_addresses="*", profiles=1, enabled=True)


@pytest.fixture
def installed(wine):
    """A prefix with the Wine build installed and someone else's rule planted."""
    if not WINE_BUILD_EXE.is_file():
        pytest.fail(f"no Wine build at {WINE_BUILD_EXE}: run scripts/build.sh")
    install_test_firewall(wine)
    write_test_firewall(wine, [FOREIGN])
    run = wine.run(setup_copy(wine, WINE_BUILD_EXE), ["--install-machine"], limited=False)
    assert run.code == 0, run.stderr[-3000:]
    assert tree(install_folder(wine)) == manifest_files(WINE_BUILD_EXE)
    assert (install_folder(wine) / "Toravine.exe").read_bytes() == WINE_BUILD_PAYLOADLESS.read_bytes()
    assert read_test_firewall(wine) == [FOREIGN] + our_rules()
    assert read_shortcut(wine) == (INSTALLED_EXE, INSTALL_DIR, "")
    return wine


def uninstall(wine):
    return wine.run(INSTALLED_EXE, ["--uninstall-machine"], limited=False)


def ours_left(wine):
    return ours_in_program_files(wine)


def assert_registration_gone(wine):
    assert uninstall_values(wine) is None
    assert not shortcut_file(wine).exists()
    assert read_test_firewall(wine) == [FOREIGN]


def restart(wine):
    """A simulated restart: Wine carries out the restart list."""
    code, _ = wine_output(wine, ["wineboot", "-r"], timeout=120)
    assert code == 0


def removed_folder(wine):
    """The one removed folder next to the installation, by name."""
    removed = [name for name in ours_left(wine) if name.startswith("Toravine.removed-")]
    assert len(removed) == 1 and re.fullmatch(r"Toravine\.removed-" + SUFFIX, removed[0]), ours_left(wine)
    return removed[0]


def test_an_uninstall_removes_folder_entry_rules_and_shortcut(installed):
    run, seconds = timed(lambda: uninstall(installed))
    record_figure(f"machine uninstall under Wine: {seconds:.2f} s")
    assert run.boxes == []
    # The installed copy removes its own installation: its running
    # Toravine.exe cannot be deleted, so it is moved out under its count (the
    # only file among the first pass's leftovers) and the flow ends with 1.
    assert run.code == 1, run.stderr[-3000:]
    assert_registration_gone(installed)
    removed = removed_folder(installed)
    assert ours_left(installed) == [removed]
    assert tree(program_files(installed) / removed) == {"0": WINE_BUILD_PAYLOADLESS.stat().st_size}
    removed_dir = f"C:\\Program Files\\{removed}"
    assert deletions_at_restart(installed) == [f"{removed_dir}\\0", removed_dir]

    restart(installed)
    assert ours_left(installed) == []
    assert deletions_at_restart(installed) == []


def test_files_in_use_are_moved_out_or_left_and_deleted_at_restart(installed):
    markers = Path(tempfile.mkdtemp(prefix="toravine-holders-"))
    exe_bytes = (install_folder(installed) / "Toravine.exe").read_bytes()
    dll_bytes = (install_folder(installed) / "toravine_engine.dll").read_bytes()
    # A loaded DLL can be renamed but not deleted (so can the running
    # Toravine.exe); a file open without delete sharing can be neither, so it
    # stays for the second pass.
    holders = [Holder(installed, "mapped", f"{INSTALL_DIR}\\toravine_engine.dll", markers),
               Holder(installed, "locked", f"{INSTALL_DIR}\\data\\app.so", markers)]
    try:
        run = uninstall(installed)
        assert run.code == 1, run.stderr[-3000:]
        assert_registration_gone(installed)

        removed = removed_folder(installed)
        assert ours_left(installed) == sorted(["Toravine", removed])
        # Each moved file is named by its count among the first pass's
        # leftovers (Toravine.exe, the DLL, data\app.so, data, the folder:
        # files before their folders, in the order the folder lists them).
        moved = {p.name: p.read_bytes() for p in (program_files(installed) / removed).iterdir()}
        assert sorted(moved.values()) == sorted([exe_bytes, dll_bytes])
        counts = sorted(moved, key=int)
        assert all(re.fullmatch(r"[0-3]", name) for name in counts), counts
        # The second pass could not take the locked file, its folder or the
        # installation folder; everything else is gone.
        assert tree(install_folder(installed)) == {"data/app.so": 101}

        removed_dir = f"C:\\Program Files\\{removed}"
        assert deletions_at_restart(installed) == [
            *(f"{removed_dir}\\{name}" for name in counts),
            removed_dir,
            f"{INSTALL_DIR}\\data\\app.so",
            f"{INSTALL_DIR}\\data",
            INSTALL_DIR,
        ]
    finally:
        for holder in holders:
            holder.let_go()

    # After the holders ended, the restart leaves nothing of the installation.
    restart(installed)
    assert ours_left(installed) == []
    assert deletions_at_restart(installed) == []


def test_a_reinstall_over_a_trusted_installation_swaps_and_removes_the_old_folder(installed):
    (install_folder(installed) / "left-by-the-first.txt").write_text("first")
    run = installed.run(setup_copy(installed, WINE_BUILD_EXE), ["--install-machine"], limited=False)
    assert run.code == 0, run.stderr[-3000:]
    # Swapped: the new files in place, the old folder deleted, nothing moved aside.
    assert ours_left(installed) == ["Toravine"]
    assert tree(install_folder(installed)) == manifest_files(WINE_BUILD_EXE)
    assert uninstall_values(installed)["InstallLocation"] == ("REG_SZ", INSTALL_DIR)
    assert "ToravineMovedAside" not in uninstall_values(installed)
    assert read_test_firewall(installed) == [FOREIGN] + our_rules()
    assert read_shortcut(installed) == (INSTALLED_EXE, INSTALL_DIR, "")
    assert deletions_at_restart(installed) == []
