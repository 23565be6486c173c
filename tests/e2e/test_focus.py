"""One focus gain, one refresh: switching from another window to Brimvale makes the page check the
sign-in (users/current) exactly once."""

import subprocess
import time
import unittest

from harness import DesktopTest, require_tools, run, wait_until

# The page's own timer also refreshes, every 30 s from its start. A measurement is only trusted
# when it ends well before the timer's next refresh could reach the server.
TIMER_FREE_SECONDS = 20
# No further request for this long after the first one: the activation has started all it will.
QUIET_SECONDS = 4


def sign_in_checks(log):
    return [e for e in log if e["operation"] == "users/current"]


def active_window():
    r = run(["xdotool", "getactivewindow"])
    return int(r.stdout) if r.returncode == 0 and r.stdout.strip().isdigit() else None


def activate(wid):
    r = run(["xdotool", "windowactivate", "--sync", str(wid)], timeout=60)
    if r.returncode != 0:
        raise AssertionError(f"xdotool windowactivate {wid} failed: {r.stderr}")
    wait_until(lambda: active_window() == wid, timeout=30, what=f"window {wid} to be the active window")


class FocusTest(DesktopTest):
    def wait_quiet(self):
        """Waits until the fake server's log has not grown for QUIET_SECONDS; returns the log."""
        seen = {"length": -1, "since": 0.0}

        def quiet():
            log = self.server.log()
            now = time.monotonic()
            if len(log) != seen["length"]:
                seen.update(length=len(log), since=now)
                return None
            return log if now - seen["since"] >= QUIET_SECONDS else None
        return wait_until(quiet, timeout=90, what=f"{QUIET_SECONDS} s without a request to the fake server")

    def other_window(self):
        """A window of another program (xmessage), which takes the focus away from Brimvale."""
        title = "brimvale-focus-test-other"
        other = subprocess.Popen(["xmessage", "-title", title, "another program"], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)

        def stop():
            other.kill()
            other.wait(timeout=10)
        self.addCleanup(stop)

        def search():
            ids = run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"]).stdout.split()
            return int(ids[0]) if ids else None
        return wait_until(search, timeout=30, what="the other program's window")

    def test_switching_to_the_window_refreshes_once(self):
        require_tools("xmessage")
        program, wid = self.start_with_window()
        self.wait_signin_view(wid)
        other = self.other_window()
        # The first check of the page starts its timer as well.
        period_start = sign_in_checks(self.wait_quiet())[0]["time"]

        for _ in range(3):
            activate(other)
            log = self.wait_quiet()
            if time.time() > period_start + TIMER_FREE_SECONDS / 2:
                # Too close to the timer's next refresh: let it come, and start after it.
                checks = len(sign_in_checks(log))
                log = self.server.wait_for(lambda log: len(sign_in_checks(log)) > checks, timeout=60,
                                           what="the page's timer refresh")
                period_start = sign_in_checks(log)[checks]["time"]
                log = self.wait_quiet()
            before = len(log)

            activate(wid)
            self.server.wait_for(lambda log: sign_in_checks(log[before:]), timeout=30,
                                 what="a refresh when the window gains the focus")
            log = self.wait_quiet()
            if time.time() > period_start + TIMER_FREE_SECONDS:
                continue  # a timer refresh may be among the requests: measure again
            checks = sign_in_checks(log[before:])
            self.assertEqual(len(checks), 1, f"sign-in checks after one focus gain, at {[e['time'] for e in checks]}")
            self.assertTrue(program.alive())
            return
        self.fail("every measurement overlapped the page's timer refresh")


if __name__ == "__main__":
    unittest.main()
