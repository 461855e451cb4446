"""A small W3C WebDriver client for driving our real windows through WebKitWebDriver.

Standard library only. Each Session starts its own /usr/bin/WebKitWebDriver on a free port
of 127.0.0.1, which launches the given binary with the given arguments and environment and
attaches to its window `main` (the program must run with automation allowed: for
`murmurline` and the shell's test host that is "--automation" plus
MURMURLINE_ALLOW_AUTOMATION=1, which this client sets).

    from murmur_webdriver import Session
    with Session("build/src/murmurline", env={"HOME": home}) as s:
        s.wait_for("#record-button").click()
        s.wait_until("return window.__murmurAutomation.calls.length > 3")
        s.screenshot("build/artifacts/shot.png")

Closing the session (the `with` block's end, or close()) ends the WebDriver session, the
driver, the program and every process they started, so no web process outlives a test.
"""

from __future__ import annotations

import base64
import contextlib
import faulthandler
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest
import time
import urllib.error
import urllib.request
from typing import Any, Callable, Iterable, Mapping, Optional

DRIVER = "/usr/bin/WebKitWebDriver"
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"
AUTOMATION_SWITCH = "MURMURLINE_ALLOW_AUTOMATION"
# How long any wait here may take by default. It is not what a test asserts: a wait ends when
# its event comes, however slow the machine, and the suite's per-test limit catches a hang
# first; this only keeps a run outside the suite from waiting for ever.
WAIT_LIMIT = float(os.environ.get("MURMUR_WAIT_LIMIT", "600"))

# Set by the test build: a test still running after this many seconds is about to be ended by
# the hang guard, and writes where each of its threads waits to standard error first.
if os.environ.get("MURMUR_HANG_DUMP_AFTER"):
    faulthandler.dump_traceback_later(float(os.environ["MURMUR_HANG_DUMP_AFTER"]), exit=False)


class WebDriverError(Exception):
    """A WebDriver error reply (`error` is the W3C error code, e.g. "no such element")."""

    def __init__(self, status: int, error: str, message: str):
        super().__init__(f"{error} (HTTP {status}): {message}")
        self.status = status
        self.error = error
        self.message = message


def poll(check: Callable[[], Any], what: str = "", timeout: float = WAIT_LIMIT, interval: float = 0.05) -> Any:
    """Calls `check` until it returns a truthy value, and returns that value. The wait ends when
    the event comes, however long that takes; `timeout` only ends a wait that never ends, and
    `what` names it in that error."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out after {timeout} s waiting for: {what or check}")
        time.sleep(interval)


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Element:
    def __init__(self, session: "Session", element_id: str):
        self.session = session
        self.id = element_id

    def _path(self, suffix: str = "") -> str:
        return f"/element/{self.id}{suffix}"

    def click(self) -> None:
        self.session._cmd("POST", self._path("/click"), {})

    def text(self) -> str:
        return self.session._cmd("GET", self._path("/text"))

    def attribute(self, name: str) -> Optional[str]:
        return self.session._cmd("GET", self._path(f"/attribute/{name}"))

    def property(self, name: str) -> Any:
        return self.session._cmd("GET", self._path(f"/property/{name}"))

    def send_keys(self, text: str) -> None:
        self.session._cmd("POST", self._path("/value"), {"text": text})

    def displayed(self) -> bool:
        return bool(self.session._cmd("GET", self._path("/displayed")))

    def to_json(self) -> dict:
        return {ELEMENT_KEY: self.id}


class Session:
    """One WebKitWebDriver and one WebDriver session on `binary`."""

    def __init__(
        self,
        binary: str,
        args: Iterable[str] = ("--automation",),
        env: Optional[Mapping[str, Optional[str]]] = None,
        log_path: Optional[str] = None,
        driver: str = DRIVER,
        start_timeout: float = WAIT_LIMIT,
        own_display: bool = True,
    ):
        self.binary = os.path.abspath(binary)
        self.args = list(args)
        self.session_id: Optional[str] = None
        self._proc: Optional[subprocess.Popen] = None
        self._own_log = log_path is None
        if log_path is None:
            fd, log_path = tempfile.mkstemp(prefix="murmur-webdriver-", suffix=".log")
            os.close(fd)
        self.log_path = log_path
        full_env = dict(os.environ)
        full_env[AUTOMATION_SWITCH] = "1"
        # WebKit's automation screenshots wait for a composited frame, which never comes
        # with compositing switched off (as scripts/run-tests does for the other tests).
        full_env.pop("WEBKIT_DISABLE_COMPOSITING_MODE", None)
        for k, v in (env or {}).items():
            if v is None:
                full_env.pop(k, None)
            else:
                full_env[k] = v
        self._env = full_env
        self._driver = driver
        self._helpers: list = []
        try:
            if own_display:
                self._start_display_and_bus()
            self._start(start_timeout)
        except BaseException:
            self._own_log = False  # kept for the failure's investigation
            self.close()
            raise

    # ------------------------------------------------------------------ life cycle

    def _start(self, timeout: float) -> None:
        deadline = time.monotonic() + timeout
        for _attempt in range(3):
            self.port = free_port()
            self.base = f"http://127.0.0.1:{self.port}"
            with open(self.log_path, "ab") as log:
                # Its own process group: close() ends the driver, the program and the web
                # processes together, by this group's id.
                self._proc = subprocess.Popen(
                    [self._driver, f"--port={self.port}"],
                    stdin=subprocess.DEVNULL,
                    stdout=log,
                    stderr=subprocess.STDOUT,
                    env=self._env,
                    start_new_session=True,
                )
            if self._wait_ready(deadline):
                break
            self._stop_driver()
        else:
            raise RuntimeError(f"WebKitWebDriver did not start; see {self.log_path}")
        caps = {
            "capabilities": {
                "alwaysMatch": {
                    "webkitgtk:browserOptions": {"binary": self.binary, "args": self.args},
                }
            }
        }
        value = self._request("POST", "/session", caps, timeout=max(1.0, deadline - time.monotonic()))
        self.session_id = value["sessionId"]
        self.capabilities = value.get("capabilities", {})

    def _start_display_and_bus(self) -> None:
        """A private Xvfb and session bus: the program grabs global keys and owns bus names,
        which must not meet other tests (or the user's desktop) running at the same time."""
        r, w = os.pipe()
        # -noreset: the server would start over whenever its last client left, and a client
        # connecting meanwhile (a web process the program starts late) is at times never answered.
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-noreset", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
            pass_fds=(w,),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            start_new_session=True,
        )
        self._helpers.append(xvfb)
        os.close(w)
        with os.fdopen(r, "rb") as f:
            number = f.readline().strip().decode()
        if not number.isdigit():
            raise RuntimeError("Xvfb did not start")
        self._env["DISPLAY"] = ":" + number
        bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            start_new_session=True,
        )
        self._helpers.append(bus)
        address = bus.stdout.readline().strip().decode()
        if not address:
            raise RuntimeError("dbus-daemon did not start")
        self._env["DBUS_SESSION_BUS_ADDRESS"] = address

    def _wait_ready(self, deadline: float) -> bool:
        while time.monotonic() < deadline:
            if self._proc.poll() is not None:
                return False  # e.g. the port was taken in between
            try:
                self._request("GET", "/status", timeout=2)
                return True
            except (OSError, WebDriverError):
                time.sleep(0.05)
        return False

    def close(self) -> None:
        if self.session_id is not None:
            try:
                self._request("DELETE", f"/session/{self.session_id}", timeout=15)
            except (OSError, WebDriverError):
                pass
            self.session_id = None
        self._stop_driver()
        for helper in reversed(self._helpers):
            _end_group(helper)
        self._helpers = []
        if self._own_log:
            # A log of our own making goes with the session (pass log_path to keep one).
            with contextlib.suppress(OSError):
                os.remove(self.log_path)
            self._own_log = False

    def _stop_driver(self) -> None:
        proc, self._proc = self._proc, None
        if proc is None:
            return
        _end_group(proc)

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def log_text(self) -> str:
        """What the driver and the program wrote to standard output and error so far (while
        the session is open, or later when log_path was given)."""
        with open(self.log_path, "r", encoding="utf-8", errors="replace") as f:
            return f.read()

    # ------------------------------------------------------------------ protocol

    def _request(self, method: str, path: str, body: Any = None, timeout: float = WAIT_LIMIT) -> Any:
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", "application/json; charset=utf-8")
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                payload = resp.read()
                status = resp.status
        except urllib.error.HTTPError as e:
            payload = e.read()
            status = e.code
        try:
            doc = json.loads(payload or b"{}")
        except ValueError:
            raise WebDriverError(status, "invalid reply", payload[:200].decode(errors="replace"))
        value = doc.get("value") if isinstance(doc, dict) else None
        if status >= 400 or (isinstance(value, dict) and "error" in value and status != 200):
            v = value if isinstance(value, dict) else {}
            raise WebDriverError(status, v.get("error", "unknown error"), v.get("message", ""))
        return value

    def _cmd(self, method: str, path: str, body: Any = None, timeout: float = WAIT_LIMIT) -> Any:
        if self.session_id is None:
            raise RuntimeError("the session is closed")
        return self._request(method, f"/session/{self.session_id}{path}", body, timeout)

    # ------------------------------------------------------------------ commands

    def find(self, css: str) -> Element:
        value = self._cmd("POST", "/element", {"using": "css selector", "value": css})
        return Element(self, value[ELEMENT_KEY])

    def find_all(self, css: str) -> list:
        values = self._cmd("POST", "/elements", {"using": "css selector", "value": css})
        return [Element(self, v[ELEMENT_KEY]) for v in values]

    def execute(self, script: str, *args: Any) -> Any:
        """Runs `script` as a function body in the page (use `return`); Elements may be args."""
        return self._cmd("POST", "/execute/sync", {"script": script, "args": [_arg(a) for a in args]})

    def execute_async(self, script: str, *args: Any, timeout: float = WAIT_LIMIT) -> Any:
        """Like execute; the script ends by calling arguments[arguments.length - 1](result)."""
        self._cmd("POST", "/timeouts", {"script": int(timeout * 1000)})
        return self._cmd(
            "POST", "/execute/async", {"script": script, "args": [_arg(a) for a in args]}, timeout=timeout + 10
        )

    def wait_until(self, script: str, *args: Any, timeout: float = WAIT_LIMIT, interval: float = 0.05) -> Any:
        """Polls `script` until it returns a truthy value, and returns that value."""
        return poll(lambda: self.execute(script, *args), script, timeout, interval)

    def wait_for(self, css: str, timeout: float = WAIT_LIMIT) -> Element:
        """The first element matching `css`, once there is one."""
        self.wait_until("return document.querySelector(arguments[0]) !== null", css, timeout=timeout)
        return self.find(css)

    def skip_onboarding(self, timeout: float = WAIT_LIMIT) -> None:
        """A fresh home shows the first-start wizard over the main screen: end it with its
        Skip button, as a user would, and wait until it is gone."""
        self.wait_for('[data-testid="onboarding"].visible [data-testid="onboarding-skip"]', timeout)
        self.find('[data-testid="onboarding-skip"]').click()
        self.wait_until("return document.querySelector('[data-testid=\"onboarding\"]') === null;", timeout=timeout)

    def next_frames(self, frames: int = 2) -> None:
        """Waits until the page has drawn `frames` more frames (the last change is on screen)."""
        self.execute_async(
            "const done = arguments[arguments.length - 1]; let n = arguments[0];"
            "const step = () => (n-- > 0 ? requestAnimationFrame(step) : setTimeout(done, 0)); step();",
            frames,
        )

    def screenshot(self, path: Optional[str] = None, settle: bool = True) -> bytes:
        """PNG of the page's visible area; also written to `path` when given. WebKit gives the
        last frame it drew, so by default this first waits for the page's next frames."""
        if settle:
            self.next_frames()
        png = base64.b64decode(self._cmd("GET", "/screenshot"))
        if path:
            os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
            with open(path, "wb") as f:
                f.write(png)
        return png

    def title(self) -> str:
        return self._cmd("GET", "/title")

    def url(self) -> str:
        return self._cmd("GET", "/url")

    def window_rect(self) -> dict:
        return self._cmd("GET", "/window/rect")

    def bridge_calls(self) -> list:
        """The page's bridge calls so far: [{cmd, sent, answered, ok}], wall-clock ms."""
        return self.execute("return window.__murmurAutomation ? window.__murmurAutomation.calls : null")

    def automation_trace(self) -> dict:
        """{label, windowCreatedAt, calls} of the page (see bridge_calls)."""
        return self.execute("return window.__murmurAutomation || null")


def child_pids(pid: int) -> list:
    """The processes whose parent is `pid`, read from /proc."""
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        out.append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    return out


def program_pid(driver_pid: int) -> Optional[int]:
    """The murmurline process the WebDriver (process `driver_pid`) started; None until it runs."""
    for pid in child_pids(driver_pid):
        try:
            if os.path.basename(os.readlink(f"/proc/{pid}/exe")) == "murmurline":
                return pid
        except OSError:
            pass
    return None


@contextlib.contextmanager
def temp_home(prefix: str = "murmur-webdriver-home-"):
    """A fresh HOME with its XDG folders and MURMURLINE_HOME; yields (path, env for Session)."""
    home = tempfile.mkdtemp(prefix=prefix)
    env = {
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_DATA_HOME": os.path.join(home, ".local/share"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_RUNTIME_DIR": os.path.join(home, "run"),
        "MURMURLINE_HOME": os.path.join(home, ".murmurline"),
    }
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    try:
        yield home, env
    finally:
        shutil.rmtree(home, ignore_errors=True)


class WindowTestCase(unittest.TestCase):
    """One real program window for the whole test class, on a fresh HOME (temp_home):
    `cls.home` is its path and `cls.session` the Session on window `main` of
    $MURMURLINE_BINARY. A class prepares the HOME or the environment in `prepare(home, env)`
    (returns the environment to start with) and waits for what it needs in `started()`."""

    @classmethod
    def prepare(cls, home: str, env: dict) -> dict:
        return env

    @classmethod
    def started(cls):
        pass

    @classmethod
    def setUpClass(cls):
        cls._home_ctx = temp_home()
        cls.home, env = cls._home_ctx.__enter__()
        try:
            cls.session = Session(os.environ["MURMURLINE_BINARY"], env=cls.prepare(cls.home, env))
        except BaseException:
            cls._home_ctx.__exit__(None, None, None)
            raise
        cls.started()

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        cls._home_ctx.__exit__(None, None, None)


def png_rows(png: bytes, last_row: Optional[int] = None) -> tuple:
    """(width, height, rows) of an 8-bit RGB/RGBA PNG: rows[y][x] is (r, g, b), for rows 0 to
    `last_row` (every row when None), for checking screenshots."""
    import struct
    import zlib

    if png[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(png):
        length, kind = struct.unpack(">I4s", png[pos : pos + 8])
        data = png[pos + 8 : pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", data[:10])
            if depth != 8 or colour not in (2, 6):
                raise ValueError("only 8-bit RGB/RGBA PNGs")
            bpp = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += data
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * bpp
    prev = bytearray(stride)
    rows = []
    for row in range(height if last_row is None else last_row + 1):
        start = row * (stride + 1)
        ftype, line = raw[start], bytearray(raw[start + 1 : start + 1 + stride])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if ftype == 1:
                line[i] = (line[i] + a) & 255
            elif ftype == 2:
                line[i] = (line[i] + b) & 255
            elif ftype == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif ftype == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        prev = line
        rows.append([tuple(line[x * bpp : x * bpp + 3]) for x in range(width)])
    return width, height, rows


def png_size_and_pixel(png: bytes, x: int, y: int) -> tuple:
    """(width, height, (r, g, b)) of an 8-bit RGB/RGBA PNG, for checking screenshots."""
    width, height, rows = png_rows(png, last_row=y)
    return width, height, rows[y][x]


def _end_group(proc: subprocess.Popen) -> None:
    """Ends `proc` (a process-group leader) and whatever is left of its group."""
    pgid = proc.pid
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(5)
    for sig, grace in ((signal.SIGTERM, 3.0), (signal.SIGKILL, 5.0)):
        if not _group_members(pgid):
            return
        try:
            os.killpg(pgid, sig)
        except (ProcessLookupError, PermissionError):
            return
        deadline = time.monotonic() + grace
        while _group_members(pgid) and time.monotonic() < deadline:
            time.sleep(0.05)
    if proc.stdout:
        proc.stdout.close()


def _group_members(pgid: int) -> list:
    """Live (not zombie) processes of process group `pgid`."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read().decode(errors="replace")
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2 :].split()
        if len(fields) > 2 and fields[0] != "Z" and int(fields[2]) == pgid:
            members.append(int(entry))
    return members


def _arg(a: Any) -> Any:
    return a.to_json() if isinstance(a, Element) else a
