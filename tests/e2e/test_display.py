"""Losing the display under a running copy is a fatal failure: exit code 101 and a message on
standard error, never GDK's own exit code 1."""

import os
import signal
import subprocess
import tempfile
import unittest

from harness import BIN, DesktopTest, budget, program_windows, require_tools, wait_until


class PrivateDisplay:
    """An Xvfb server of the test's own, which the test may kill without harming the session."""

    def __init__(self):
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24", "-nolisten",
                                      "tcp", "-noreset"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as announced:
            number = announced.readline().strip()  # written once the server accepts clients
        if not number.isdigit():
            self.kill()
            raise AssertionError(f"the private Xvfb did not start (exit {self.proc.returncode})")
        self.name = f":{number}"

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=30)


class DisplayLossTest(DesktopTest):
    def test_losing_the_display_ends_with_101_and_a_message(self):
        require_tools("Xvfb")
        display = PrivateDisplay()
        self.addCleanup(display.kill)
        # Standard error on its own: the message must be there.
        stderr = tempfile.TemporaryFile()
        program = subprocess.Popen([BIN], env={**os.environ, **self.env, "DISPLAY": display.name},
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)

        def stop():
            if program.poll() is None:
                program.kill()
            program.wait(timeout=30)
            stderr.close()
        self.addCleanup(stop)
        wait_until(lambda: program_windows(program.pid, display=display.name), timeout=60,
                   what="the program's window on the private display")

        display.kill()
        try:
            code = program.wait(timeout=budget(60))
        except subprocess.TimeoutExpired:
            self.fail(f"the program did not end within {budget(60):g} s of losing its display")
        stderr.seek(0)
        errors = stderr.read().decode("utf-8", "replace")
        self.assertEqual(code, 101, errors)
        self.assertIn(f"lost the connection to the X display: {display.name}\n", errors)


if __name__ == "__main__":
    unittest.main()
