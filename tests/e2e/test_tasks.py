"""The signed-in task list: paging through many tasks, the overlay badge, deleting by click and by
double click, titles holding emoji or markup, server errors and a lost sign-in.

A fault stays in place until the test clears it, so that a refresh of the page's own (every 30 s,
and on each focus gain) meets the same fault rather than undoing the state before the test looks."""

import colorsys
import os
import time
import unittest

from harness import (APP_URI, CHECK_GREEN, FAKE_PORT, LAUNCHER_ENTRY_PATH, DesktopTest, LauncherListener, Shot,
                     badge_pixels, bus_name_of_pid, click, double_click, find_window, icon_list_state, launcher_count,
                     launcher_query, make_tasks, overlay_side, overlay_state, red_box, require_tools, run, wait_until,
                     with_token)

ZONE_ID = {"zoneName": "com.apple.coredata.cloudkit.zone"}

# GTK's double-click time when no setting changes it: two presses at one spot closer than this are
# one double click to the program.
GTK_DOUBLE_CLICK_MS = 400


# Titles typed on a phone carry emoji. Drawn from the colour emoji font, each shows its own colours;
# without that font 🧾 is a box and 💡 and 🥦 are grey outlines. Each row: the title, what colour
# its emoji shows, that colour's hues in degrees, and the least saturation that counts (the
# receipt is pale). Grey text and the page's red have none of these hues.
EMOJI_TITLES = [
    ("請求書を支払う 🧾", "the receipt's pale blue", (180, 240), 0.25),
    ("💡 電球を替える", "the bulb's yellow", (35, 65), 0.5),
    ("🥦 ブロッコリー", "the broccoli's green", (80, 160), 0.5),
]


def coloured_pixels(shot, row, hues, saturation):
    """Pixels of a task card's title area whose hue lies in `hues` (degrees), with at least the
    given saturation and not dark."""
    top, bottom = row
    count = 0
    for y in range(top, bottom + 1):
        for x in range(20, 330):
            h, s, v = colorsys.rgb_to_hsv(*(c / 255 for c in shot.at(x, y)))
            if s >= saturation and v >= 0.4 and hues[0] <= h * 360 <= hues[1]:
                count += 1
    return count


def query_bodies(log):
    return [e["body"] for e in log if e["operation"] == "records/query"]


def deleted_names(log):
    """The recordName of each records/modify request, in order."""
    return [e["body"]["operations"][0]["record"]["recordName"] for e in log if e["operation"] == "records/modify"]


def set_double_click_time(config_home, ms):
    """GTK's double-click time for programs started with this XDG_CONFIG_HOME."""
    folder = os.path.join(config_home, "gtk-3.0")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "settings.ini"), "w", encoding="utf-8") as f:
        f.write(f"[Settings]\ngtk-double-click-time = {ms}\n")


class TaskListTest(DesktopTest):
    last_deliberate_click = None

    def signed_in(self, tasks):
        """A running program, signed in through the browser, showing `tasks`."""
        self.server.set_tasks(tasks)
        program, wid = self.start_with_window()
        self.sign_in(program, wid)
        return program, wid

    def click_deliberately(self, wid, x, y):
        """A click as a person makes it after an earlier one at the same spot: at least twice the
        double-click time after this test's previous click_deliberately(). Sooner, the program
        rightly takes it for the second half of a double click. The pause paces the input; it
        waits for nothing in the program."""
        if self.last_deliberate_click is not None:
            rest = self.last_deliberate_click + 2 * GTK_DOUBLE_CLICK_MS / 1000 - time.monotonic()
            if rest > 0:
                time.sleep(rest)
        click(wid, x, y)
        self.last_deliberate_click = time.monotonic()

    def test_450_tasks_come_in_three_pages_and_set_the_badge(self):
        program, wid = self.signed_in(make_tasks(450))
        self.wait_overlay(wid, "badge", timeout=30)

        def listings_complete(log):
            bodies = query_bodies(log)
            markers = [b.get("continuationMarker") for b in bodies]
            firsts = markers.count(None)
            return firsts >= 1 and len(bodies) == 3 * firsts
        log = self.server.wait_for(listings_complete, timeout=30, what="every listing to fetch its three pages")

        bodies = query_bodies(log)
        for body in bodies:
            self.assertEqual(body["zoneID"], ZONE_ID)
            self.assertEqual(body["query"], {"recordType": "CD_TaskItem"})
            self.assertEqual(body["desiredKeys"], ["CD_title"])
            self.assertEqual(body["resultsLimit"], 200)
        # Each page after the first asks with the marker the page before it answered; the third
        # page's answer has no marker, so nothing asks for a fourth.
        markers = [b.get("continuationMarker") for b in bodies]
        distinct = [m for m in dict.fromkeys(markers) if m is not None]
        self.assertEqual(len(distinct), 2, f"markers sent: {markers}")
        self.assertEqual(markers.count(distinct[0]), markers.count(None))
        self.assertEqual(markers.count(distinct[1]), markers.count(None))
        for entry in log:
            if entry["operation"] == "records/query":
                self.assertEqual(entry["method"], "POST")
                self.assertEqual(entry["headers"].get("content-type"), "application/json")
        # The window is full of rows; the overlay stays after the list is drawn.
        wait_until(lambda: len(Shot(wid).task_rows()) >= 10, what="a window full of task rows")
        self.assertEqual(overlay_state(wid), "badge")
        wide = Shot(wid).count_extent()

        # With 5 tasks the header count ("5件") is narrower than with 450 ("450件").
        self.server.set_tasks(make_tasks(5))
        self.click_refresh(wid)
        self.wait_rows(wid, 5)
        narrow = wait_until(lambda: (lambda w: w if 0 < w < wide else None)(Shot(wid).count_extent()),
                            what=f"a header count narrower than {wide} px")
        self.assertGreater(wide - narrow, 10, (wide, narrow))
        self.assertEqual(overlay_state(wid), "badge")
        self.assertTrue(program.alive())

    def test_deleting_by_click_sends_one_force_delete_and_updates_the_badge(self):
        tasks = [{"recordName": "REC-FIRST", "title": "First task", "created": 1_700_000_001_000},
                 {"recordName": "REC-SECOND", "title": "Second task", "created": 1_700_000_002_000}]
        program, wid = self.signed_in(tasks)
        rows = self.wait_rows(wid, 2)
        self.wait_overlay(wid, "badge")
        two = badge_pixels(wid)
        self.assertGreater(Shot(wid).count_extent(), 0, "the header shows the count")

        self.click_deliberately(wid, *Shot(wid).row_delete_button(rows[0]))
        self.wait_rows(wid, 1)
        wait_until(lambda: overlay_state(wid) == "badge" and badge_pixels(wid) != two,
                   what="the badge to change from 2 to 1")
        modifies = [e for e in self.server.log() if e["operation"] == "records/modify"]
        self.assertEqual(len(modifies), 1, "one click, one request")
        self.assertEqual(modifies[0]["method"], "POST")
        self.assertEqual(modifies[0]["body"], {"zoneID": ZONE_ID, "operations": [
            {"operationType": "forceDelete", "record": {"recordName": "REC-FIRST"}}]})
        self.assertEqual(with_token(modifies[0]), self.signed_in_token)
        self.assertEqual([t["recordName"] for t in self.server.tasks()], ["REC-SECOND"])

        # Deleting the last task, whose button is now where the first one was, clears the overlay.
        self.click_deliberately(wid, *Shot(wid).row_delete_button(self.wait_rows(wid, 1)[0]))
        self.wait_rows(wid, 0)
        self.wait_overlay(wid, "plain")
        self.assertEqual(Shot(wid).count_extent(), 0, "no count in the header for an empty list")
        self.assertEqual(deleted_names(self.server.log()), ["REC-FIRST", "REC-SECOND"])
        self.assertEqual(self.server.tasks(), [])
        self.assertTrue(program.alive())

    def test_the_badge_is_drawn_at_every_size_of_the_window_icon(self):
        program, wid = self.signed_in(make_tasks(42))
        self.wait_overlay(wid, "badge")
        self.assertEqual(icon_list_state(wid), "badge")
        # On a 24 px taskbar button the overlay takes two thirds of the side, as on Windows.
        self.assertEqual(overlay_side(24), 16)
        self.assertEqual(red_box(wid, 24), (8, 8, 23, 23))

        # An empty list restores the plain icon in every size.
        self.server.control("state", {"zoneMissing": True})
        self.click_refresh(wid)
        self.wait_overlay(wid, "plain")
        self.assertEqual(icon_list_state(wid), "plain")
        self.assertIsNone(red_box(wid, 24))
        self.assertTrue(program.alive())

    def test_docks_follow_the_count_on_the_session_bus(self):
        listener = LauncherListener()
        self.addCleanup(listener.stop)
        program, wid = self.signed_in(make_tasks(3))
        rows = self.wait_rows(wid, 3)
        listener.wait_count(3)
        bus_name = bus_name_of_pid(program.pid)

        def queried():
            answer = launcher_query(bus_name)
            self.assertEqual(answer["signature"], "(a(sa{sv}))")
            return [(e["app_uri"], launcher_count(e)) for e in answer["entries"]]
        # A dock that starts after the program asks for the count it missed, or takes the docks' bus
        # name and is told it again, on its own (a refresh would tell every listener).
        self.assertEqual(queried(), [(APP_URI, (3, True))])
        dock = LauncherListener(as_dock=True)
        self.addCleanup(dock.stop)
        told = wait_until(lambda: [u for u in dock.updates() if u["destination"] is not None],
                          what="an update addressed to the dock")
        self.assertEqual([(u["sender"], u["destination"], launcher_count(u)) for u in told],
                         [(bus_name, dock.name, (3, True))])

        click(wid, *Shot(wid).row_delete_button(rows[0]))
        self.wait_rows(wid, 2)
        listener.wait_count(2)
        self.assertEqual(queried(), [(APP_URI, (2, True))])

        # A listing refused for its sign-in signs the user out: the count goes, hidden at 0.
        self.server.add_fault(operation="records/query", status=421, body={
            "serverErrorCode": "AUTHENTICATION_REQUIRED", "redirectURL": "https://idmsa.apple.invalid/again"})
        self.click_refresh(wid)
        self.wait_signin_view(wid)
        listener.wait_count(0)
        self.assertEqual(queried(), [(APP_URI, (0, False))])

        # Every update came from the program to every listener, for its desktop entry, with the
        # types docks read.
        for update in listener.updates():
            self.assertEqual((update["sender"], update["destination"], update["path"], update["signature"],
                              update["app_uri"]), (bus_name, None, LAUNCHER_ENTRY_PATH, "(sa{sv})", APP_URI))
            self.assertIsInstance(launcher_count(update), tuple, update)
        self.assertTrue(program.alive())

    def test_a_failed_delete_keeps_the_row_and_can_be_tried_again(self):
        program, wid = self.signed_in(make_tasks(2))
        rows = self.wait_rows(wid, 2)
        self.wait_overlay(wid, "badge")
        badge = badge_pixels(wid)
        self.server.add_fault(operation="records/modify", status=500, serverErrorCode="INTERNAL_ERROR")
        button = Shot(wid).row_delete_button(rows[0])
        self.click_deliberately(wid, *button)
        wait_until(lambda: Shot(wid).error_line(), what="the error line")
        self.assertEqual(len(Shot(wid).task_rows()), 2, "the row stays")
        self.assertEqual(badge_pixels(wid), badge)
        self.assertEqual(len(self.server.tasks()), 2)
        self.assertEqual(len([e for e in self.server.log() if e["operation"] == "records/modify"]), 1)

        # The button is enabled again: a second click deletes.
        self.server.clear_faults()
        self.click_deliberately(wid, *button)
        self.wait_rows(wid, 1)
        self.assertEqual(deleted_names(self.server.log()), ["REC-0000"] * 2)
        self.assertEqual([t["recordName"] for t in self.server.tasks()], ["REC-0001"])
        self.assertTrue(program.alive())

    def test_a_double_click_on_delete_deletes_one_task(self):
        # A double-click time of 1 s: on a loaded machine the X server may take the two presses of
        # xdotool's double click a little further apart than it was told, and 400 ms would leave
        # too little room for the 250 ms pause below.
        set_double_click_time(self.xdg["config"], 1000)
        program, wid = self.signed_in(make_tasks(8))
        # (the server's delay in answering a delete, the pause between the two clicks): the answer
        # and the redraw, which brings the next row's button under the pointer, come before or
        # after the second click.
        for delay_ms, pause_ms in ((0, 120), (0, 250), (200, 120), (200, 250)):
            with self.subTest(delay_ms=delay_ms, pause_ms=pause_ms):
                self.server.clear_faults()
                if delay_ms:
                    self.server.add_fault(operation="records/modify", kind="slow", delaySeconds=delay_ms / 1000)
                names = [t["recordName"] for t in self.server.tasks()]
                before = deleted_names(self.server.log())
                double_click(wid, *Shot(wid).row_delete_button(self.wait_rows(wid, len(names))[0]), pause_ms)
                self.server.wait_for(lambda log: len(deleted_names(log)) > len(before), what="the delete")
                # The refresh of a click after the double click reaches the server after any delete
                # that the double click started.
                mark = len(self.server.log())
                self.click_refresh(wid)
                self.server.wait_for(lambda log: any(e["operation"] == "records/query" for e in log[mark:]),
                                     what="the refresh after the double click")
                self.assertEqual(deleted_names(self.server.log()), before + names[:1])
                self.assertEqual([t["recordName"] for t in self.server.tasks()], names[1:])
                self.wait_rows(wid, len(names) - 1)

        # Two single clicks on two rows, the second while the first delete is still under way,
        # delete two tasks. The first answer is held until the second click has been made, so that
        # no redraw moves the second row before it is clicked.
        self.server.clear_faults()
        self.server.add_fault(operation="records/modify", kind="hold", hold="first", times=1)
        left = len(self.server.tasks())
        rows = self.wait_rows(wid, left)
        shot = Shot(wid)
        first, second = shot.row_delete_button(rows[0]), shot.row_delete_button(rows[1])
        names = [t["recordName"] for t in self.server.tasks()[:2]]
        before = deleted_names(self.server.log())
        click(wid, *first)
        self.server.wait_for(lambda log: len(deleted_names(log)) == len(before) + 1, what="the first delete")
        click(wid, *second)
        self.server.wait_for(lambda log: len(deleted_names(log)) == len(before) + 2, what="the second delete")
        self.server.control("release", {"hold": "first"})
        self.wait_rows(wid, left - 2)
        self.assertEqual(deleted_names(self.server.log())[len(before):], names)
        self.assertEqual(len(self.server.tasks()), left - 2)
        self.assertTrue(program.alive())

    def test_a_missing_zone_is_an_empty_list(self):
        program, wid = self.signed_in(make_tasks(2))
        self.wait_rows(wid, 2)
        self.wait_overlay(wid, "badge")
        self.server.control("state", {"zoneMissing": True})
        self.click_refresh(wid)
        self.wait_rows(wid, 0)
        self.wait_overlay(wid, "plain")
        self.assertIsNone(Shot(wid).error_line())
        self.server.control("state", {"zoneMissing": False})
        self.click_refresh(wid)
        self.wait_rows(wid, 2)
        self.wait_overlay(wid, "badge")
        self.assertTrue(program.alive())

    def test_copying_puts_the_title_on_the_clipboard(self):
        require_tools("xclip")
        tasks = [{"recordName": "REC-TITLED", "title": "  Milch kaufen: 牛乳 <b>x</b> \n", "created": 1_700_000_001_000},
                 {"recordName": "REC-UNTITLED", "title": " \u3000 ", "created": 1_700_000_002_000}]
        program, wid = self.signed_in(tasks)
        rows = self.wait_rows(wid, 2)
        for row_index, expected in ((0, "Milch kaufen: 牛乳 <b>x</b>"), (1, "無題のタスク")):
            with self.subTest(expected):
                row = self.wait_rows(wid, 2)[row_index]
                button = Shot(wid).row_copy_button(row)
                click(wid, *button)
                wait_until(lambda: run(["xclip", "-o", "-selection", "clipboard"]).stdout == expected,
                           what=f"{expected!r} on the clipboard")
                # The button shows the green check mark for a moment, then the copy symbol again.
                area = (button[0] - 12, row[0], button[0] + 12, row[1])
                wait_until(lambda: Shot(wid).points(CHECK_GREEN, area, tolerance=30), what="the check mark")
                wait_until(lambda: not Shot(wid).points(CHECK_GREEN, area, tolerance=30),
                           what="the check mark to go")
        self.assertEqual(len(rows), 2)
        self.assertIsNone(Shot(wid).error_line())
        self.assertTrue(program.alive())

    def test_emoji_in_titles_are_drawn_in_colour(self):
        tasks = [{"recordName": f"REC-EMOJI-{i}", "title": title, "created": 1_700_000_001_000 + i * 1000}
                 for i, (title, *_) in enumerate(EMOJI_TITLES)]
        program, wid = self.signed_in(tasks)
        rows = self.wait_rows(wid, len(tasks))
        shot = Shot(wid)
        for (title, colour, hues, saturation), row in zip(EMOJI_TITLES, rows):
            with self.subTest(title):
                # A glyph of about 16 x 16 px shows a few dozen to a hundred such pixels.
                self.assertGreater(coloured_pixels(shot, row, hues, saturation), 20,
                                   f"{colour} in the row of {title!r}")
        self.assertTrue(program.alive())

    def test_a_title_holding_markup_is_shown_as_text_and_runs_nothing(self):
        base = f"http://127.0.0.1:{FAKE_PORT}"
        markup = (f'<img src="{base}/probe-img" onerror="fetch(\'{base}/probe-script\')">'
                  f'<script>fetch("{base}/probe-inline")</script>')
        tasks = [{"recordName": "REC-PLAIN", "title": "Plain", "created": 1_700_000_001_000},
                 {"recordName": "REC-MARKUP", "title": markup, "created": 1_700_000_002_000}]
        program, wid = self.signed_in(tasks)
        rows = self.wait_rows(wid, 2)
        shot = Shot(wid)
        plain_height = rows[0][1] - rows[0][0]
        markup_height = rows[1][1] - rows[1][0]
        # As text the title is long and wraps over several lines; as markup it would be an image.
        self.assertGreater(markup_height, 2 * plain_height, f"rows {rows}")
        self.assertGreater(shot.title_extent(rows[1]), 250)

        # Let the page go through one more refresh, then look for the probes.
        before = len(self.server.log())
        self.click_refresh(wid)
        self.server.wait_for(lambda log: any(e["operation"] == "records/query" for e in log[before:]),
                             what="the refresh after drawing the list")
        self.assertEqual(len(self.wait_rows(wid, 2)), 2)
        probes = [e["path"] for e in self.server.log() if e["path"].startswith("/probe")]
        self.assertEqual(probes, [], "the title's markup made requests")
        self.assertEqual(overlay_state(wid), "badge")

    def test_server_errors_show_the_error_line_and_keep_list_and_badge(self):
        program, wid = self.signed_in(make_tasks(2))
        self.wait_rows(wid, 2)
        self.wait_overlay(wid, "badge")
        badge = badge_pixels(wid)
        self.assertIsNone(Shot(wid).error_line())

        widths, heights = {}, {}
        for name, fault in (("status only", {"status": 500}),
                            ("with code", {"status": 500, "serverErrorCode": "INTERNAL_ERROR"})):
            with self.subTest(name):
                self.server.clear_faults()
                self.server.add_fault(operation="records/query", **fault)
                before = len(self.server.log())
                self.click_refresh(wid)
                self.server.wait_for(lambda log: any(e["operation"] == "records/query" for e in log[before:]),
                                     what="the failing query")
                line = wait_until(lambda: Shot(wid).error_line(), what="the error line")
                widths[name] = line[2] - line[0]
                heights[name] = line[3] - line[1]
                self.assertEqual(len(Shot(wid).task_rows()), 2, "the list stays")
                self.assertEqual(badge_pixels(wid), badge, "the badge stays")
        # "query failed: INTERNAL_ERROR" is a longer line than "query failed: 500".
        self.assertGreater(widths["with code"], widths["status only"] + 40, widths)

        # A failure text that carries the request's address, wider than the window, breaks over
        # lines inside the main area (16 px of padding on each side) instead of running past it.
        self.server.clear_faults()
        with self.server.fault(operation="records/query", kind="close"):
            before = len(self.server.log())
            self.click_refresh(wid)
            self.server.wait_for(lambda log: any(e["operation"] == "records/query" for e in log[before:]),
                                 what="the failing query")
            shot = wait_until(lambda: (lambda s: s if s.error_line() else None)(Shot(wid)), what="the error line")
            line = shot.error_line()
            self.assertLessEqual(line[2], shot.width - 16, f"the error line {line} ends inside the main area")
            self.assertGreater(line[3] - line[1], 2 * heights["with code"], f"the error line {line} takes several lines")

        # The next good refresh hides the error line again.
        self.server.clear_faults()
        self.click_refresh(wid)
        wait_until(lambda: Shot(wid).error_line() is None, what="the error line to go")
        self.assertEqual(len(self.wait_rows(wid, 2)), 2)
        self.assertTrue(program.alive())

    def test_a_query_answered_421_forgets_the_token_and_shows_the_sign_in_view(self):
        program, wid = self.signed_in(make_tasks(1))
        self.wait_rows(wid, 1)
        self.wait_overlay(wid, "badge")

        self.server.add_fault(operation="records/query", status=421, body={
            "serverErrorCode": "AUTHENTICATION_REQUIRED", "redirectURL": "https://idmsa.apple.invalid/again"})
        before = len(self.server.log())
        self.click_refresh(wid)
        self.wait_signin_view(wid)
        self.wait_overlay(wid, "plain")
        log = self.server.log()[before:]
        ops = [(e["operation"], with_token(e) is not None) for e in log]
        # users/current and records/query with the token, then users/current without it.
        first_421 = ops.index(("records/query", True))
        self.assertIn(("users/current", False), ops[first_421 + 1:], ops)
        self.assertIsNone(Shot(wid).error_line(), "a lost sign-in is no error")
        self.assertGreater(Shot(wid).count_extent(), 0, "the header keeps the last list's count")

        # The token is gone from storage as well: a new start asks without it.
        program.kill()
        self.server.clear_faults()
        self.server.clear_log()
        again = self.start()
        self.wait_signin_view(find_window(again.pid))
        first = self.server.log()[0]
        self.assertEqual(first["operation"], "users/current")
        self.assertIsNone(with_token(first))


if __name__ == "__main__":
    unittest.main()
