"""The README's table of result codes against the header that defines them:
the same codes, each with the meaning its constant's comment gives."""
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

_CONSTANT = re.compile(r"inline constexpr ResultCode (\w+) = (\d+);\s*// (.+)$")
_ROW = re.compile(r"^\| (\d+) \| ([^|]+) \|")


def header_codes():
    codes = {}
    for line in (ROOT / "rd-install" / "base" / "codes.h").read_text().splitlines():
        match = _CONSTANT.search(line)
        if match:
            codes[int(match.group(2))] = match.group(3).strip()
    return codes


def readme_codes():
    text = (ROOT / "README.md").read_text()
    section = text.split("## Result codes", 1)[1].split("\n## ", 1)[0]
    rows = {}
    for line in section.splitlines():
        match = _ROW.match(line)
        if match:
            code = int(match.group(1))
            assert code not in rows, f"code {code} has two rows"
            rows[code] = match.group(2).strip()
    return rows


def test_the_readme_lists_every_code_of_the_header_with_its_meaning():
    header = header_codes()
    assert 0 in header and 99 in header and len(header) >= 20  # the header was read
    assert readme_codes() == header


def test_every_row_says_which_modes_give_it_and_what_to_do():
    text = (ROOT / "README.md").read_text()
    section = text.split("## Result codes", 1)[1].split("\n## ", 1)[0]
    for line in section.splitlines():
        if _ROW.match(line):
            cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
            assert len(cells) == 4 and all(cells), line
