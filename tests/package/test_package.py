"""The Debian package, built by CPack from this build tree's program and unpacked into a temporary
root with `dpkg-deb -x`; nothing is installed on the machine. Checked from outside: its files and
control data, its dependencies against the libraries the binary links, its desktop entry as the
default handler of the sign-in scheme, and a callback URL reaching the running packaged program
through `gio open`, as a browser's hand-off does.

Runs inside tests/support/display-session.sh. The packaged program is the shipped build, whose page
talks to the real CloudKit endpoint: its HTTPS goes to a refusing proxy on 127.0.0.1 instead.
"""

import glob
import gzip
import io
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import unittest
from xml.etree import ElementTree

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from harness import (ClientListSpy, close_window, find_window, is_minimized, is_viewable,  # noqa: E402
                     program_windows, require_tools, run, wait_until)

BUILD_DIR = os.environ.get("BRIMVALE_BUILD_DIR", "")
SHIPPED_BIN = os.environ.get("BRIMVALE_BIN", "")
E2E_BIN = os.environ.get("BRIMVALE_E2E_BIN", "")
CPACK = os.environ.get("BRIMVALE_CPACK", "cpack")
VERSION = os.environ.get("BRIMVALE_VERSION", "")

SCHEME = "cloudkit-icloud.com.vesk.brimvale"
SCHEME_TYPE = "x-scheme-handler/" + SCHEME
DESKTOP_ID = "com.vesk.brimvale.desktop.desktop"
ENTRY = "usr/share/applications/" + DESKTOP_ID
EXPECTED_FILES = {
    "usr/bin/brimvale",
    ENTRY,
    "usr/share/metainfo/com.vesk.brimvale.desktop.metainfo.xml",
    "usr/share/icons/hicolor/32x32/apps/brimvale.png",
    "usr/share/icons/hicolor/128x128/apps/brimvale.png",
    "usr/share/icons/hicolor/256x256/apps/brimvale.png",
    "usr/share/man/man1/brimvale.1.gz",
    "usr/share/doc/brimvale/copyright",
    "usr/share/doc/brimvale/changelog.gz",
}
# Besides the libraries: the page's fonts, and the trigger owner that makes the scheme resolve.
EXTRA_DEPENDS = {"fonts-noto-cjk", "fonts-noto-color-emoji", "fonts-symbola", "desktop-file-utils"}


def check(cmd, **kw):
    r = run(cmd, **kw)
    if r.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)} failed ({r.returncode}): {r.stdout}{r.stderr}")
    return r.stdout


def build_id(path):
    m = re.search(r"Build ID: ([0-9a-f]+)", check(["readelf", "-n", path]))
    if not m:
        raise AssertionError(f"{path} has no build id")
    return m.group(1)


def desktop_entry(path):
    """The [Desktop Entry] group's keys."""
    keys, in_group = {}, False
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                in_group = line == "[Desktop Entry]"
            elif in_group and "=" in line and not line.startswith("#"):
                k, v = line.split("=", 1)
                keys[k.strip()] = v.strip()
    return keys


def owning_package(library):
    """The Debian package that ships `library` (a path the dynamic linker resolved)."""
    candidates = [library, os.path.realpath(library)]
    # Merged /usr: dpkg knows each file under one of its two names.
    candidates += [c[len("/usr"):] if c.startswith("/usr/") else "/usr" + c for c in list(candidates)]
    for c in candidates:
        r = run(["dpkg", "-S", c])
        if r.returncode == 0:
            return r.stdout.split(":", 1)[0].strip()
    raise AssertionError(f"no installed package ships {library} (looked for {candidates})")


class RefusingProxy:
    """An HTTP proxy on 127.0.0.1 that records each request line and answers 502."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.requests = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(10)
                data = b""
                try:
                    while b"\r\n\r\n" not in data:
                        chunk = conn.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                    self.requests.append(data.split(b"\r\n", 1)[0].decode("latin-1"))
                    conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                except OSError:
                    pass

    def stop(self):
        self.sock.close()


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_tools(CPACK, "dpkg-deb", "dpkg-shlibdeps", "file", "update-desktop-database",
                      "desktop-file-validate", "appstreamcli", "lintian", "gio", "readelf", "objdump")
        if not (BUILD_DIR and SHIPPED_BIN and E2E_BIN and VERSION):
            raise AssertionError("run through ctest: BRIMVALE_BUILD_DIR, BRIMVALE_BIN, BRIMVALE_E2E_BIN and "
                                 "BRIMVALE_VERSION name the build tree")
        cls.tmp = tempfile.mkdtemp(prefix="brimvale-package-")
        started = time.monotonic()
        check([CPACK, "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
               "-B", os.path.join(cls.tmp, "out")], timeout=300)
        print(f"\npackage built in {time.monotonic() - started:.1f} s", file=sys.stderr)
        debs = glob.glob(os.path.join(cls.tmp, "out", "*.deb"))
        if len(debs) != 1:
            raise AssertionError(f"expected one package, found {debs}")
        cls.deb = debs[0]
        cls.root = os.path.join(cls.tmp, "root")
        check(["dpkg-deb", "-x", cls.deb, cls.root])
        check(["update-desktop-database", os.path.join(cls.root, "usr/share/applications")])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def field(self, name):
        return check(["dpkg-deb", "-f", self.deb, name]).strip()

    def desktop_env(self, system_data=False):
        """The unpacked root as the system data folder (first, with system_data: GTK needs the
        system's MIME database to run), empty private user and config folders (no mimeapps.list
        from anywhere else), and its usr/bin first on PATH for the entry's Exec."""
        private = tempfile.mkdtemp(dir=self.tmp)
        self.addCleanup(shutil.rmtree, private, ignore_errors=True)
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        for d in ("data", "config", "config-dirs"):
            os.mkdir(os.path.join(private, d))
        data_dirs = [os.path.join(self.root, "usr/share")] + (["/usr/share"] if system_data else [])
        env.update(XDG_DATA_DIRS=os.pathsep.join(data_dirs),
                   XDG_DATA_HOME=os.path.join(private, "data"),
                   XDG_CONFIG_HOME=os.path.join(private, "config"),
                   XDG_CONFIG_DIRS=os.path.join(private, "config-dirs"),
                   PATH=os.path.join(self.root, "usr/bin") + os.pathsep + os.environ["PATH"])
        return env

    # ------------------------------------------------------------------ the package itself

    def test_files_control_data_and_lint(self):
        listing = check(["dpkg-deb", "-c", self.deb]).splitlines()
        files = {line.split()[-1].lstrip("./") for line in listing if not line.startswith("d")}
        self.assertEqual(files, EXPECTED_FILES)
        self.assertTrue(any(line.startswith("-rwxr-xr-x root/root") and line.endswith("./usr/bin/brimvale")
                            for line in listing), listing)

        self.assertEqual(self.field("Package"), "brimvale")
        self.assertEqual(self.field("Version"), VERSION)
        self.assertEqual(self.field("Architecture"), check(["dpkg", "--print-architecture"]).strip())
        # The desktop database and the icon cache are the triggers' work: no maintainer scripts.
        control = subprocess.run(["dpkg-deb", "--ctrl-tarfile", self.deb], capture_output=True, check=True).stdout
        with tarfile.open(fileobj=io.BytesIO(control)) as tar:
            members = {m.name.lstrip("./") for m in tar.getmembers() if m.isfile()}
        self.assertEqual(members, {"control", "md5sums"})

        # The shipped program, not the variant that the end-to-end tests build for the fake server.
        packaged = os.path.join(self.root, "usr/bin/brimvale")
        self.assertEqual(build_id(packaged), build_id(SHIPPED_BIN))
        self.assertNotEqual(build_id(packaged), build_id(E2E_BIN))
        self.assertNotIn(".debug_info", check(["objdump", "-h", packaged]), "the packaged binary is stripped")

        for name, cmd in [
            ("desktop entry", ["desktop-file-validate", os.path.join(self.root, ENTRY)]),
            ("metainfo", ["appstreamcli", "validate", "--no-net",
                          os.path.join(self.root, "usr/share/metainfo/com.vesk.brimvale.desktop.metainfo.xml")]),
            ("lintian", ["lintian", "--fail-on", "error,warning", self.deb]),
        ]:
            with self.subTest(name):
                r = run(cmd)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_depends_name_the_linked_libraries(self):
        depends = {alt.split()[0].split(":")[0] for dep in self.field("Depends").split(",")
                   for alt in dep.split("|") if alt.strip()}
        packaged = os.path.join(self.root, "usr/bin/brimvale")
        needed = re.findall(r"^\s*NEEDED\s+(\S+)", check(["objdump", "-p", packaged]), re.M)
        self.assertIn("libwebkit2gtk-4.1.so.0", needed)
        resolved = dict(re.findall(r"^\s*(\S+) => (/\S+)", check(["ldd", packaged]), re.M))
        for soname in needed:
            with self.subTest(soname):
                self.assertIn(soname, resolved, "the dynamic linker finds every library the binary names")
                self.assertIn(owning_package(resolved[soname]), depends)
        self.assertLessEqual(EXTRA_DEPENDS, depends)

    def test_the_man_page_and_the_metainfo_name_the_packaged_version(self):
        with gzip.open(os.path.join(self.root, "usr/share/man/man1/brimvale.1.gz"), "rt", encoding="utf-8") as f:
            title = f.readline()
        self.assertRegex(title, rf'^\.TH BRIMVALE 1 \S+ "Brimvale {re.escape(VERSION)}" ')
        metainfo = ElementTree.parse(os.path.join(self.root, "usr/share/metainfo/com.vesk.brimvale.desktop.metainfo.xml"))
        newest = metainfo.getroot().find("releases/release")
        self.assertIsNotNone(newest)
        self.assertEqual(newest.get("version"), VERSION)

    # ------------------------------------------------------------------ the desktop

    def test_the_entry_is_the_default_handler_of_the_sign_in_scheme(self):
        entry = desktop_entry(os.path.join(self.root, ENTRY))
        self.assertEqual(entry["Exec"], "brimvale %u")
        self.assertIn(SCHEME_TYPE, entry["MimeType"].split(";"))
        # Only the unpacked root holds desktop entries here, so the id names the packaged one.
        out = check(["gio", "mime", SCHEME_TYPE], env=self.desktop_env())
        self.assertIn(f"Default application for “{SCHEME_TYPE}”: {DESKTOP_ID}", out)

    def test_a_callback_url_opened_on_the_desktop_reaches_the_running_packaged_program(self):
        require_tools("xprop", "xdotool", "wmctrl")
        proxy = RefusingProxy()
        self.addCleanup(proxy.stop)
        env = self.desktop_env(system_data=True)
        for name in ("https_proxy", "http_proxy", "all_proxy"):
            env[name] = f"http://127.0.0.1:{proxy.port}"
        packaged = os.path.join(self.root, "usr/bin/brimvale")
        self.assertEqual(shutil.which("brimvale", path=env["PATH"]), packaged, "the entry's Exec finds the package")

        log = open(os.path.join(self.tmp, "first.log"), "w+")
        self.addCleanup(log.close)
        first = subprocess.Popen([packaged], env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: first.poll() is None and (first.kill(), first.wait()))
        wid = find_window(first.pid, timeout=60)

        # Docks group the window under the entry that names its class.
        wm_class = re.findall(r'"([^"]*)"', check(["xprop", "-id", str(wid), "WM_CLASS"]))
        startup_class = desktop_entry(os.path.join(self.root, ENTRY))["StartupWMClass"]
        self.assertEqual(wm_class, [startup_class, startup_class])

        # The shipped page asks the real endpoint whether the user is signed in.
        wait_until(lambda: "CONNECT api.apple-cloudkit.com:443 HTTP/1.1" in proxy.requests, timeout=60,
                   what="the program's first CloudKit request at the proxy")

        close_window(wid)
        wait_until(lambda: is_minimized(wid), what="the window to be minimised")
        spy = ClientListSpy()
        try:
            r = run([sys.executable, os.path.join(HERE, "reap.py"), "gio", "open",
                     f"{SCHEME}://callback?ckWebAuthToken=x"], env=env, timeout=120)
            # Shown again by the hand-over.
            wait_until(lambda: not is_minimized(wid) and is_viewable(wid), timeout=30,
                       what="the running copy to show its window")
        finally:
            windows = spy.stop()
        self.assertEqual(r.returncode, 0, r.stderr)
        report = json.loads(r.stdout.strip().splitlines()[-1])
        self.assertEqual(report["exit"], 0, r.stderr)
        self.assertEqual(report["descendants"], [{"comm": "brimvale", "exit": 0}], r.stderr)
        self.assertEqual(windows, {wid}, "the second copy mapped no window of its own")
        self.assertIsNone(first.poll(), "the running copy goes on")
        self.assertEqual(program_windows(first.pid), [wid])


if __name__ == "__main__":
    unittest.main()
