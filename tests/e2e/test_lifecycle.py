"""The window's close button, the tray menu, the page's quit confirmation and a second start."""

import os
import unittest

from harness import (APP_ID, ClientListSpy, DesktopTest, Program, Shot, TrayWatcher, bus_name_of_pid, click,
                     close_window, dbus_property, find_window, image_argb, is_minimized, is_viewable, plain_icon,
                     program_windows, tray_click, tray_menu, wait_until, with_token)

ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_ITEMS = ["Brimvaleを表示", "終了"]


def icon_theme_path(bus_name, item_path):
    """The item's IconThemePath property ("" when the item names no theme folder)."""
    return dbus_property(bus_name, item_path, ITEM_IFACE, "IconThemePath").split("'")[1]


class LifecycleTest(DesktopTest):
    def test_close_minimises_and_the_tray_menu_shows_and_quits(self):
        watcher = TrayWatcher()
        self.addCleanup(watcher.stop)
        program, wid = self.start_with_window()
        bus_name, item_path = watcher.wait_item()
        self.assertEqual(bus_name, bus_name_of_pid(program.pid))
        self.assertIn("'Brimvale'", dbus_property(bus_name, item_path, ITEM_IFACE, "Title"))
        self.assertIn("'main'", dbus_property(bus_name, item_path, ITEM_IFACE, "Id"))
        menu_path = dbus_property(bus_name, item_path, ITEM_IFACE, "Menu").split("'")[1]
        items = tray_menu(bus_name, menu_path)
        self.assertEqual([(label, enabled) for _, label, enabled in items], [(t, True) for t in MENU_ITEMS])
        show_id, quit_id = (item_id for item_id, _, _ in items)
        # The tray shows the application icon: the image file that the item names by its full path.
        self.assertEqual(icon_theme_path(bus_name, item_path), "")
        icon_name = dbus_property(bus_name, item_path, ITEM_IFACE, "IconName").split("'")[1]
        self.assertTrue(os.path.isabs(icon_name), icon_name)
        self.assertEqual(image_argb(icon_name), plain_icon())

        # The close button minimises; the program goes on.
        close_window(wid)
        wait_until(lambda: is_minimized(wid), what="_NET_WM_STATE_HIDDEN after the close request")
        self.assertTrue(program.alive())
        self.assertEqual(program_windows(program.pid, visible_only=False).count(wid), 1, "the window still exists")

        # A second close request on the minimised window changes nothing either.
        close_window(wid)
        self.assertTrue(program.alive())

        # Tray "show" brings it back.
        tray_click(bus_name, menu_path, show_id)
        wait_until(lambda: not is_minimized(wid) and is_viewable(wid), what="the window to be shown again")
        self.assertTrue(program.alive())

        # Tray "quit" ends the program with 0.
        tray_click(bus_name, menu_path, quit_id, ends_program=True)
        self.assertEqual(program.wait(20), 0)

    def test_the_quit_confirmation_ends_the_program_with_zero(self):
        program, wid = self.start_with_window()
        self.wait_signin_view(wid)
        # Without a tray host the tray item and its menu are still on the bus.
        bus_name = wait_until(lambda: bus_name_of_pid(program.pid), what="the program's bus name")
        items = tray_menu(bus_name, "/org/ayatana/NotificationItem/main/Menu")
        self.assertEqual([label for _, label, _ in items], MENU_ITEMS)
        # With no tray host the library falls back to an icon of its own; it is given no icon
        # theme path, whose handling there reads past the end of GTK's search path.
        self.assertEqual(icon_theme_path(bus_name, "/org/ayatana/NotificationItem/main"), "")

        # ⏻ opens the confirmation; "キャンセル" closes it and the program goes on.
        click(wid, *self.header_button(wid, "quit"))
        box = wait_until(lambda: Shot(wid).danger_button(), what="the confirm button")
        # "キャンセル" sits left of "終了する" in the same row, 8 px apart.
        click(wid, box[0] - 30, (box[1] + box[3]) // 2)
        wait_until(lambda: Shot(wid).danger_button() is None, what="the quit pop-over to close")
        self.assertTrue(program.alive())

        # ⏻ again, then "終了する".
        self.assertEqual(self.quit_from_page(program, wid), 0)

    def test_a_second_start_hands_over_and_shows_the_first_window(self):
        first, wid = self.start_with_window()
        self.wait_signin_view(wid)
        close_window(wid)
        wait_until(lambda: is_minimized(wid), what="the first window to be minimised")

        before_second = len(self.server.log())
        spy = ClientListSpy()
        try:
            second = self.start()
            code = second.wait(20)
            wait_until(lambda: not is_minimized(wid) and is_viewable(wid), what="the first window to be shown")
        finally:
            windows = spy.stop()
        self.assertEqual(code, 0, second.output())
        self.assertEqual(second.output(), "")
        self.assertEqual(windows, {wid}, "the second start mapped no window of its own")
        self.assertTrue(first.alive())
        self.assertEqual(program_windows(first.pid), [wid])
        # Shown and focused again, the window refreshes its page.
        self.server.wait_for(lambda log: any(e["operation"] == "users/current" for e in log[before_second:]),
                             what="a refresh when the window gains the focus")

        # A second start with a callback URL while no sign-in waits: handed over too, and ignored.
        before = len(self.server.log())
        third = self.start("cloudkit-icloud.com.vesk.brimvale://callback?ckWebAuthToken=unused")
        self.assertEqual(third.wait(20), 0)
        self.assertTrue(first.alive())
        self.click_refresh(wid)
        log = self.server.wait_for(lambda log: len(log) > before, what="the refresh after the hand-over")
        self.assertTrue(all("ckWebAuthToken" not in e["query"] for e in log), "an unrequested token is not used")
        self.wait_signin_view(wid)

    def test_a_second_start_with_an_over_long_argument_still_shows_the_window(self):
        first, wid = self.start_with_window()
        self.wait_signin_view(wid)
        close_window(wid)
        wait_until(lambda: is_minimized(wid), what="the first window to be minimised")
        # Longer than the running copy takes as a hand-over: refused as a URL, the window shown.
        second = self.start("cloudkit-icloud.com.vesk.brimvale://callback?ckWebAuthToken=" + "a" * (70 * 1024))
        self.assertEqual(second.wait(20), 0, second.output())
        wait_until(lambda: not is_minimized(wid) and is_viewable(wid), what="the first window to be shown")
        self.assertTrue(first.alive())
        self.assertEqual(program_windows(first.pid), [wid])

    def test_a_first_start_with_a_callback_url_starts_normally(self):
        program = self.start("cloudkit-icloud.com.vesk.brimvale://callback?ckWebAuthToken=first-start")
        wid = find_window(program.pid)
        self.wait_signin_view(wid)
        self.assertTrue(all(with_token(e) is None for e in self.server.log()), "the early callback is not used")
        self.assertTrue(program.alive())

    def test_a_running_copy_that_cannot_be_reached_lets_a_new_copy_run(self):
        first, wid = self.start_with_window()
        self.wait_signin_view(wid)
        socket_path = os.path.join(self.xdg["runtime"], APP_ID + "-siw")
        wait_until(lambda: os.path.exists(socket_path), what="the running copy's socket")
        os.unlink(socket_path)
        second = self.start()
        second_wid = find_window(second.pid)
        self.wait_signin_view(second_wid)
        self.assertTrue(second.alive())
        self.assertTrue(first.alive())
        self.assertNotEqual(second_wid, wid)

    def test_without_a_display_the_start_fails_with_101(self):
        p = Program((), env={**self.env, "DISPLAY": "", "WAYLAND_DISPLAY": ""})
        self.programs.append(p)
        self.assertEqual(p.wait(20), 101)
        self.assertTrue(p.output().startswith("Failed to setup app: "), p.output())


if __name__ == "__main__":
    unittest.main()
