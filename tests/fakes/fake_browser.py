#!/usr/bin/env python3
"""Fake default web browser for Brimvale's end-to-end tests (Python 3 standard library only).

Installed for a test as the desktop's handler of http and https links: a .desktop file in
$XDG_DATA_HOME/applications whose Exec line runs

    fake_browser.py --log LOG.jsonl [--config CONFIG.json] %u

and an `x-scheme-handler/https` (and http) entry in $XDG_CONFIG_HOME/mimeapps.list. See
write_desktop_entry() below, which the tests call to do both.

Each start appends one JSON line {"event": "open", "argv": [the arguments after the options],
"env": {the environment it was started with}, "time": seconds since the epoch} to the log. When the config file names a callback, the browser
then plays the user who signed in: it starts the program named there with the callback URL as
its only argument, exactly as the desktop does for a registered URL scheme, waits for it to end
and appends {"event": "callback", "url", "pid", "exitCode", "output", "seconds"} (exitCode null
when it did not end in time and was killed).

Config (read at each start, so a test may change it between openings):
    {"callback": {"program": "/path/to/brimvale-e2e", "url": "cloudkit-icloud...://callback?..."},
     "timeoutSeconds": 30}
"""
import argparse
import json
import os
import subprocess
import sys
import time

DESKTOP_ID = "brimvale-fake-browser.desktop"


def append(log, entry):
    with open(log, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


def write_desktop_entry(data_home, config_home, log, config=None, python="/usr/bin/python3"):
    """Makes this script the default handler of http and https links for programs that run with
    these XDG folders. Returns the desktop file's path."""
    apps = os.path.join(data_home, "applications")
    os.makedirs(apps, exist_ok=True)
    os.makedirs(config_home, exist_ok=True)
    exec_line = [python, os.path.abspath(__file__), "--log", log]
    if config:
        exec_line += ["--config", config]
    for part in exec_line:
        if any(c in part for c in ' "\'\\$`%'):
            raise ValueError(f"path not usable in a desktop Exec line: {part!r}")
    path = os.path.join(apps, DESKTOP_ID)
    with open(path, "w", encoding="utf-8") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Fake Browser\n"
                f"Exec={' '.join(exec_line)} %u\n"
                "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n")
    with open(os.path.join(config_home, "mimeapps.list"), "w", encoding="utf-8") as f:
        f.write("[Default Applications]\n"
                f"x-scheme-handler/https={DESKTOP_ID}\nx-scheme-handler/http={DESKTOP_ID}\n")
    return path


def read_log(log):
    if not os.path.exists(log):
        return []
    with open(log, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def main():
    p = argparse.ArgumentParser(description="Fake default browser (see the module text)")
    p.add_argument("--log", required=True)
    p.add_argument("--config")
    p.add_argument("urls", nargs="*")
    args = p.parse_args()
    append(args.log, {"event": "open", "argv": args.urls, "env": dict(os.environ), "time": time.time()})

    config = {}
    if args.config and os.path.exists(args.config):
        with open(args.config, encoding="utf-8") as f:
            config = json.load(f)
    callback = config.get("callback")
    if not callback:
        return 0
    started = time.monotonic()
    child = subprocess.Popen([callback["program"], callback["url"]], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    try:
        output, _ = child.communicate(timeout=float(config.get("timeoutSeconds", 30)))
        code = child.returncode
    except subprocess.TimeoutExpired:
        child.kill()
        output, _ = child.communicate()
        code = None
    append(args.log, {"event": "callback", "url": callback["url"], "pid": child.pid, "exitCode": code,
                      "output": output, "seconds": time.monotonic() - started})
    return 0


if __name__ == "__main__":
    sys.exit(main())
