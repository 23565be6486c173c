"""Helpers for end-to-end tests: run the real program inside the private desktop session that
tests/support/display-session.sh provides, and observe it only from outside (X properties,
input, screenshots, D-Bus, the fake server's request log, exit codes)."""

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

BIN = os.environ.get("BRIMVALE_BIN", "")
FAKES = os.environ.get("BRIMVALE_FAKES_DIR", os.path.join(os.path.dirname(__file__), "..", "fakes"))
FAKE_PORT = int(os.environ.get("BRIMVALE_FAKE_PORT", "0"))


def wait_until(predicate, timeout=20.0, interval=0.1, what="condition"):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = predicate()
        if last:
            return last
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what} (last value: {last!r})")


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


class Program:
    """One running copy of the program."""

    def __init__(self, args=(), env=None):
        self.env = dict(os.environ)
        if env:
            self.env.update(env)
        self.log = tempfile.NamedTemporaryFile(prefix="brimvale-", suffix=".log", delete=False)
        self.proc = subprocess.Popen([BIN, *args], env=self.env, stdout=self.log, stderr=subprocess.STDOUT)

    def output(self):
        with open(self.log.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait(self, timeout=20):
        return self.proc.wait(timeout=timeout)

    def alive(self):
        return self.proc.poll() is None

    def kill(self):
        if self.alive():
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=10)


def find_window(name="Brimvale", timeout=20, pid=None):
    def search():
        r = run(["xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(name)}$"])
        ids = [int(x) for x in r.stdout.split()]
        if pid is not None:
            ids = [w for w in ids if window_pid(w) == pid]
        return ids[0] if ids else None

    return wait_until(search, timeout=timeout, what=f"window {name!r}")


def window_pid(wid):
    r = run(["xprop", "-id", str(wid), "_NET_WM_PID"])
    m = re.search(r"= (\d+)", r.stdout)
    return int(m.group(1)) if m else None


def inner_size(wid):
    r = run(["xwininfo", "-id", str(wid)])
    w = int(re.search(r"Width: (\d+)", r.stdout).group(1))
    h = int(re.search(r"Height: (\d+)", r.stdout).group(1))
    return w, h


def wm_state(wid):
    return run(["xprop", "-id", str(wid), "_NET_WM_STATE"]).stdout


def is_minimized(wid):
    return "_NET_WM_STATE_HIDDEN" in wm_state(wid)


def wm_icon(wid):
    """The window's _NET_WM_ICON as a list of (width, height, argb-list)."""
    r = run(["xprop", "-len", "100000000", "-id", str(wid), "-notype", "32c", "_NET_WM_ICON"])
    m = re.search(r"=\s*(.*)", r.stdout, re.S)
    if not m:
        return []
    nums = [int(x) for x in re.findall(r"\d+", m.group(1))]
    icons, i = [], 0
    while i + 2 <= len(nums):
        w, h = nums[i], nums[i + 1]
        px = nums[i + 2:i + 2 + w * h]
        icons.append((w, h, px))
        i += 2 + w * h
    return icons


def screenshot(wid):
    """The window's pixels as (width, height, bytes of RGB)."""
    with tempfile.NamedTemporaryFile(suffix=".ppm") as f:
        r = run(["import", "-window", str(wid), f"ppm:{f.name}"])
        if r.returncode != 0:
            raise AssertionError(f"import failed: {r.stderr}")
        data = open(f.name, "rb").read()
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    w, h = int(m.group(1)), int(m.group(2))
    return w, h, data[m.end():]


def count_color(shot, rgb, tolerance=8):
    w, h, px = shot
    n = 0
    for i in range(0, w * h * 3, 3):
        if all(abs(px[i + k] - rgb[k]) <= tolerance for k in range(3)):
            n += 1
    return n


class FakeCloudKit:
    """The fake CloudKit Web Services server on 127.0.0.1."""

    def __init__(self, port=None):
        port = FAKE_PORT if port is None else port
        self.proc = subprocess.Popen([sys.executable, os.path.join(FAKES, "fake_cloudkit.py"), "--port", str(port)],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.port = int(self.proc.stdout.readline().strip())
        self.base = f"http://127.0.0.1:{self.port}"

    def control(self, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + "/__control/" + path, data=data, method="POST" if data else "GET",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as resp:
            text = resp.read().decode()
        return json.loads(text) if text else None

    def log(self):
        return self.control("log")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class DesktopTest(unittest.TestCase):
    """Base class: fails loudly when the session or the binary is missing."""

    @classmethod
    def setUpClass(cls):
        if not BIN or not os.access(BIN, os.X_OK):
            raise AssertionError(f"BRIMVALE_BIN does not name the built program: {BIN!r}")
        if not os.environ.get("DISPLAY"):
            raise AssertionError("no DISPLAY: run through tests/support/display-session.sh")

    def setUp(self):
        self.programs = []

    def tearDown(self):
        for p in self.programs:
            p.kill()

    def start(self, *args, env=None):
        p = Program(args, env=env)
        self.programs.append(p)
        return p
