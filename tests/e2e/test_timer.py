"""The page refreshes by itself on its timer (30 s in this build), with no input at all."""

import unittest

from harness import DesktopTest, make_tasks, with_token


class TimerTest(DesktopTest):
    def test_the_list_refreshes_by_itself(self):
        self.server.set_tasks(make_tasks(3))
        program, wid = self.start_with_window()
        self.sign_in(program, wid)
        self.wait_rows(wid, 3)
        settled = self.server.log()
        checks = [e for e in settled if e["operation"] == "users/current"]

        # New tasks arrive on the server; nobody touches the program.
        self.server.set_tasks(make_tasks(5))
        log = self.server.wait_for(lambda log: len([e for e in log if e["operation"] == "users/current"]) > len(checks),
                                   timeout=60, what="a refresh that nobody asked for")
        self.wait_rows(wid, 5)
        timer_check = [e for e in log if e["operation"] == "users/current"][len(checks)]
        self.assertIsNotNone(with_token(timer_check))
        # The timer first fires one period after the page loaded (when the page made its first
        # sign-in check), and the period is never below the page's floor of 10 seconds. It does not
        # restart at other refreshes: on a slow machine the sign-in's own refresh may come late,
        # less than 10 s before the timer's.
        self.assertGreaterEqual(timer_check["time"] - checks[0]["time"], 10.0)
        self.assertTrue(program.alive())


if __name__ == "__main__":
    unittest.main()
