"""The app developers' guide (docs/app-integration.md) and the app kit
against the launcher's own code: every name the guide gives (mutexes, window
class, message, environment variable, autostart key, value name and form,
required files, arguments, result codes with their meanings) is the one the
launcher uses, the kit's constants and its table of meanings are the same,
and the guide's example is the source file the Windows build compiles."""
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
GUIDE = ROOT / "docs" / "app-integration.md"
KIT_HEADER = ROOT / "app-kit" / "include" / "toravine" / "app_kit.h"
KIT_SOURCE = ROOT / "app-kit" / "src" / "app_kit.cpp"
EXAMPLE = ROOT / "app-kit" / "examples" / "runner_main.cpp"


def read(relative):
    return (ROOT / relative).read_text()


def c_string(literal):
    """The text of a C string literal's body (only the escapes these files use)."""
    return literal.replace('\\"', '"').replace("\\\\", "\\")


def constant(relative, name):
    """The string a `name` constant is defined with in a file of the launcher."""
    match = re.search(rf"\b{name}(?:\[\])?\s*=\s*L?\"((?:[^\"\\]|\\.)*)\"", read(relative))
    assert match, f"{name} not found in {relative}"
    return c_string(match.group(1))


def launcher_names():
    """Every name of the app's contract, from the launcher's code."""
    marker = re.search(r'return "((?:[^"\\]|\\.)*)" \+ std::to_string\(session_id\)',
                       read("rd-install/machine/machine_rules.cpp"))
    assert marker, "running_marker_name not found"
    autostart_tail = re.search(r'value \+= "((?:[^"\\]|\\.)*)";\s*return value;', read("launcher/uninstall_dialog.cpp"))
    assert autostart_tail, "the autostart value's end not found"
    folder = constant("launcher/installed_copy.h", "installation_folder_name")
    exe = constant("launcher/installed_copy.h", "installed_exe_name")
    return {
        "app mutex": constant("launcher/desktop.h", "app_mutex_name"),
        "running marker": c_string(marker.group(1)),
        "window class": constant("launcher/desktop.h", "app_window_class"),
        "quit message": constant("launcher/desktop.h", "app_quit_message"),
        "launcher variable": constant("launcher/app_start_win.h", "launcher_variable"),
        "launcher file": exe,
        "installation folder": folder,
        "runner file": constant("launcher/app_start_win.h", "runner_file_name"),
        "autostart key": constant("launcher/win/desktop.cpp", "run_key"),
        "autostart value name": constant("launcher/win/desktop.cpp", "run_value"),
        "autostart value": f'"<Program Files>\\{folder}\\{exe}' + c_string(autostart_tail.group(1)),
        "minimized argument": c_string(autostart_tail.group(1)).split(" ")[-1],
    }


def launcher_modes():
    """The command-line options the launcher accepts."""
    return set(re.findall(r'"(--[a-z-]+)"', read("launcher/modes.cpp")))


def required_files():
    match = re.search(r"windows_required = \{(.*?)\};", read("rd-install/payload/manifest.cpp"), re.S)
    assert match
    return [c_string(name) for name in re.findall(r'"([^"]+)"', match.group(1))]


def header_codes():
    codes = {}
    for line in read("rd-install/base/codes.h").splitlines():
        match = re.search(r"inline constexpr ResultCode (\w+) = (\d+);\s*// (.+)$", line)
        if match:
            codes[int(match.group(2))] = match.group(3).strip()
    assert 0 in codes and 99 in codes
    return codes


def section(text, title):
    assert f"\n## {title}\n" in text, f"the guide has no section {title!r}"
    return text.split(f"\n## {title}\n", 1)[1].split("\n## ", 1)[0]


def table_rows(text):
    rows = []
    for line in text.splitlines():
        if line.startswith("|") and not line.startswith("|---"):
            rows.append([cell.strip() for cell in line.strip().strip("|").split("|")])
    return rows[1:]  # without the heading


def first_code_span(cell):
    match = re.search(r"`([^`]+)`", cell)
    assert match, cell
    return match.group(1)


def test_the_guides_names_are_the_launchers():
    names = launcher_names()
    rows = {row[0]: row[1] for row in table_rows(section(GUIDE.read_text(), "The names"))}
    assert set(rows) == set(names) | {"install request", "uninstall request"}
    for what, expected in names.items():
        assert first_code_span(rows[what]) == expected, what
    assert {first_code_span(rows["install request"]), first_code_span(rows["uninstall request"])} <= launcher_modes()


def test_the_guides_text_spells_every_name_as_the_launcher_does():
    text = GUIDE.read_text()
    names = launcher_names()
    for what in ("app mutex", "window class", "quit message", "launcher variable"):
        assert f"`{names[what]}`" in text.split("\n## The names\n")[0], what
    assert f"`{names['running marker']}<session id>`" in text
    assert f"`{names['running marker']}1`" in text
    program_files = "C:\\Program Files"
    assert names["autostart value"].replace("<Program Files>", program_files) in text
    assert f"`HKEY_CURRENT_USER\\{names['autostart key']}`" in text


def test_the_guides_required_files_are_the_manifests():
    rows = table_rows(section(GUIDE.read_text(), "The app folder"))
    listed = [first_code_span(row[0]) for row in rows]
    required = required_files()
    assert "Toravine.exe" in required  # the list was read; the packer adds that one
    assert listed == [name for name in required if name != "Toravine.exe"]


def test_the_guides_install_codes_are_the_launchers_with_their_meanings():
    codes = header_codes()
    rows = table_rows(section(GUIDE.read_text(), "What `--install` answers"))
    listed = {}
    for row in rows:
        assert len(row) == 3 and all(row), row
        code = int(row[0])
        assert code not in listed, f"code {code} twice"
        listed[code] = row[1]
    for code, meaning in listed.items():
        assert code in codes, f"the guide lists {code}, which the launcher does not have"
        assert meaning == codes[code], code
    # Every code the launcher has but the app start's own (29) and --service's (11).
    assert set(listed) == set(codes) - {11, 29}


def test_the_kits_constants_are_the_launchers():
    names = launcher_names()
    kit = {
        "app_mutex_name": names["app mutex"],
        "running_marker_prefix": names["running marker"],
        "window_class_name": names["window class"],
        "quit_message_name": names["quit message"],
        "launcher_variable": names["launcher variable"],
        "installed_launcher_name": names["launcher file"],
        "installation_folder_name": names["installation folder"],
        "runner_name": names["runner file"],
        "minimized_argument": names["minimized argument"],
        "autostart_key": names["autostart key"],
        "autostart_value_name": names["autostart value name"],
        "install_argument": "--install",
        "uninstall_argument": "--uninstall",
    }
    for name, expected in kit.items():
        assert constant(KIT_HEADER.relative_to(ROOT), name) == expected, name
    assert {"--install", "--uninstall", "--minimized"} <= launcher_modes()


def test_the_kits_meanings_are_the_launchers():
    table = re.findall(r'\{(\d+), L"((?:[^"\\]|\\.)*)"\}', KIT_SOURCE.read_text())
    assert {int(code): c_string(meaning) for code, meaning in table} == header_codes()


def test_the_guides_example_is_the_compiled_source():
    text = GUIDE.read_text()
    blocks = re.findall(r"```cpp\n(.*?)```", text, re.S)
    assert blocks == [EXAMPLE.read_text()]
    cmake = (ROOT / "app-kit" / "CMakeLists.txt").read_text()
    assert re.search(r"add_executable\(app_kit_example WIN32 examples/runner_main\.cpp\)", cmake)
    assert "add_subdirectory(app-kit)" in (ROOT / "CMakeLists.txt").read_text()


def test_the_readme_links_the_guide():
    assert "(docs/app-integration.md)" in (ROOT / "README.md").read_text()
