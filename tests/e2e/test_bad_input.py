"""Bad answers from the server: cut-off JSON, HTML error pages, bodies at and over the size bound,
dropped connections and slow answers. The program keeps working, shows the errors and stays responsive.

The page also refreshes by itself (every 30 s, and when its window gains the focus), and a slow
machine may take that long between a refresh and the check of its outcome. So each fault stays in
place until the test clears it: a refresh of the page's own then meets the same fault and shows the
same state, instead of undoing the state before the test has looked at it."""

import unittest

from harness import CARD, DesktopTest, Shot, badge_pixels, click, make_tasks, overlay_state, wait_until

BOUND = 4 * 1024 * 1024  # the HTTP client's bound on a response body


class BadInputTest(DesktopTest):
    def signed_in(self, count):
        self.server.set_tasks(make_tasks(count))
        program, wid = self.start_with_window()
        self.sign_in(program, wid)
        if count:
            self.wait_rows(wid, count)
            self.wait_overlay(wid, "badge")
        return program, wid

    def refresh_and_wait(self, wid, operation):
        """Clicks ⟳ and waits until the server has seen `operation` from that refresh."""
        before = len(self.server.log())
        self.click_refresh(wid)
        self.server.wait_for(lambda log: any(e["operation"] == operation for e in log[before:]),
                             what=f"{operation} after the refresh click")

    def assert_list_and_badge_stay(self, wid, rows, badge):
        self.assertEqual(len(Shot(wid).task_rows()), rows, "the list stays")
        self.assertEqual(badge_pixels(wid), badge, "the badge stays")

    def test_cut_off_json(self):
        program, wid = self.signed_in(3)
        badge = badge_pixels(wid)

        # A 200 answer whose JSON is cut off reads as an empty object: no records, an empty list.
        self.server.add_fault(operation="records/query", kind="cut-json")
        self.refresh_and_wait(wid, "records/query")
        self.wait_rows(wid, 0)
        self.wait_overlay(wid, "plain")
        self.assertIsNone(Shot(wid).error_line())

        # The next good answer brings the tasks back.
        self.server.clear_faults()
        self.refresh_and_wait(wid, "records/query")
        self.wait_rows(wid, 3)
        self.wait_overlay(wid, "badge")
        self.assertEqual(badge_pixels(wid), badge)

        # Cut off with an error status: the error line, and the list and badge stay.
        self.server.add_fault(operation="records/query", kind="cut-json", status=500)
        self.refresh_and_wait(wid, "records/query")
        wait_until(lambda: Shot(wid).error_line(), what="the error line")
        self.assert_list_and_badge_stay(wid, 3, badge)
        self.assertTrue(program.alive())

    def test_html_error_pages(self):
        program, wid = self.signed_in(2)
        badge = badge_pixels(wid)

        with self.subTest("listing answered with an HTML page"), \
                self.server.fault(operation="records/query", kind="html", status=503):
            self.refresh_and_wait(wid, "records/query")
            wait_until(lambda: Shot(wid).error_line(), what="the error line")
            self.assert_list_and_badge_stay(wid, 2, badge)

        with self.subTest("sign-in check answered with an HTML page"), \
                self.server.fault(operation="users/current", kind="html", status=502):
            # The connection message replaces the list's error; the sign-in check clears the badge
            # and leaves the list view as it was.
            before = len(self.server.log())
            self.refresh_and_wait(wid, "users/current")
            self.wait_overlay(wid, "plain")
            wait_until(lambda: Shot(wid).error_line(), what="the error line")
            self.assertEqual(len(Shot(wid).task_rows()), 2)
            self.assertEqual({e["operation"] for e in self.server.log()[before:]}, {"users/current"},
                             "no listing after a failed sign-in check")

        with self.subTest("sign-in check answered 421 without a sign-in address"):
            self.refresh_and_wait(wid, "records/query")
            self.wait_overlay(wid, "badge")
            with self.server.fault(operation="users/current", status=421, body={"serverErrorCode": "X"}):
                self.refresh_and_wait(wid, "users/current")
                self.wait_overlay(wid, "plain")
                wait_until(lambda: Shot(wid).error_line(), what="the error line")
                self.assertEqual(len(Shot(wid).task_rows()), 2, "no sign-in view: the list stays")
                self.assertIsNone(Shot(wid).signin_button())

        self.refresh_and_wait(wid, "records/query")
        wait_until(lambda: Shot(wid).error_line() is None, what="the error line to go")
        self.wait_overlay(wid, "badge")
        self.assertTrue(program.alive())

    def test_answers_at_and_over_the_size_bound(self):
        program, wid = self.signed_in(3)
        badge = badge_pixels(wid)

        # A sign-in check answer as long as the bound, valid JSON: signed in; the listing goes on.
        # Every sign-in check is answered so while the fault is there, so any listing after the
        # click followed such a check.
        self.server.add_fault(operation="users/current", kind="huge", size=BOUND)
        before = len(self.server.log())
        self.click_refresh(wid)
        log = self.server.wait_for(lambda log: "records/query" in [e["operation"] for e in log[before:]],
                                   timeout=60, what="the listing after a sign-in check as long as the bound")
        self.assertEqual(log[before]["operation"], "users/current")
        self.assertEqual(len(self.wait_rows(wid, 3)), 3)
        self.assertIsNone(Shot(wid).error_line())
        self.assertEqual(badge_pixels(wid), badge)
        self.server.clear_faults()

        # A listing page as long as the bound with no records: an empty list.
        self.server.add_fault(operation="records/query", kind="huge", size=BOUND)
        self.refresh_and_wait(wid, "records/query")
        self.wait_rows(wid, 0, timeout=60)
        self.wait_overlay(wid, "plain")

        # Back to three tasks, then a listing page longer than the bound: a failure on the error
        # line; the list and the badge stay.
        self.server.clear_faults()
        self.refresh_and_wait(wid, "records/query")
        self.wait_rows(wid, 3)
        self.wait_overlay(wid, "badge")
        self.server.add_fault(operation="records/query", kind="huge", size=BOUND + 1)
        self.refresh_and_wait(wid, "records/query")
        wait_until(lambda: Shot(wid).error_line(), timeout=60, what="the error line")
        self.assert_list_and_badge_stay(wid, 3, badge)

        # Still working afterwards.
        self.server.clear_faults()
        self.refresh_and_wait(wid, "records/query")
        wait_until(lambda: Shot(wid).error_line() is None, what="the error line to go")
        self.wait_rows(wid, 3)
        self.assertTrue(program.alive())

    def test_dropped_connections(self):
        program, wid = self.signed_in(2)
        badge = badge_pixels(wid)
        for name, operation, kind in (("closed before the answer", "users/current", "close"),
                                      ("body shorter than announced", "records/query", "truncate")):
            with self.subTest(name):
                with self.server.fault(operation=operation, kind=kind):
                    self.refresh_and_wait(wid, operation)
                    wait_until(lambda: Shot(wid).error_line(), what="the error line")
                    self.assert_list_and_badge_stay(wid, 2, badge)
                # The next refresh works again and hides the error.
                self.refresh_and_wait(wid, "records/query")
                wait_until(lambda: Shot(wid).error_line() is None, what="the error line to go")
        self.assertTrue(program.alive())

    def test_a_slow_answer_does_not_block_the_window(self):
        program, wid = self.signed_in(0)
        self.wait_rows(wid, 0)
        # The listing's answer is held back until the test releases it.
        self.server.add_fault(operation="records/query", kind="hold", hold="listing", times=1)
        self.addCleanup(lambda: self.server.control("release", {"hold": "listing"}))
        self.refresh_and_wait(wid, "records/query")
        held = len(self.server.log())

        # Meanwhile the page still takes clicks and native commands: ⓘ opens the version
        # pop-over (two command round trips), ⟳ starts a new refresh.
        click(wid, *self.header_button(wid, "version"))
        wait_until(lambda: len(Shot(wid).points(CARD, (200, 44, 420, 140), tolerance=1)) > 1500,
                   what="the version pop-over")
        self.click_refresh(wid)
        log = self.server.wait_for(lambda log: [e["operation"] for e in log[held:]][:2] ==
                                   ["users/current", "records/query"],
                                   what="a second refresh while the first listing waits")
        self.assertEqual(log[held - 1]["operation"], "records/query")

        # Once released, the first listing ends too; the program is fine.
        self.server.control("release", {"hold": "listing"})
        self.refresh_and_wait(wid, "records/query")
        self.wait_rows(wid, 0)
        self.assertIsNone(Shot(wid).error_line())
        self.assertEqual(overlay_state(wid), "plain")
        self.assertTrue(program.alive())

if __name__ == "__main__":
    unittest.main()
