"""The layering of the code, read from its includes: the tree as it stands
has no forbidden edge, and the check names each kind of forbidden edge when
one is added to a small tree."""
import importlib.util
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

_spec = importlib.util.spec_from_file_location("check_layering", ROOT / "scripts" / "check_layering.py")
check_layering = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_layering)


def test_the_tree_includes_only_what_its_layering_allows():
    assert check_layering.violations(ROOT) == []


# A small tree in which every include is allowed: each room includes the one
# below it, the platform halves and the launcher's Windows entry include the
# portable rooms, and the tests include their own side.
_ALLOWED_TREE = {
    "rd-install/base/error.h": "#include <string>\n",
    "rd-install/fs/fsops.h": '#include "base/error.h"\n',
    "rd-install/payload/extract.h": '#include "fs/fsops.h"\n#include "base/error.h"\n',
    "rd-install/user/portable.cpp": '#include "payload/extract.h"\n',
    "rd-install/machine/machine_install.cpp": '#include "payload/extract.h"\n',
    "rd-install/win/fsops.cpp": '#include "fs/fsops.h"\n#include "handles.h"\n#include <windows.h>\n',
    "rd-install/win/handles.h": "#include <windows.h>\n",
    "rd-install/posix/fsops.cpp": '#include "fs/fsops.h"\n#include <unistd.h>\n',
    "launcher/modes.cpp": '#include "base/error.h"\n',
    "launcher/main_win.cpp": '#include "modes.cpp"\n#include "win/handles.h"\n#include "machine/machine_install.cpp"\n',
    "tools/pack/packer.cpp": '#include "payload/extract.h"\n',
    "tools/pack/posix/main.cpp": '#include "packer.cpp"\n#include "posix/fsops.cpp"\n',
    "tests/host/fs/posix_fsops_test.cpp": '#include "posix/fsops.cpp"\n#include <sys/stat.h>\n',
    "tests/win/fsops_win_test.cpp": '#include "win/fsops.cpp"\n',
    "app-kit/include/toravine/app_kit.h": "#include <string>\n",
    "app-kit/src/app_kit.cpp": '#include "toravine/app_kit.h"\n#include <windows.h>\n',
    "runner/toravine_app.cpp": '#include "toravine/app_kit.h"\n#include "win/handles.h"\n',
}


def _tree(tmp_path, extra):
    for rel, text in {**_ALLOWED_TREE, **extra}.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return tmp_path


def test_a_tree_of_allowed_includes_passes(tmp_path):
    assert check_layering.violations(_tree(tmp_path, {})) == []


@pytest.mark.parametrize("rel, text, named", [
    ("rd-install/base/utf.h", '#include "fs/fsops.h"\n', 'base includes "fs/fsops.h" of fs'),
    ("rd-install/fs/acl.h", '#include "payload/extract.h"\n', 'fs includes "payload/extract.h" of payload'),
    ("rd-install/payload/pieces.h", '#include "machine/machine_install.cpp"\n', "of machine"),
    ("rd-install/machine/lock.cpp", '#include "user/portable.cpp"\n', "of user"),
    ("rd-install/payload/folder_handle.cpp", '#include "win/handles.h"\n', "of win"),
    ("rd-install/fs/random.cpp", "#include <windows.h>\n", "the platform header <windows.h>"),
    ("rd-install/base/random.cpp", "#include <sys/random.h>\n", "the platform header <sys/random.h>"),
    ("launcher/messages.cpp", '#include "win/handles.h"\n', "launcher includes \"win/handles.h\" of win"),
    ("tools/pack/progress.cpp", "#include <unistd.h>\n", "the platform header <unistd.h>"),
    ("rd-install/posix/random.cpp", '#include "win/handles.h"\n', "posix includes \"win/handles.h\" of win"),
    ("rd-install/win/random.cpp", '#include "posix/fsops.cpp"\n', "of posix"),
    ("rd-install/machine/names.cpp", '#include "launcher/modes.cpp"\n', "not in the tree"),
    ("rd-install/fs/acl.cpp", '#include "modes.cpp"\n', "of launcher"),
    ("tests/host/fs/x_test.cpp", "#include <windows.h>\n", "the Windows header <windows.h>"),
    ("tests/host/fs/y_test.cpp", '#include "win/handles.h"\n', "of win"),
    ("app-kit/src/names.cpp", '#include "base/error.h"\n', "app-kit includes \"base/error.h\" of base"),
])
def test_each_forbidden_edge_is_named_with_its_place(tmp_path, rel, text, named):
    found = check_layering.violations(_tree(tmp_path, {rel: text}))
    assert len(found) == 1, found
    assert found[0].startswith(f"{rel}:1: ") and named in found[0]


def test_the_command_fails_on_a_forbidden_include_and_passes_without(tmp_path, capsys):
    tree = _tree(tmp_path, {})
    assert check_layering.main(["check_layering.py", str(tree)]) == 0
    (tree / "rd-install" / "base" / "bad.h").write_text('// added on purpose\n#include "payload/extract.h"\n')
    assert check_layering.main(["check_layering.py", str(tree)]) == 1
    assert 'rd-install/base/bad.h:2: base includes "payload/extract.h" of payload' in capsys.readouterr().out
