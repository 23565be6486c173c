"""Helpers for end-to-end tests: run the real program inside the private desktop session that
tests/support/display-session.sh provides, and observe it only from outside (X properties,
input, screenshots, D-Bus, the fake server's request log, exit codes).

The page is 420 px wide at start and its look is fixed by its style sheet, so facts that the page
shows only visually are read from pixel colours in known regions: the product green "#17664d" of
the sign-in button, the white task cards on the grey page background, the red error line, the
red confirm button of the quit pop-over. The window's overlay badge is read from _NET_WM_ICON.
"""

import contextlib
import http.server
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.normpath(os.path.join(HERE, "..", ".."))
BIN = os.environ.get("BRIMVALE_BIN", "")
FAKES = os.environ.get("BRIMVALE_FAKES_DIR", os.path.join(SOURCE_DIR, "tests", "fakes"))
FAKE_PORT = int(os.environ.get("BRIMVALE_FAKE_PORT", "47631"))
PLAIN_ICON_PNG = os.path.join(SOURCE_DIR, "icons", "256x256.png")
# Debian's interpreter has python3-gi; the one first on PATH may not.
SYSTEM_PYTHON = "/usr/bin/python3"

sys.path.insert(0, FAKES)
import fake_browser  # noqa: E402
import fake_cloudkit  # noqa: E402

CALLBACK_SCHEME = "cloudkit-icloud.com.vesk.brimvale"
APP_ID = "com.vesk.brimvale.desktop"

# Colours of the page's style sheet (light scheme).
GREEN = (0x17, 0x66, 0x4D)
BACKGROUND = (0xF5, 0xF7, 0xF6)
CARD = (0xFF, 0xFF, 0xFF)
DANGER = (0xC0, 0x39, 0x2B)
CHECK_GREEN = (0x2E, 0x9E, 0x63)


# ---------------------------------------------------------------- waiting and processes

# Every budget below is what an idle machine needs with room to spare; on a loaded machine (2 cores
# and busy loops, or a parallel test run) the same steps take several times longer, so each budget
# is multiplied by this factor. A wait still ends as soon as its state is there: a larger budget
# costs time only when a test fails.
BUDGET_SCALE = float(os.environ.get("BRIMVALE_E2E_BUDGET_SCALE", "3"))


def budget(seconds):
    """`seconds` as this machine's budget (see BUDGET_SCALE)."""
    return seconds * BUDGET_SCALE


def wait_until(predicate, timeout=20.0, interval=0.1, what="condition"):
    """Polls `predicate` until it returns a true value, which is returned; fails when budget(timeout)
    has passed. The pause between polls grows from `interval` to 0.5 s, so that a long wait for a
    screenshot-based state does not take the CPU that the program needs to get there. `what` may be
    a function: it is called for the failure message (so the message tells the state at the end)."""
    limit = budget(timeout)
    deadline = time.monotonic() + limit
    last = None
    pause = interval
    while True:
        last = predicate()
        if last:
            return last
        if time.monotonic() >= deadline:
            text = what() if callable(what) else what
            raise AssertionError(f"timed out after {limit:g} s waiting for {text} (last value: {last!r})")
        time.sleep(pause)
        pause = min(max(pause * 1.5, interval), 0.5)


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def require_tools(*tools):
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        raise AssertionError(f"missing test tools {missing}: run sudo scripts/install-deps.sh --tests")


# GLib's log lines of the levels that tell of a fault, e.g. "(brimvale:123): Gdk-CRITICAL **: ...",
# "GLib-GObject-WARNING **: ..." or, without a log domain, "WARNING **: ...". Messages such as
# "Gtk-Message: ..." and debug output are information, not faults.
GLIB_FAULT = re.compile(r"^.*\b(?:CRITICAL|WARNING|ERROR) \*\*: .*$", re.M)
# Faults of libraries that the program cannot mend, each with the reason it is allowed.
ALLOWED_GLIB_FAULTS = [
    # GTK and WebKit ask a Wayland display's default seat for its keyboard; a headless compositor
    # (weston's headless backend) has no seat, so they log this whatever the program does.
    (r"gdk_seat_get_keyboard: assertion 'GDK_IS_SEAT \(seat\)' failed", "a compositor without a seat"),
]


def glib_faults(output):
    """The lines of `output` that GLib logged as a critical, a warning or an error, but for the
    allowed ones."""
    return [m.group(0) for m in GLIB_FAULT.finditer(output)
            if not any(re.search(pattern, m.group(0)) for pattern, _reason in ALLOWED_GLIB_FAULTS)]


# The signals by which a session or a terminal ends a program.
END_SIGNALS = (signal.SIGTERM, signal.SIGHUP, signal.SIGINT)


class Program:
    """One running copy of the program. `env` adds to the test's environment; a variable given as
    None is taken out of it. The program starts as a desktop starts it, with the default action
    for END_SIGNALS (a test runner may ignore some), but for those in `ignored_signals`, which it
    starts ignoring, as under nohup."""

    def __init__(self, args=(), env=None, ignored_signals=()):
        self.env = dict(os.environ)
        for name, value in (env or {}).items():
            if value is None:
                self.env.pop(name, None)
            else:
                self.env[name] = value

        def signal_dispositions():
            for number in END_SIGNALS:
                signal.signal(number, signal.SIG_IGN if number in ignored_signals else signal.SIG_DFL)

        self.log = tempfile.NamedTemporaryFile(prefix="brimvale-", suffix=".log", delete=False)
        self.proc = subprocess.Popen([BIN, *args], env=self.env, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, preexec_fn=signal_dispositions)
        self.pid = self.proc.pid
        self.killed = False
        self.final_output = None  # kept when the log goes

    def output(self):
        if self.final_output is not None:
            return self.final_output
        with open(self.log.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait(self, timeout=20):
        try:
            return self.proc.wait(timeout=budget(timeout))
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the program (pid {self.pid}) did not end within {budget(timeout):g} s") from None

    def alive(self):
        return self.proc.poll() is None

    def crashed(self):
        """The signal that ended the program when the test did not end it, else None."""
        rc = self.proc.poll()
        return -rc if rc is not None and rc < 0 and not self.killed else None

    def kill(self):
        if self.alive():
            self.killed = True
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=10)
        self.final_output = self.output()
        self.log.close()
        try:
            os.unlink(self.log.name)
        except OSError:
            pass


# ---------------------------------------------------------------- X windows

def on_display(display):
    """The environment of a tool run on X display `display` (None: the session's own)."""
    return {**os.environ, "DISPLAY": display} if display else None


def program_windows(pid, visible_only=True, display=None):
    """Top-level X windows named "Brimvale" that belong to `pid` (on `display`, or the session's).
    GTK's own helper windows (1 x 1 px, off the screen, outside the window manager's care, such as
    those of a drag and drop) carry the name too; they are left out."""
    cmd = ["xdotool", "search"] + (["--onlyvisible"] if visible_only else []) + ["--name", "^Brimvale$"]
    ids = [int(x) for x in run(cmd, env=on_display(display)).stdout.split()]
    return [w for w in ids if window_pid(w, display) == pid and not is_gtk_helper(w, display)]


def is_gtk_helper(wid, display=None):
    """A window of GTK's own: 1 x 1 px and outside the window manager's care. A pop-up menu is
    outside its care too, yet has a size."""
    info = run(["xwininfo", "-id", str(wid)], env=on_display(display)).stdout
    return ("Override Redirect State: yes" in info and re.search(r"^\s*Width: 1$", info, re.M) is not None
            and re.search(r"^\s*Height: 1$", info, re.M) is not None)


def find_window(pid, timeout=20):
    def search():
        ids = program_windows(pid)
        return ids[0] if ids else None

    return wait_until(search, timeout=timeout, what=f"the window of pid {pid}")


def window_pid(wid, display=None):
    r = run(["xprop", "-id", str(wid), "_NET_WM_PID"], env=on_display(display))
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


def is_viewable(wid):
    return "IsViewable" in run(["xwininfo", "-id", str(wid)]).stdout


def click(wid, x, y):
    """A left click at (x, y) in the window's own coordinates. The pointer then moves to the
    window's empty lower-left corner, so that no hover style changes the colours read later."""
    r = run(["xdotool", "mousemove", "--sync", "--window", str(wid), str(x), str(y), "click", "1"])
    if r.returncode != 0:
        raise AssertionError(f"xdotool click failed: {r.stderr}")
    # The click may have ended the program; then there is nothing to move away from.
    run(["xdotool", "mousemove", "--window", str(wid), "3", "600"])


def double_click(wid, x, y, gap_ms):
    """A double click at (x, y) in the window's own coordinates: two left clicks `gap_ms` apart at
    one spot; then the pointer moves away as after click()."""
    r = run(["xdotool", "mousemove", "--sync", "--window", str(wid), str(x), str(y),
             "click", "--repeat", "2", "--delay", str(gap_ms), "1"])
    if r.returncode != 0:
        raise AssertionError(f"xdotool double click failed: {r.stderr}")
    run(["xdotool", "mousemove", "--window", str(wid), "3", "600"])


class ClientListSpy:
    """Records every window that the window manager lists as a client (_NET_CLIENT_LIST) while it
    runs: a window that a program maps shows up here even if it is gone again soon after."""

    def __init__(self):
        self.proc = subprocess.Popen(["xprop", "-root", "-spy", "_NET_CLIENT_LIST"], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)

    def stop(self):
        self.proc.terminate()
        out, _ = self.proc.communicate(timeout=10)
        return {int(x, 16) for x in re.findall(r"0x[0-9a-fA-F]+", out)}


def close_window(wid):
    """Asks the window manager to close the window, as its close button does (WM_DELETE_WINDOW)."""
    r = run(["wmctrl", "-i", "-c", hex(wid)])
    if r.returncode != 0:
        raise AssertionError(f"wmctrl -c failed: {r.stderr}")


# ---------------------------------------------------------------- window icon and overlay

def wm_icon(wid):
    """The window's _NET_WM_ICON as a list of (width, height, ARGB list)."""
    r = run(["xprop", "-len", "100000000", "-id", str(wid), "-notype", "32c", "_NET_WM_ICON"])
    m = re.search(r"=\s*(.*)", r.stdout, re.S)
    if not m:
        return []
    nums = [int(x) for x in re.findall(r"\d+", m.group(1))]
    icons, i = [], 0
    while i + 2 <= len(nums):
        w, h = nums[i], nums[i + 1]
        icons.append((w, h, nums[i + 2:i + 2 + w * h]))
        i += 2 + w * h
    return icons


def image_argb(path):
    """An image file's pixels as a list of ARGB numbers, rows top to bottom."""
    raw = subprocess.run(["convert", path, "-depth", "8", "rgba:-"], capture_output=True, check=True).stdout
    return [(raw[i + 3] << 24) | (raw[i] << 16) | (raw[i + 1] << 8) | raw[i + 2] for i in range(0, len(raw), 4)]


_plain_icon = None


def plain_icon():
    """The application icon's 256 x 256 pixels as ARGB, decoded from icons/256x256.png."""
    global _plain_icon
    if _plain_icon is None:
        _plain_icon = image_argb(PLAIN_ICON_PNG)
    return _plain_icon


def icon_256(wid):
    for w, h, px in wm_icon(wid):
        if w == 256 and h == 256 and len(px) == 256 * 256:
            return px
    return None


def is_red(argb):
    a, r, g, b = argb >> 24, (argb >> 16) & 255, (argb >> 8) & 255, argb & 255
    return a > 200 and r > 170 and g < 110 and b < 100


def overlay_state(wid):
    """"plain" when the icon is the application icon, "badge" when only its lower-right quarter
    differs and holds a red disc, else a description of what is there."""
    px = icon_256(wid)
    if px is None:
        return "no 256 px icon"
    plain = plain_icon()
    if px == plain:
        return "plain"
    outside = sum(1 for i in range(256 * 256) if px[i] != plain[i] and not (i // 256 >= 128 and i % 256 >= 128))
    if outside:
        return f"{outside} pixels differ outside the lower-right quarter"
    red = sum(1 for y in range(128, 256) for x in range(128, 256) if is_red(px[y * 256 + x]))
    # A disc of radius 64 covers about 12,900 pixels; its label takes some of them.
    return "badge" if red > 6000 else f"lower-right quarter changed but only {red} red pixels"


def badge_pixels(wid):
    px = icon_256(wid)
    return None if px is None else tuple(px[y * 256 + x] for y in range(128, 256) for x in range(128, 256))


# The window icon is a list of the sizes that panels, switchers and docks draw. The overlay covers
# a square in the bottom-right corner of each: two thirds of the side at taskbar sizes (32 px and
# below), so that its count stays readable there, and half the side above.
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)


def overlay_side(size):
    return (2 * size + 1) // 3 if size <= 32 else size // 2


def _area_weights(source, target):
    """For each target index, the (source index, covered length) pairs of the source pixels that
    fall into it when `source` pixels are reduced to `target`."""
    scale = source / target
    weights = []
    for t in range(target):
        lo, hi = t * scale, (t + 1) * scale
        weights.append([(s, min(hi, s + 1) - max(lo, s)) for s in range(int(lo), min(source, int(hi) + 1))
                        if min(hi, s + 1) > max(lo, s)])
    return weights


def area_average(argb, source, target):
    """A square ARGB image of side `source` reduced to side `target` by averaging each target pixel's
    whole area, colours weighted by alpha: the reference of a reduction without aliasing."""
    if source == target:
        return list(argb)
    weights = _area_weights(source, target)
    planes = []
    for v in argb:
        a = v >> 24
        planes.append((a, ((v >> 16) & 255) * a, ((v >> 8) & 255) * a, (v & 255) * a))
    rows = []
    for y in range(source):
        row = planes[y * source:(y + 1) * source]
        rows.append([[sum(row[s][c] * k for s, k in wx) for c in range(4)] for wx in weights])
    out = []
    for wy in weights:
        for tx, wx in enumerate(weights):
            acc = [sum(rows[s][tx][c] * k for s, k in wy) for c in range(4)]
            area = sum(k for _, k in wy) * sum(k for _, k in wx)
            if acc[0] <= 0:
                out.append(0)
                continue
            a = min(255, round(acc[0] / area))
            r, g, b = (min(255, round(acc[c] / acc[0])) for c in (1, 2, 3))
            out.append((a << 24) | (r << 16) | (g << 8) | b)
    return out


_plain_icon_sizes = {}


def plain_icon_of_size(size):
    """The application icon reduced to `size` (see area_average), computed once."""
    if size not in _plain_icon_sizes:
        _plain_icon_sizes[size] = area_average(plain_icon(), 256, size)
    return _plain_icon_sizes[size]


def argb_close(p, q, tolerance=4):
    """Whether two ARGB pixels look the same: alpha and the alpha-weighted colours within `tolerance`."""
    pa, qa = p >> 24, q >> 24
    if abs(pa - qa) > tolerance:
        return False
    return all(abs(((p >> s) & 255) * pa - ((q >> s) & 255) * qa) <= tolerance * 255 for s in (16, 8, 0))


def icon_list_state(wid):
    """"plain" when the window icon lists every size of ICON_SIZES, each the application icon
    reduced without aliasing; "badge" when each size is that icon with a red disc exactly over its
    bottom-right overlay square (overlay_side); else a description of what differs."""
    icons = {w: px for w, h, px in wm_icon(wid) if w == h and len(px) == w * h}
    if sorted(icons) != list(ICON_SIZES):
        return f"icon sizes {sorted(icons)}"
    states = set()
    for size in ICON_SIZES:
        px, plain = icons[size], plain_icon_of_size(size)
        corner = size - overlay_side(size)
        changed = [(i % size, i // size) for i in range(size * size) if not argb_close(px[i], plain[i])]
        if not changed:
            states.add("plain")
            continue
        outside = [p for p in changed if p[0] < corner or p[1] < corner]
        if outside:
            return f"{len(outside)} pixels of the {size} px icon differ outside its overlay square, first {outside[0]}"
        red = [(i % size, i // size) for i in range(size * size) if is_red(px[i])]
        side = overlay_side(size)
        box = (min(x for x, _ in red), min(y for _, y in red), max(x for x, _ in red), max(y for _, y in red)) \
            if red else None
        # The disc touches the four edges of its square; its label takes part of it.
        if len(red) < side * side // 2 or box is None or box[0] > corner + 1 or box[1] > corner + 1 \
                or box[2:] != (size - 1, size - 1):
            return f"the {size} px icon's overlay square holds {len(red)} red pixels within {box}"
        states.add("badge")
    return states.pop() if len(states) == 1 else f"some sizes plain, some with a badge"


def red_box(wid, size):
    """Bounding box (x0, y0, x1, y1) of the red pixels of the icon of `size`, or None."""
    for w, h, px in wm_icon(wid):
        if w == size == h:
            red = [(i % size, i // size) for i in range(size * size) if is_red(px[i])]
            if red:
                return min(x for x, _ in red), min(y for _, y in red), max(x for x, _ in red), max(y for _, y in red)
    return None


# ---------------------------------------------------------------- screenshots and the page's layout

class Shot:
    """The window's pixels (RGB, 8 bits a channel)."""

    def __init__(self, wid):
        with tempfile.NamedTemporaryFile(suffix=".ppm") as f:
            # Read from the X server the image has 16 bits a channel unless told otherwise.
            r = run(["import", "-window", str(wid), "-depth", "8", f"ppm:{f.name}"])
            if r.returncode != 0:
                raise AssertionError(f"import failed: {r.stderr}")
            with open(f.name, "rb") as img:
                data = img.read()
        m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
        if not m or m.group(3) != b"255":
            raise AssertionError(f"unexpected screenshot format {data[:20]!r}")
        self.width, self.height = int(m.group(1)), int(m.group(2))
        self.px = data[m.end():]

    def at(self, x, y):
        i = (y * self.width + x) * 3
        return self.px[i], self.px[i + 1], self.px[i + 2]

    def save(self, path):
        with open(path, "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (self.width, self.height) + self.px)

    def matches(self, x, y, rgb, tolerance=6):
        p = self.at(x, y)
        return all(abs(p[k] - rgb[k]) <= tolerance for k in range(3))

    def points(self, rgb, box=None, tolerance=6):
        x0, y0, x1, y1 = box or (0, 0, self.width, self.height)
        return [(x, y) for y in range(y0, min(y1, self.height)) for x in range(x0, min(x1, self.width))
                if self.matches(x, y, rgb, tolerance)]

    def bbox(self, rgb, box=None, tolerance=6):
        pts = self.points(rgb, box, tolerance)
        if not pts:
            return None
        xs, ys = [p[0] for p in pts], [p[1] for p in pts]
        return min(xs), min(ys), max(xs), max(ys), len(pts)

    # -- the page --

    def signin_button(self):
        """Bounding box of the green sign-in button below the header, or None. The header's
        product name is green too, but it is text of a few hundred pixels above y = 50."""
        box = self.bbox(GREEN, (0, 50, self.width, self.height), tolerance=4)
        if box and box[4] > 2000:  # a filled button of about 160 x 38 px
            return box
        return None

    def header_buttons(self):
        """Centres of the symbol buttons at the right end of the header, left to right: ⓘ, ⟳ and,
        where the quit button is shown, ⏻."""
        cols = []
        for x in range(200, self.width):
            if any(not self.matches(x, y, BACKGROUND, 12) for y in range(12, 44)):
                cols.append(x)
        groups = []
        for x in cols:
            if groups and x - groups[-1][-1] <= 3:
                groups[-1].append(x)
            else:
                groups.append([x])
        centres = []
        for g in groups:
            if g[-1] - g[0] > 40:  # no button is this wide: the page is not painted yet
                return []
            ys = [y for y in range(12, 44) for x in g if not self.matches(x, y, BACKGROUND, 12)]
            centres.append(((g[0] + g[-1]) // 2, (min(ys) + max(ys)) // 2))
        return centres

    def painted(self):
        """True once the page is drawn: the product name shows in green in the header."""
        return len(self.points(GREEN, (0, 0, 120, 50), tolerance=4)) > 50

    def count_extent(self):
        """Width in pixels of the task count text in the header (0 when it is empty). The text
        starts right after the product name, which ends before x = 92, and the buttons start right
        of x = 280."""
        xs = [x for x in range(92, 280) for y in range(12, 44) if not self.matches(x, y, BACKGROUND, 12)]
        return max(xs) - min(xs) + 1 if xs else 0

    def task_rows(self):
        """(top, bottom) of each white task card, top to bottom (x = 22 lies inside a card, left of
        its title)."""
        rows, start = [], None
        for y in range(50, self.height):
            white = self.matches(22, y, CARD, 2)
            if white and start is None:
                start = y
            elif not white and start is not None:
                if y - start >= 20:
                    rows.append((start, y - 1))
                start = None
        if start is not None and self.height - start >= 20:
            rows.append((start, self.height - 1))
        return rows

    def row_buttons(self, row):
        """Centres of the glyphs of a task card's buttons, left to right: copy (⧉ or ✓), delete."""
        top, bottom = row
        cols = [x for x in range(300, 400)
                if any(not self.matches(x, y, CARD, 30) for y in range(top + 3, bottom - 2))]
        groups = []
        for x in cols:
            if groups and x - groups[-1][-1] <= 4:
                groups[-1].append(x)
            else:
                groups.append([x])
        return [((g[0] + g[-1]) // 2, (top + bottom) // 2) for g in groups]

    def row_delete_button(self, row):
        buttons = self.row_buttons(row)
        if len(buttons) < 2:
            raise AssertionError(f"no copy and delete buttons found in the row {row}: {buttons}")
        return buttons[-1]

    def row_copy_button(self, row):
        buttons = self.row_buttons(row)
        if len(buttons) < 2:
            raise AssertionError(f"no copy and delete buttons found in the row {row}: {buttons}")
        return buttons[-2]

    def title_extent(self, row):
        """Rightmost x of the dark title text in a task card (the buttons are drawn lighter)."""
        top, bottom = row
        right = None
        for y in range(top, bottom + 1):
            for x in range(20, 330):
                r, g, b = self.at(x, y)
                if r < 90 and g < 90 and b < 90:
                    right = x if right is None else max(right, x)
        return right

    def error_line(self):
        """Bounding box of the red error text below the header, or None."""
        box = self.bbox(DANGER, (0, 50, self.width, self.height), tolerance=40)
        return box if box and box[4] > 30 else None

    def text_rows(self, box):
        """Rows (y) within `box` that hold anything but the page background: text, for instance."""
        x0, y0, x1, y1 = box
        return [y for y in range(y0, min(y1, self.height))
                if any(not self.matches(x, y, BACKGROUND, 24) for x in range(x0, min(x1, self.width)))]

    def danger_button(self):
        """Bounding box of the quit pop-over's red "終了する" button, or None: the rows of the
        pop-over's area that hold a long run of the danger red (red text holds only short ones)."""
        pts = self.points(DANGER, (160, 40, self.width, 260), tolerance=4)
        per_row = {}
        for x, y in pts:
            per_row.setdefault(y, []).append(x)
        rows = {y: xs for y, xs in per_row.items() if len(xs) > 30}
        if len(rows) < 10:
            return None
        xs = [x for xss in rows.values() for x in xss]
        return min(xs), min(rows), max(xs), max(rows), len(xs)


# ---------------------------------------------------------------- the fake CloudKit server

class FakeCloudKit:
    """The fake CloudKit Web Services server on 127.0.0.1 (the program's page is built for FAKE_PORT)."""

    def __init__(self, port=None, args=()):
        port = FAKE_PORT if port is None else port
        self.proc = subprocess.Popen([sys.executable, os.path.join(FAKES, "fake_cloudkit.py"), "--port", str(port),
                                      *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline().strip()
        if not line:
            self.proc.wait(timeout=10)
            raise AssertionError(f"the fake CloudKit server did not start on port {port} "
                                 f"(exit {self.proc.returncode}; is the port taken?)")
        self.port = int(line)
        self.base = f"http://127.0.0.1:{self.port}"

    def control(self, path, body=None, method=None):
        return fake_cloudkit.control(self.base, path, body, method, timeout=budget(10))

    def log(self):
        return self.control("log")

    def clear_log(self):
        self.control("log", method="DELETE")

    def set_tasks(self, tasks):
        return self.control("tasks", tasks)

    def tasks(self):
        return self.control("tasks")

    def set_tokens(self, tokens):
        self.control("tokens", tokens)

    def set_redirect(self, url):
        self.control("redirect-url", {"url": url})

    def add_fault(self, **fault):
        self.control("fault", fault)

    def clear_faults(self):
        self.control("faults", method="DELETE")

    @contextlib.contextmanager
    def fault(self, **fault):
        """The fault for the block, cleared when it ends however it ends (a failed subtest leaves
        no fault behind for the next one)."""
        self.add_fault(**fault)
        try:
            yield
        finally:
            self.clear_faults()

    def wait_for(self, predicate, timeout=20, what="requests"):
        """Waits until predicate(log) is true; returns the log."""
        def check():
            log = self.log()
            return log if predicate(log) else None
        return wait_until(check, timeout=timeout, what=what)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


def with_token(entry):
    return entry["query"].get("ckWebAuthToken")


def form_encode(text):
    """application/x-www-form-urlencoded as the URL Standard serialises it (what the page's
    URLSearchParams writes): alphanumerics and *-._ stay, space is +, the rest %XX upper case."""
    out = []
    for b in text.encode("utf-8"):
        c = chr(b)
        if c.isascii() and (c.isalnum() or c in "*-._"):
            out.append(c)
        elif c == " ":
            out.append("+")
        else:
            out.append("%%%02X" % b)
    return "".join(out)


def callback_url(token):
    return f"{CALLBACK_SCHEME}://callback?ckWebAuthToken={form_encode(token)}"


def make_tasks(n, start=1_700_000_000_000, prefix="Task"):
    return [{"recordName": f"REC-{i:04d}", "title": f"{prefix} {i}", "created": start + i * 1000} for i in range(n)]


# ---------------------------------------------------------------- another web site, another program

class RemoteSite:
    """A web site on 127.0.0.1 that is not the program's: serves a page titled "remote" (magenta)
    at every path and records each request's path."""

    def __init__(self):
        requests = self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                requests.append(self.path)
                body = b"<!DOCTYPE html><title>remote</title><body style='background:#f0f'>remote page</body>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_POST = do_GET

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.server.server_address[1]}{path}"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class DragSource:
    """Another program's window that offers `link` for dragging (tests/e2e/drag_source.py), placed
    right of the program's window, and a real drag of it by the pointer (xdotool)."""

    TITLE = "drag source"

    def __init__(self, link):
        probe = "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk"
        if not os.access(SYSTEM_PYTHON, os.X_OK) or run([SYSTEM_PYTHON, "-c", probe]).returncode != 0:
            raise AssertionError("python3-gi or gir1.2-gtk-3.0 is missing: run sudo scripts/install-deps.sh --tests")
        self.proc = subprocess.Popen([SYSTEM_PYTHON, os.path.join(HERE, "drag_source.py"), link],
                                     stdout=subprocess.PIPE, text=True)
        self.events = []
        try:
            self.next_event("ready")
            ids = run(["xdotool", "search", "--onlyvisible", "--name", f"^{self.TITLE}$"]).stdout.split()
            if not ids:
                raise AssertionError("the drag source's window is not on the screen")
            self.wid = int(ids[0])
            xdotool("windowmove", "--sync", str(self.wid), "900", "100")
        except BaseException:
            self.stop()
            raise

    def next_event(self, kind, timeout=20, while_waiting=None):
        """The first line of the source that starts with `kind` (earlier lines are kept in
        self.events); `while_waiting` runs between polls."""
        def poll():
            while select.select([self.proc.stdout], [], [], 0)[0]:
                line = self.proc.stdout.readline()
                if not line:
                    break
                self.events.append(line.strip())
            for i, line in enumerate(self.events):
                if line.split()[0] == kind:
                    del self.events[:i + 1]
                    return line
            if while_waiting:
                while_waiting()
            return None
        return wait_until(poll, timeout=timeout, interval=0.05,
                          what=lambda: f"the drag source to say {kind!r} (it said {self.events})")

    def drag_onto(self, wid, x, y):
        """Presses the button on the link, drags it onto (x, y) of window `wid` and lets go there.
        Returns the source's last word: "end yes" when the window took the drop."""
        xdotool("mousemove", "--sync", "--window", str(self.wid), "120", "80", "mousedown", "1")
        # Past GTK's drag threshold, still over the source: the drag begins.
        for step in range(1, 5):
            xdotool("mousemove", "--sync", "--window", str(self.wid), str(120 - 8 * step), "80")
        wiggle = [0]

        def move_over_target():
            # Every move sends the window the drag's position; it asks for the link once it
            # follows the drag.
            wiggle[0] ^= 1
            xdotool("mousemove", "--sync", "--window", str(wid), str(x + wiggle[0]), str(y))
        move_over_target()
        self.next_event("get", while_waiting=move_over_target)
        for _ in range(3):
            move_over_target()
        xdotool("mouseup", "1")
        return self.next_event("end")

    def stop(self):
        run(["xdotool", "mouseup", "1"])  # never leave the button held for the next step
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


def xdotool(*args):
    r = run(["xdotool", *args])
    if r.returncode != 0:
        raise AssertionError(f"xdotool {' '.join(args)} failed: {r.stderr}")


# ---------------------------------------------------------------- the fake desktop tray

class TrayWatcher:
    """A fake StatusNotifierWatcher on the session bus (tests/e2e/sni_watcher.py), so that the
    program's tray icon registers as it does on a desktop with a tray."""

    def __init__(self):
        if not os.access(SYSTEM_PYTHON, os.X_OK) or run([SYSTEM_PYTHON, "-c", "import gi"]).returncode != 0:
            raise AssertionError("python3-gi is missing: run sudo scripts/install-deps.sh --tests")
        self.proc = subprocess.Popen([SYSTEM_PYTHON, os.path.join(HERE, "sni_watcher.py")], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline().strip()
        if first != "ready":
            raise AssertionError(f"the fake tray watcher did not start: {first!r} {self.proc.stderr.read()}")
        self.items = []

    def wait_item(self, timeout=20):
        """The (bus name, object path) of the first registered tray item."""
        def poll():
            while select.select([self.proc.stdout], [], [], 0)[0]:
                line = self.proc.stdout.readline()
                if not line:
                    break
                self.items.append(json.loads(line))
            return self.items[0] if self.items else None
        item = wait_until(poll, timeout=timeout, what="a tray item registering with the watcher")
        return item["sender"], item["path"]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()


def gdbus_call(dest, path, method, *args):
    r = run(["gdbus", "call", "--session", "--dest", dest, "--object-path", path, "--method", method, "--", *args],
            timeout=budget(20))
    if r.returncode != 0:
        raise AssertionError(f"gdbus call {method} on {dest} {path} failed: {r.stderr.strip()}")
    return r.stdout.strip()


def bus_name_of_pid(pid):
    """The unique session-bus name that process `pid` owns."""
    out = gdbus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames")
    for name in re.findall(r"'(:[0-9.]+)'", out):
        r = run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                 "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", name])
        m = re.search(r"uint32 (\d+)", r.stdout)
        if m and int(m.group(1)) == pid:
            return name
    return None


def tray_menu(bus_name, menu_path):
    """[(id, label, enabled)] of the top level of a com.canonical.dbusmenu menu."""
    out = gdbus_call(bus_name, menu_path, "com.canonical.dbusmenu.GetLayout", "0", "-1", "[]")
    items = []
    for m in re.finditer(r"\((\d+), \{([^{}]*)\}, @av \[\]\)", out):
        props = m.group(2)
        label = re.search(r"'label': <'([^']*)'>", props)
        enabled = re.search(r"'enabled': <(true|false)>", props)
        visible = re.search(r"'visible': <(true|false)>", props)
        if visible and visible.group(1) == "false":
            continue
        items.append((int(m.group(1)), label.group(1) if label else None,
                      enabled is None or enabled.group(1) == "true"))
    return items


def tray_click(bus_name, menu_path, item_id, ends_program=False):
    """Clicks a tray menu item. An item that ends the program may end it before the click's
    D-Bus reply is sent; with ends_program that missing reply is no error."""
    try:
        gdbus_call(bus_name, menu_path, "com.canonical.dbusmenu.Event", str(item_id), "clicked", "<int32 0>", "0")
    except AssertionError as e:
        if not (ends_program and "NoReply" in str(e)):
            raise


def dbus_property(bus_name, path, interface, name):
    return gdbus_call(bus_name, path, "org.freedesktop.DBus.Properties.Get", interface, name)


# ---------------------------------------------------------------- the count badge of docks

# Where the program's launcher entry (com.canonical.Unity.LauncherEntry) answers "Query".
LAUNCHER_ENTRY_PATH = "/com/canonical/unity/launcherentry/brimvale"
# Docks know the application by the name of its desktop entry, the one in packaging/.
DESKTOP_ENTRIES = sorted(f for f in os.listdir(os.path.join(SOURCE_DIR, "packaging")) if f.endswith(".desktop"))
APP_URI = "application://" + DESKTOP_ENTRIES[0] if len(DESKTOP_ENTRIES) == 1 else None
LAUNCHER_SCRIPT = os.path.join(HERE, "launcher_entry.py")


def require_python_gi():
    if not os.access(SYSTEM_PYTHON, os.X_OK) or run([SYSTEM_PYTHON, "-c", "import gi"]).returncode != 0:
        raise AssertionError("python3-gi is missing: run sudo scripts/install-deps.sh --tests")


def launcher_count(entry):
    """(count, count-visible) of an update or a queried entry, when both have the types a dock
    reads (int64 and boolean); else a description of what is there."""
    props = entry["properties"]
    count, visible = props.get("count"), props.get("count-visible")
    if count is None or visible is None or count[0] != "x" or visible[0] != "b":
        return f"unexpected properties {props}"
    return count[1], visible[1]


class LauncherListener:
    """Watches the session bus for the "Update" signals of launcher entries, as a running dock does
    (tests/e2e/launcher_entry.py). `as_dock`: it also takes the bus name that a dock takes when it
    starts (com.canonical.Unity)."""

    def __init__(self, as_dock=False):
        require_python_gi()
        self.proc = subprocess.Popen([SYSTEM_PYTHON, LAUNCHER_SCRIPT, "listen", *(["--as-dock"] if as_dock else [])],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Lines are taken from the pipe's bytes as they come: a buffered reader could hold a second
        # update behind the first, where select() no longer sees it, until a third one arrives.
        self.pending = b""
        self.seen = []
        self.name = None  # its unique bus name, from its "ready" line

        def started():
            for line in self._lines():
                words = line.split()
                if self.name is None and words[:1] == ["ready"] and len(words) == 2:
                    self.name = words[1]
                else:
                    # As a dock, an update addressed to it can come before "ready": the program
                    # answers the name's new owner at once.
                    self.seen.append(json.loads(line))
            return self.name is not None or self.proc.poll() is not None
        wait_until(started, timeout=20, what="the launcher entry listener to start")
        if self.name is None:
            self.proc.kill()
            _, err = self.proc.communicate(timeout=10)
            raise AssertionError(f"the launcher entry listener did not start: {err!r}")

    def _lines(self):
        """The whole lines that have arrived since the last call."""
        fd = self.proc.stdout.fileno()
        while select.select([fd], [], [], 0)[0]:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            self.pending += chunk
        *lines, self.pending = self.pending.split(b"\n")
        return [line.decode() for line in lines]

    def updates(self):
        self.seen += [json.loads(line) for line in self._lines()]
        return list(self.seen)

    def wait_count(self, count, timeout=20):
        """Waits until the latest update says `count`, shown when it is above 0; returns it."""
        want = (count, count > 0)

        def latest():
            seen = self.updates()
            return seen[-1] if seen and launcher_count(seen[-1]) == want else None
        return wait_until(latest, timeout=timeout, what=lambda: f"a launcher entry update {want} "
                          f"(latest: {launcher_count(self.seen[-1]) if self.seen else None})")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()
        self.proc.stderr.close()


def launcher_query(bus_name):
    """What a dock that starts now learns from the program at `bus_name`: {"signature", "entries"}."""
    require_python_gi()
    r = run([SYSTEM_PYTHON, LAUNCHER_SCRIPT, "query", bus_name, LAUNCHER_ENTRY_PATH], timeout=budget(20))
    if r.returncode != 0:
        raise AssertionError(f"Query on {bus_name} {LAUNCHER_ENTRY_PATH} failed: {r.stderr.strip()}")
    return json.loads(r.stdout)


# ---------------------------------------------------------------- the test base

def data_dirs_without_applications(base):
    """XDG_DATA_DIRS for the program: mirrors of the system's data folders (MIME database, icons,
    schemas, which GTK needs) under `base`, without their applications/. Only the test's own
    desktop entries then handle links: a browser installed on the machine must not stand in for
    the fake one, nor for one that a test breaks."""
    mirrors = []
    system = os.environ.get("XDG_DATA_DIRS") or "/usr/local/share:/usr/share"
    for i, folder in enumerate(d for d in system.split(":") if os.path.isdir(d)):
        mirror = os.path.join(base, f"system-data-{i}")
        os.makedirs(mirror)
        for name in os.listdir(folder):
            if name != "applications":
                os.symlink(os.path.join(folder, name), os.path.join(mirror, name))
        mirrors.append(mirror)
    return ":".join(mirrors)


class DesktopTest(unittest.TestCase):
    """Base class: checks the session, gives each test private XDG folders (so each starts with no
    saved sign-in and its own single-instance lock), the fake CloudKit server and a fake default
    browser, and cleans up the programs it started."""

    signed_in_token = "3f+Ab/cd=Ef+g/h=="
    # Command-line options of the fake CloudKit server (see fake_cloudkit.py).
    server_args = ()

    @classmethod
    def setUpClass(cls):
        if not BIN or not os.access(BIN, os.X_OK):
            raise AssertionError(f"BRIMVALE_BIN does not name the built program: {BIN!r}")
        if not os.environ.get("DISPLAY"):
            raise AssertionError("no DISPLAY: run through tests/support/display-session.sh")
        if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            raise AssertionError("no D-Bus session: run through tests/support/display-session.sh")
        require_tools("xdotool", "xprop", "xwininfo", "wmctrl", "import", "convert", "gdbus")

    def setUp(self):
        self.programs = []
        self.dir = tempfile.mkdtemp(prefix="brimvale-e2e-")
        self.xdg = {name: os.path.join(self.dir, name) for name in ("data", "cache", "config", "runtime")}
        for path in self.xdg.values():
            os.makedirs(path, mode=0o700)
        self.env = {"XDG_DATA_HOME": self.xdg["data"], "XDG_CACHE_HOME": self.xdg["cache"],
                    "XDG_CONFIG_HOME": self.xdg["config"], "XDG_RUNTIME_DIR": self.xdg["runtime"],
                    "XDG_DATA_DIRS": data_dirs_without_applications(self.dir),
                    "GTK_THEME": "Adwaita", "NO_AT_BRIDGE": "1"}
        self.browser_log = os.path.join(self.dir, "browser.jsonl")
        self.browser_config = os.path.join(self.dir, "browser.json")
        fake_browser.write_desktop_entry(self.xdg["data"], self.xdg["config"], self.browser_log, self.browser_config)
        self.server = FakeCloudKit(args=self.server_args)
        self.addCleanup(self.server.stop)

    def tearDown(self):
        crashes = [(p.pid, p.crashed(), p.output()) for p in self.programs if p.crashed()]
        faults = [(p.pid, glib_faults(p.output())) for p in self.programs]
        for p in self.programs:
            if p.alive() and os.environ.get("BRIMVALE_E2E_KEEP_SHOTS"):
                for wid in program_windows(p.pid):
                    Shot(wid).save(os.path.join(os.environ["BRIMVALE_E2E_KEEP_SHOTS"], f"{self.id()}-{wid}.ppm"))
        for p in self.programs:
            p.kill()
        shutil.rmtree(self.dir, ignore_errors=True)
        # A program that died of a signal fails the test, whatever else it checked.
        for pid, sig, output in crashes:
            self.fail(f"the program (pid {pid}) died of signal {sig}; its output: {output!r}")
        # So does a critical or a warning that GLib or a library logged in the program.
        for pid, lines in faults:
            if lines:
                self.fail(f"the program (pid {pid}) logged GLib faults: {lines}")

    # -- programs --

    def start(self, *args, env=None, ignored_signals=()):
        p = Program(args, env={**self.env, **(env or {})}, ignored_signals=ignored_signals)
        self.programs.append(p)
        return p

    def start_with_window(self):
        p = self.start()
        return p, find_window(p.pid)

    # -- the fake browser --

    def browser_events(self, kind=None):
        return [e for e in fake_browser.read_log(self.browser_log) if kind is None or e["event"] == kind]

    def browser_calls_back(self, url):
        with open(self.browser_config, "w", encoding="utf-8") as f:
            json.dump({"callback": {"program": BIN, "url": url}}, f)

    # -- page states seen from outside --

    def wait_signin_view(self, wid, timeout=20):
        return wait_until(lambda: Shot(wid).signin_button(), timeout=timeout, what="the sign-in button")

    def wait_rows(self, wid, count, timeout=20):
        found = []

        def check():
            shot = Shot(wid)
            found[:] = [shot.task_rows()]
            return shot.painted() and len(found[0]) == count
        wait_until(check, timeout=timeout, what=f"{count} task rows")
        return found[0]

    def wait_overlay(self, wid, state, timeout=20):
        return wait_until(lambda: overlay_state(wid) == state, timeout=timeout,
                          what=lambda: f"the window icon to be {state} (now {overlay_state(wid)})")

    def quit_from_page(self, program, wid):
        """⏻ then "終了する"; returns the exit code."""
        click(wid, *self.header_button(wid, "quit"))
        box = wait_until(lambda: Shot(wid).danger_button(), what="the quit pop-over's confirm button")
        click(wid, (box[0] + box[2]) // 2, (box[1] + box[3]) // 2)
        return program.wait(20)

    def header_button(self, wid, which):
        """Centre of "version" (ⓘ), "refresh" (⟳) or "quit" (⏻) in the header."""
        index = {"version": 0, "refresh": 1, "quit": 2}[which]
        # Polled: a window that was just shown again may not have painted its page yet.
        needed = max(2, index + 1)  # ⓘ and ⟳ are always there
        buttons = wait_until(lambda: (lambda b: b if len(b) >= needed else None)(Shot(wid).header_buttons()),
                             timeout=10, what=f"the {which} button in the header")
        return buttons[index]

    def click_refresh(self, wid):
        click(wid, *self.header_button(wid, "refresh"))

    def sign_in(self, program, wid, token=None):
        """Runs the whole browser sign-in from the sign-in view; returns when the program's
        requests carry the token."""
        token = token or self.signed_in_token
        self.server.set_tokens([token])
        self.browser_calls_back(callback_url(token))
        button = self.wait_signin_view(wid)
        click(wid, (button[0] + button[2]) // 2, (button[1] + button[3]) // 2)
        self.server.wait_for(lambda log: any(with_token(e) == token for e in log), timeout=30,
                             what="a request carrying the new token")
        return token
