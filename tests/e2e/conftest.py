"""End-to-end rig: the real Toravine.exe under Wine, message boxes under Xvfb.

Each test gets a fresh copy of a template Wine prefix with its own
persistent wineserver. Runs go through run_limited.exe (normal user) unless a
test asks for the elevated token Wine gives its first process. Message boxes
are read from Wine's msgbox trace and dismissed with xdotool.
"""
import contextlib
import os
import re
import select
import shutil
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("TORAVINE_WIN_BUILD", ROOT / "build" / "windows"))
DIST_EXE = BUILD / "dist" / "Toravine.exe"
PAYLOADLESS_EXE = BUILD / "payloadless" / "Toravine.exe"
RUN_LIMITED = BUILD / "tests" / "run_limited.exe"
TEMPLATE = ROOT / "build" / "wine-template"
TEST_FIREWALL = BUILD / "tests" / "hnetcfg" / "hnetcfg.dll"
# The captions of every box the launcher shows: its messages and the
# uninstall dialog in both languages.
BOX_CAPTIONS = "^(Toravine|Uninstall Toravine|Desinstalar o Toravine)$"
BASE_ENV = {
    "WINEDEBUG": "-all,+msgbox",
    "WINEDLLOVERRIDES": "mscoree,mshtml=",
    "LC_ALL": "C",
}


def _wine_env(prefix, extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TORAVINE_", "LC_", "LANG"))}
    env.update(BASE_ENV)
    env["WINEPREFIX"] = str(prefix)
    if extra:
        env.update(extra)
    return env


def start_xvfb():
    """A new Xvfb and its display name.

    Xvfb picks a free display number itself and writes it to a pipe once it
    takes connections, so two runs on one machine never share a screen."""
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    with os.fdopen(read_end, "rb") as numbers:
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([numbers], [], [], 10)
            chunk = os.read(numbers.fileno(), 16) if ready else b""
            if not chunk:
                proc.kill()
                raise RuntimeError(f"Xvfb did not start: {proc.poll()}")
            number += chunk
    return proc, f":{int(number)}"


@pytest.fixture(scope="session")
def display():
    """One Xvfb for the whole session: a prefix's processes must keep one DISPLAY."""
    try:
        proc, name = start_xvfb()
    except RuntimeError as error:
        pytest.fail(str(error))
    yield name
    proc.terminate()
    proc.wait(timeout=10)


@pytest.fixture(scope="session")
def template(display):
    if not (TEMPLATE / "system.reg").exists():
        shutil.rmtree(TEMPLATE, ignore_errors=True)
        env = _wine_env(TEMPLATE, {"DISPLAY": display, "WINEDEBUG": "-all"})
        subprocess.run(["wineboot", "-i"], env=env, check=True, timeout=300,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=env, timeout=300)
    return TEMPLATE


@dataclass
class Run:
    code: int
    box_list: list = field(default_factory=list)
    stderr: str = ""

    def shown(self, *expected):
        """True when the run showed exactly these texts, in this order."""
        return len(self.box_list) == len(expected) and all(b.shows(e) for b, e in zip(self.box_list, expected))

    @property
    def boxes(self):
        return [b.text + ("..." if b.cut else "") for b in self.box_list]


# Wine cuts long texts in its trace and marks the cut with "...".
_BOX = re.compile(r'MSGBOX_OnInit L"(.*)"(\.\.\.)?\s*$')


@dataclass(frozen=True)
class Box:
    text: str
    cut: bool  # the trace held only the beginning of the text

    def shows(self, expected):
        return expected.startswith(self.text) if self.cut else expected == self.text


def decode_wine_string(text):
    """Undo the escaping of Wine's debugstr_w."""
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            n = text[i + 1]
            if n == "n":
                out.append("\n"); i += 2; continue
            if n == "r":
                out.append("\r"); i += 2; continue
            if n == "t":
                out.append("\t"); i += 2; continue
            if n in "\\\"":
                out.append(n); i += 2; continue
            if n == "x" and re.match(r"[0-9a-fA-F]{2}", text[i + 2:i + 4]):
                out.append(chr(int(text[i + 2:i + 4], 16))); i += 4; continue
            if re.match(r"[0-9a-fA-F]{4}", text[i + 1:i + 5]):
                out.append(chr(int(text[i + 1:i + 5], 16))); i += 5; continue
        out.append(c)
        i += 1
    return "".join(out)


class Wine:
    def __init__(self, prefix, display):
        self.prefix = Path(prefix)
        self.display = display
        self.env = _wine_env(self.prefix, {"DISPLAY": display})
        self._answered = set()  # the windows of boxes already answered
        self._answering = threading.Lock()
        subprocess.run(["wineserver", "-p"], env=self.env, check=True)

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env)

    def winpath(self, path):
        """The Windows form of a unix path; a Windows path ("C:\\x", "\\\\server\\share\\x") is kept."""
        if isinstance(path, str) and re.match(r"[A-Za-z]:\\|\\\\", path):
            return path
        return "Z:" + str(Path(path).resolve()).replace("/", "\\")

    @property
    def drive_c(self):
        """The unix folder that is C:\\ inside the prefix."""
        return self.prefix / "drive_c"

    @property
    def local_app_data(self):
        user = os.environ.get("USER") or "root"
        return self.prefix / "drive_c" / "users" / user / "AppData" / "Local"

    def run(self, exe, args=(), limited=True, env=None, timeout=120, answers=()):
        """Runs exe and answers its message boxes in order: one xdotool key
        name from answers per box ("y", "n", "Return"), Return once they
        run out."""
        keys = list(answers)
        command = ["wine"]
        if limited:
            command += [str(RUN_LIMITED), self.winpath(exe)]
        else:
            command += [str(exe)]  # a unix path or a Windows path, as given
        command += list(args)
        run_env = dict(self.env)
        if env:
            run_env.update(env)
        # Windows with a box's caption that are already there (a running
        # app's main window is called "Toravine" too) are never answered.
        present = set(self._caption_windows())
        # Wine's helper processes (services, explorer) inherit stderr and
        # outlive this run: a pipe would keep them tied to us, so the trace
        # goes to a file that a watcher follows.
        with tempfile.TemporaryFile() as trace:
            proc = subprocess.Popen(command, env=run_env, stdout=subprocess.DEVNULL, stderr=trace)
            boxes, lines = [], []
            done = threading.Event()

            def watch():
                offset, pending = 0, b""
                while True:
                    finished = done.is_set()
                    chunk = os.pread(trace.fileno(), 65536, offset)
                    offset += len(chunk)
                    pending += chunk
                    *complete, pending = pending.split(b"\n")
                    if pending.endswith(b'"...'):  # a cut trace line may wait for its newline
                        complete.append(pending)
                        pending = b""
                    for raw in complete:
                        line = raw.decode("utf-8", "replace")
                        lines.append(line + "\n")
                        match = _BOX.search(line)
                        if match:
                            boxes.append(Box(decode_wine_string(match.group(1)), bool(match.group(2))))
                            self._answer_box(keys.pop(0) if keys else "Return", present)
                    if finished and not chunk:
                        return
                    if not chunk:
                        time.sleep(0.05)

            watcher = threading.Thread(target=watch, daemon=True)
            watcher.start()
            try:
                code = proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                raise
            finally:
                done.set()
                watcher.join(timeout=30)
        return Run(code=code, box_list=boxes, stderr="".join(lines))

    def _caption_windows(self):
        xenv = {"DISPLAY": self.display, "PATH": os.environ.get("PATH", "")}
        return subprocess.run(["xdotool", "search", "--name", BOX_CAPTIONS], env=xenv,
                              capture_output=True, text=True).stdout.split()

    def _answer_box(self, key, present=()):
        """Answers the box whose trace line was just read: finds its window
        (a window with a box's caption that was not there before and was not
        answered yet), sends the key to that window and waits until that
        window is gone, so that the next box gets its own answer. A box that
        stays gets the key again, sent to the same window, never to whatever
        has the keyboard then."""
        xenv = {"DISPLAY": self.display, "PATH": os.environ.get("PATH", "")}
        deadline = time.time() + 30
        window = None
        while window is None:
            with self._answering:  # boxes of runs side by side each take their own window
                found = [w for w in self._caption_windows() if w not in present and w not in self._answered]
                if found:
                    window = found[0]
                    self._answered.add(window)
            if window is None:
                if time.time() > deadline:
                    return
                time.sleep(0.1)
        while time.time() < deadline:
            # XSendEvent to the box's own window: Wine takes the key from it
            # whichever window has the focus.
            subprocess.run(["xdotool", "key", "--window", window, key], env=xenv, capture_output=True)
            pressed_at = time.time()
            while time.time() - pressed_at < 3:
                time.sleep(0.1)
                if window not in self._caption_windows():
                    # Gone: a later box may get its number again.
                    self._answered.discard(window)
                    return


def prefix_processes(wine):
    """The command lines (as lists of arguments) of the unix processes of this prefix."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            environ = (entry / "environ").read_bytes().split(b"\0")
            command = (entry / "cmdline").read_bytes().decode("utf-8", "replace").split("\0")
        except OSError:
            continue
        if f"WINEPREFIX={wine.prefix}".encode() in environ:
            found.append(command)
    return found


def programs_running(wine, name):
    """The processes of this prefix that run the Windows program name (the
    file name, any letter case): their command lines."""
    return [" ".join(command).strip() for command in prefix_processes(wine)
            if re.split(r"[\\/]", command[0])[-1].lower() == name.lower()]


def wait_until_running(wine, name, count, timeout=50):
    """Waits until count processes of this prefix run the program name."""
    deadline = time.time() + timeout
    while len(programs_running(wine, name)) < count:
        if time.time() > deadline:
            running = programs_running(wine, name)
            pytest.fail(f"{len(running)} of {count} {name} started: {running}")
        time.sleep(0.1)


# --- The test firewall ---------------------------------------------------------
# Wine's own firewall objects keep nothing. The test firewall (tests/win/hnetcfg)
# stands in for hnetcfg.dll and keeps its rules in a text file in the prefix.

_STORE_HEADER = "toravine-test-firewall\t1\t"


@dataclass
class StoredFirewallRule:
    """One rule of the test firewall's store, fields named as FirewallRule's."""
    name: str
    description: str = ""
    grouping: str = ""
    application: str = ""
    protocol: int = 256
    local_ports: str = ""
    remote_addresses: str = ""
    profiles: int = 0x7FFFFFFF
    inbound: bool = True
    allow: bool = True
    enabled: bool = False
    edge_traversal: bool = False
    interface_types: str = "All"


def _escape(text):
    return text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n").replace("\r", "\\r")


def _unescape(text):
    return re.sub(r"\\(.)", lambda m: {"t": "\t", "n": "\n", "r": "\r", "\\": "\\"}[m.group(1)], text)


def firewall_store_path(wine):
    return wine.prefix / "drive_c" / "windows" / "toravine-test-firewall.txt"


def install_test_firewall(wine):
    """Make the prefix's firewall the test firewall, for every later run of this Wine."""
    if not TEST_FIREWALL.is_file():
        pytest.fail(f"no test firewall at {TEST_FIREWALL}: run scripts/build.sh")
    shutil.copyfile(TEST_FIREWALL, wine.prefix / "drive_c" / "windows" / "system32" / "hnetcfg.dll")
    overrides = wine.env.get("WINEDLLOVERRIDES", "")
    wine.env["WINEDLLOVERRIDES"] = f"{overrides};hnetcfg=n" if overrides else "hnetcfg=n"


def read_test_firewall(wine):
    """The test firewall's rules in their order; none when no rule was ever stored."""
    store = firewall_store_path(wine)
    if not store.exists():
        return []
    lines = store.read_text(encoding="utf-8").split("\n")
    assert lines[0].startswith(_STORE_HEADER), f"not a test firewall store: {lines[0]!r}"
    rules = []
    for line in lines[1:]:
        if not line:
            continue
        f = line.split("\t")
        assert len(f) == 14, f"damaged store line: {line!r}"
        rules.append(StoredFirewallRule(
            name=_unescape(f[1]), description=_unescape(f[2]), grouping=_unescape(f[3]),
            application=_unescape(f[4]), protocol=int(f[5]), local_ports=_unescape(f[6]),
            remote_addresses=_unescape(f[7]), profiles=int(f[8]), inbound=int(f[9]) == 1, allow=int(f[10]) == 1,
            enabled=int(f[11]) != 0, edge_traversal=int(f[12]) != 0, interface_types=_unescape(f[13])))
    return rules


def write_test_firewall(wine, rules):
    """Replace the test firewall's rules, for example to plant someone else's rule."""
    lines = [f"{_STORE_HEADER}{len(rules) + 1}"]
    for number, r in enumerate(rules, start=1):
        fields = [str(number), _escape(r.name), _escape(r.description), _escape(r.grouping), _escape(r.application),
                  str(r.protocol), _escape(r.local_ports), _escape(r.remote_addresses), str(r.profiles),
                  "1" if r.inbound else "2", "1" if r.allow else "0", "-1" if r.enabled else "0",
                  "-1" if r.edge_traversal else "0", _escape(r.interface_types)]
        lines.append("\t".join(fields))
    firewall_store_path(wine).write_text("\n".join(lines) + "\n", encoding="utf-8")


def setup_copy(wine, exe, folder="setup"):
    """A copy of exe at C:\\<folder>\\Toravine.exe that only its owner may change.

    Run from the build tree, the executable's path would pass through the
    clone's parent folders (such as /tmp, which anyone may change), and the
    machine install rightly refuses such a path with 27. A folder in the
    prefix's C: drive is the user's own, as a downloaded installer's is.
    """
    target = wine.drive_c / folder
    target.mkdir(exist_ok=True)
    os.chmod(target, 0o755)
    shutil.copyfile(exe, target / "Toravine.exe")
    os.chmod(target / "Toravine.exe", 0o755)
    return f"C:\\{folder}\\Toravine.exe"


@contextlib.contextmanager
def prefix_copy(template, display, name):
    """A Wine prefix copied from the template, removed when left."""
    prefix = Path(tempfile.mkdtemp(prefix=name))
    shutil.rmtree(prefix)
    subprocess.run(["cp", "-a", str(template), str(prefix)], check=True)
    w = Wine(prefix, display)
    try:
        yield w
    finally:
        w.close()
        shutil.rmtree(prefix, ignore_errors=True)


@pytest.fixture
def wine(template, display):
    with prefix_copy(template, display, "toravine-e2e-") as w:
        yield w


class Started:
    """A program started in the background, such as the app, whose buttons
    start the launcher: the message boxes its whole process tree shows are
    read from Wine's trace and answered in order, as Wine.run does, until
    stop() (one key from answer() per box, Return once they run out)."""

    def __init__(self, wine, command, env, cwd=None):
        self.wine = wine
        self.box_list = []
        self.answered = 0
        self._keys = []
        self._lines = []
        self._present = set(wine._caption_windows())
        self._trace = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(command, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=self._trace)
        self._done = threading.Event()
        self._watcher = threading.Thread(target=self._watch, daemon=True)
        self._watcher.start()

    def answer(self, *keys):
        self._keys.extend(keys)

    def ignore_present_windows(self):
        """Windows with a box's caption that are there now (the app's own
        window is called "Toravine" too) are never taken for a box."""
        self._present = set(self.wine._caption_windows())

    def wait_for_answers(self, count, timeout=90):
        """Waits until count boxes were shown and answered."""
        deadline = time.time() + timeout
        while self.answered < count:
            if time.time() > deadline:
                trace = [line for line in self.stderr.splitlines() if "msgbox" in line or "process" in line]
                pytest.fail(f"{self.answered} boxes answered, expected {count}: {self.boxes}\n" +
                            "\n".join(trace[-40:]))
            time.sleep(0.05)

    def shown(self, *expected):
        return Run(0, self.box_list).shown(*expected)

    @property
    def boxes(self):
        return Run(0, self.box_list).boxes

    @property
    def stderr(self):
        return "".join(self._lines)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=30)
        self._done.set()
        self._watcher.join(timeout=30)
        self._trace.close()

    def _watch(self):
        offset, pending = 0, b""
        while True:
            finished = self._done.is_set()
            chunk = os.pread(self._trace.fileno(), 65536, offset)
            offset += len(chunk)
            pending += chunk
            *complete, pending = pending.split(b"\n")
            if pending.endswith(b'"...'):
                complete.append(pending)
                pending = b""
            for raw in complete:
                line = raw.decode("utf-8", "replace")
                self._lines.append(line + "\n")
                match = _BOX.search(line)
                if match:
                    self.box_list.append(Box(decode_wine_string(match.group(1)), bool(match.group(2))))
                    self.wine._answer_box(self._keys.pop(0) if self._keys else "Return", self._present)
                    self.answered += 1
            if finished and not chunk:
                return
            if not chunk:
                time.sleep(0.05)


def start(wine, exe, args=(), limited=True, env=None, cwd=None):
    """Starts exe in the background under wine (a normal user unless limited
    is False) and answers its boxes; see Started."""
    command = ["wine"] + ([str(RUN_LIMITED), wine.winpath(exe)] if limited else [str(exe)]) + list(args)
    return Started(wine, command, {**wine.env, **(env or {})}, cwd)
