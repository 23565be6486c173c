"""Runs a command as a child subreaper and reports, as one JSON line, its exit code and how every
process that it left behind ended.

`gio open` starts the URL's handler and returns without waiting for it, so the handler's exit
code is visible only to a subreaper above it. Processes still running at the deadline are killed
and reported with "exit": null.
"""

import ctypes
import json
import os
import signal
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
DEADLINE_SECONDS = 60


def children():
    """Processes whose parent is this one (started by the command and orphaned to us)."""
    me = str(os.getpid())
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # pid (comm) state ppid ...: comm may hold spaces, so split after its closing bracket.
        if stat[stat.rindex(")") + 2:].split()[1] == me:
            found.append(int(pid))
    return found


def comm(pid):
    # A zombie keeps its name until it is reaped.
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()


def main():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit(f"prctl(PR_SET_CHILD_SUBREAPER) failed: {os.strerror(ctypes.get_errno())}")
    command = subprocess.Popen(sys.argv[1:])
    command_exit = command.wait()

    ended = []
    deadline = time.monotonic() + DEADLINE_SECONDS
    while True:
        try:
            info = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOWAIT | os.WNOHANG)
        except ChildProcessError:
            break
        if info is not None:
            name = comm(info.si_pid)
            _, status = os.waitpid(info.si_pid, 0)
            ended.append({"comm": name, "exit": os.waitstatus_to_exitcode(status)})
            continue
        if time.monotonic() >= deadline:
            for pid in children():
                ended.append({"comm": comm(pid), "exit": None})
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            break
        time.sleep(0.02)
    print(json.dumps({"exit": command_exit, "descendants": ended}), flush=True)


if __name__ == "__main__":
    main()
