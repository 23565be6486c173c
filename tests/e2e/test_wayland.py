"""The program in a Wayland session, as a native Wayland client of a headless weston
(tests/support/wayland-session.sh): it lists the tasks and carries their count to the docks on the
session bus, where a Wayland window has no icon of its own to carry a badge.

Nothing on this compositor can click, so the fake server counts requests without a web auth token
as signed in: the start's own refresh lists the tasks."""

import os
import unittest

from harness import (APP_URI, BIN, DesktopTest, LauncherListener, bus_name_of_pid, glib_faults, launcher_count,
                     launcher_query, make_tasks, require_tools)


class WaylandTest(DesktopTest):
    server_args = ("--signed-in",)

    @classmethod
    def setUpClass(cls):
        if not BIN or not os.access(BIN, os.X_OK):
            raise AssertionError(f"BRIMVALE_BIN does not name the built program: {BIN!r}")
        if not os.environ.get("WAYLAND_DISPLAY") or os.environ.get("DISPLAY"):
            raise AssertionError("no Wayland session: run through tests/support/wayland-session.sh")
        if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            raise AssertionError("no D-Bus session: run through tests/support/wayland-session.sh")
        require_tools("gdbus")

    def test_lists_and_carries_the_count_to_docks(self):
        listener = LauncherListener()
        self.addCleanup(listener.stop)
        self.server.set_tasks(make_tasks(3))
        program = self.start()

        self.server.wait_for(lambda log: any(e["operation"] == "records/query" for e in log), timeout=30,
                             what=lambda: f"the listing (the program's output: {program.output()!r})")
        update = listener.wait_count(3, timeout=30)
        bus_name = bus_name_of_pid(program.pid)
        self.assertEqual((update["sender"], update["app_uri"]), (bus_name, APP_URI))
        answer = launcher_query(bus_name)
        self.assertEqual([(e["app_uri"], launcher_count(e)) for e in answer["entries"]], [(APP_URI, (3, True))])

        # The answer above came after the program had set up its tray, which has no host here.
        self.assertTrue(program.alive())
        self.assertEqual(glib_faults(program.output()), [])


if __name__ == "__main__":
    unittest.main()
