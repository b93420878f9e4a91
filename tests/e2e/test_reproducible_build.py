"""The same sources and app folder give the same Toravine.exe wherever and
whenever they are built. The sources are copied to a folder of another name
and length, the Windows launcher (and the stand-in runner it packs) is built
there from nothing (no compiler cache, so nothing compiled for the main build
is reused), the demo app is packed with the main build's packer, and both
executables must equal the main build's (scripts/build.sh, built earlier in
another folder) byte for byte. The packer itself is not built again: the host
tests show that it writes the same bytes for the same launcher and folder
wherever they lie (ExePackerTest.SameInputsGiveTheSameBytesWhereverWritten,
PackerTest.SameFolderGivesByteIdenticalOutput), so what is compiled for
Windows is what can differ here."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import BUILD, DIST_EXE, PAYLOADLESS_EXE, ROOT


def run(args, env, log):
    with open(log, "ab") as out:
        done = subprocess.run([str(a) for a in args], env=env, stdout=out, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        pytest.fail(f"{' '.join(map(str, args))} failed; see {log}:\n" + Path(log).read_text()[-3000:])


def copy_sources(destination):
    """The tracked and new files of the working tree, as a clean clone of it would hold them."""
    listed = subprocess.run(["git", "-C", str(ROOT), "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            check=True, capture_output=True).stdout.decode().split("\0")
    for name in filter(None, listed):
        source = ROOT / name
        if source.is_file():
            (destination / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(source, destination / name)


def test_a_second_build_elsewhere_gives_the_same_executables(tmp_path):
    main_pack_source = (BUILD / "pack-source.txt").read_text()
    if main_pack_source != f"{ROOT / 'runner' / 'demo-app'}\n":
        pytest.skip(f"the main build packed another app folder: {main_pack_source.strip()}")
    source = tmp_path / "a-second-checkout-of-toravine"
    copy_sources(source)
    packer = ROOT / "build" / "host-release" / "tools" / "pack" / "toravine-pack"
    assert packer.is_file(), f"no packer at {packer}: scripts/build.sh builds it"
    windows_build = tmp_path / "win"
    log = tmp_path / "build.log"
    env = {k: v for k, v in os.environ.items() if not k.startswith(("CMAKE_", "CCACHE_"))}
    env["CCACHE_DISABLE"] = "1"
    jobs = str(os.cpu_count() or 2)

    run(["cmake", "-S", source, "-B", windows_build, "-DCMAKE_BUILD_TYPE=MinSizeRel", "-DTORAVINE_TESTS=OFF",
         f"-DCMAKE_TOOLCHAIN_FILE={source / 'cmake' / 'mingw-w64-x86_64.cmake'}", f"-DTORAVINE_PACKER={packer}",
         # The MinGW libraries the main build linked, built once by scripts/mingw-libdeflate.sh.
         f"-DTORAVINE_MINGW_DEPS={ROOT / 'build' / 'deps' / 'mingw'}"],
        env, log)
    run(["cmake", "--build", windows_build, "-j", jobs, "--target", "toravine"], env, log)

    for built, main in [(windows_build / "payloadless" / "Toravine.exe", PAYLOADLESS_EXE),
                        (windows_build / "dist" / "Toravine.exe", DIST_EXE)]:
        assert built.read_bytes() == main.read_bytes(), f"{built} differs from {main}"
