#!/usr/bin/env python3
"""Runs a build of the program whose page talks to the fake CloudKit server (scripts/demo.sh makes
it) against that server, with a few sample tasks and signed in from the start.

Everything lives in a temporary folder of its own, removed at the end: the web view's data (where
the page keeps its sign-in), caches, settings and the runtime folder of the single instance, so a
Brimvale of the user's that is running or signed in is never touched. The sign-in is seeded as the
page itself keeps it: the token under "ckWebAuthToken" in the local storage of the page's origin,
which the fake server accepts. The desktop's default browser is the fake one of the tests, which
answers a sign-in at once with the same token; should the page ever forget the seeded token, its
"sign in" button signs in again in a second. The fake server ends when the program ends.

Usage: demo.py --program PATH --port PORT
"""
import argparse
import ctypes
import importlib.util
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FAKES = os.path.join(ROOT, "tests", "fakes")

IDENTIFIER = "com.vesk.brimvale.desktop"
TOKEN = "demo-token"
CALLBACK = f"cloudkit-icloud.com.vesk.brimvale://callback?ckWebAuthToken={TOKEN}"
# WebKitGTK's local storage of the page's origin brimvale://localhost, under the web view's data
# folder: an SQLite table of keys and UTF-16 values.
LOCAL_STORAGE = os.path.join("localstorage", "brimvale_localhost_0.localstorage")


def sample_tasks():
    """A handful of tasks as a phone makes them, oldest first: Japanese, an emoji, a long title, an
    untitled one."""
    now = int(time.time() * 1000)
    hour = 3_600_000
    titles = [
        "牛乳と卵を買う",
        "請求書を支払う 🧾",
        "Renew the car insurance before the end of the month: compare at least three offers and keep "
        "the old policy number at hand for the call",
        None,
        "🎂 母の誕生日プレゼントを選ぶ",
    ]
    tasks = []
    for i, title in enumerate(titles):
        task = {"recordName": f"DEMO-{i + 1}", "created": now - (len(titles) - i) * hour}
        if title is not None:
            task["title"] = title
        tasks.append(task)
    return tasks


def seed_sign_in(data_home):
    folder = os.path.join(data_home, IDENTIFIER)
    os.makedirs(os.path.join(folder, "localstorage"), mode=0o700)
    with sqlite3.connect(os.path.join(folder, LOCAL_STORAGE)) as db:
        db.execute("CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, "
                   "value BLOB NOT NULL ON CONFLICT FAIL)")
        db.execute("INSERT INTO ItemTable VALUES (?, ?)", ("ckWebAuthToken", TOKEN.encode("utf-16-le")))
    db.close()


def end_with_parent():
    """In the child: end when the demo ends, however it ends."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def start_server(port, tasks_file):
    server = subprocess.Popen([sys.executable, os.path.join(FAKES, "fake_cloudkit.py"), "--port", str(port),
                               "--token", TOKEN, "--tasks", tasks_file],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                              preexec_fn=end_with_parent)
    if not server.stdout.readline().strip():
        server.wait()
        sys.exit(f"demo: the fake CloudKit server cannot listen on 127.0.0.1:{port}; choose another port "
                 f"with BRIMVALE_DEMO_PORT=N scripts/demo.sh")
    return server


def program_environment(folder):
    """The user's environment with XDG folders of the demo's own. The desktop's display and session
    bus stay reachable: names that were relative to the user's runtime folder become absolute."""
    env = dict(os.environ)
    user_runtime = env.get("XDG_RUNTIME_DIR") or ""
    wayland = env.get("WAYLAND_DISPLAY")
    if wayland and not os.path.isabs(wayland) and user_runtime:
        env["WAYLAND_DISPLAY"] = os.path.join(user_runtime, wayland)
    bus = os.path.join(user_runtime, "bus")
    if not env.get("DBUS_SESSION_BUS_ADDRESS") and user_runtime and os.path.exists(bus):
        env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={bus}"
    for name in ("data", "cache", "config", "runtime"):
        os.makedirs(os.path.join(folder, name), mode=0o700)
    env.update({"XDG_DATA_HOME": os.path.join(folder, "data"), "XDG_CACHE_HOME": os.path.join(folder, "cache"),
                "XDG_CONFIG_HOME": os.path.join(folder, "config"),
                "XDG_RUNTIME_DIR": os.path.join(folder, "runtime")})
    return env


def install_browser(folder, env, program_path):
    """Makes the fake browser the default one of the demo's folders. It runs from the demo's folder:
    a desktop entry's command line takes no spaces, which the checkout's path may hold."""
    script = os.path.join(folder, "fake_browser.py")
    shutil.copyfile(os.path.join(FAKES, "fake_browser.py"), script)
    module_spec = importlib.util.spec_from_file_location("fake_browser", script)
    browser = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(browser)
    config = os.path.join(folder, "browser.json")
    with open(config, "w", encoding="utf-8") as f:
        json.dump({"callback": {"program": program_path, "url": CALLBACK}}, f)
    browser.write_desktop_entry(env["XDG_DATA_HOME"], env["XDG_CONFIG_HOME"], os.path.join(folder, "browser.jsonl"),
                                config)


def main():
    p = argparse.ArgumentParser(description="Brimvale against the fake CloudKit server (see the module text)")
    p.add_argument("--program", required=True)
    p.add_argument("--port", type=int, required=True)
    args = p.parse_args()
    program_path = os.path.abspath(args.program)
    running = []

    # A session's end or a closed terminal ends the program as well (cleanly: it ends on SIGTERM as
    # on its "quit"); then the server ends and the folder goes.
    def end(*_):
        for program in running:
            program.terminate()
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, end)

    with tempfile.TemporaryDirectory(prefix="brimvale-demo-") as folder:
        tasks = sample_tasks()
        tasks_file = os.path.join(folder, "tasks.json")
        with open(tasks_file, "w", encoding="utf-8") as f:
            json.dump(tasks, f, ensure_ascii=False)
        env = program_environment(folder)
        seed_sign_in(env["XDG_DATA_HOME"])
        install_browser(folder, env, program_path)
        server = start_server(args.port, tasks_file)
        try:
            print(f"demo: Brimvale with {len(tasks)} sample tasks from the fake CloudKit server on "
                  f"127.0.0.1:{args.port}; quit it with ⏻ or the tray's 終了", flush=True)
            running.append(subprocess.Popen([program_path], env=env, preexec_fn=end_with_parent))
            while True:
                try:
                    code = running[0].wait()
                    break
                except KeyboardInterrupt:  # Ctrl+C reaches the program too, which ends cleanly
                    continue
        finally:
            server.terminate()
            server.wait()
    return code if code >= 0 else 128 - code


if __name__ == "__main__":
    sys.exit(main())
