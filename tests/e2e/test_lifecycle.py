"""The window's close button, the tray menu (on a StatusNotifier host and in an XEmbed tray), the
page's quit confirmation, a second start, and the ends that a session or a terminal gives the
program."""

import collections
import os
import re
import signal
import subprocess
import unittest

from harness import (APP_ID, END_SIGNALS, ClientListSpy, DesktopTest, Program, Shot, TrayWatcher, bus_name_of_pid,
                     click, close_window, dbus_property, find_window, image_argb, is_minimized, is_viewable,
                     plain_icon, program_windows, require_tools, run, tray_click, tray_menu, wait_until, with_token)

ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_ITEMS = ["Brimvaleを表示", "終了"]
# What a copy keeps in the runtime folder: the single instance's lock and hand-over socket, and the
# tray's icon image.
LOCK, SOCKET, TRAY_ICON = (APP_ID + suffix for suffix in ("-sim", "-siw", "-tray.png"))
# A panel with nothing but an XEmbed tray, at the bottom of the screen.
TINT2_CONFIG = """panel_items = S
panel_position = bottom center horizontal
panel_size = 100% 40
systray_padding = 4 4 4
systray_icon_size = 24
"""


def icon_theme_path(bus_name, item_path):
    """The item's IconThemePath property ("" when the item names no theme folder)."""
    return dbus_property(bus_name, item_path, ITEM_IFACE, "IconThemePath").split("'")[1]


def signal_dispositions(pid):
    """(ignored, caught): the numbers of the signals that process `pid` ignores and handles."""
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        status = f.read()

    def numbers(field):
        mask = int(re.search(rf"^{field}:\s*([0-9a-f]+)$", status, re.M).group(1), 16)
        return {n for n in range(1, 65) if mask >> (n - 1) & 1}
    return numbers("SigIgn"), numbers("SigCgt")


def file_id(path):
    """The file's inode, which a replaced file changes; None when there is no file."""
    try:
        return os.stat(path).st_ino
    except FileNotFoundError:
        return None


def window_size(wid):
    """(width, height) of a window, or None once it is gone (menus and GTK's helper windows come
    and go)."""
    r = run(["xwininfo", "-id", str(wid)])
    m = re.search(r"Width: (\d+).*Height: (\d+)", r.stdout, re.S)
    return (int(m.group(1)), int(m.group(2))) if r.returncode == 0 and m else None


def main_colour(argb):
    """The most frequent opaque colour of an ARGB image, as (r, g, b)."""
    common = collections.Counter(p & 0xFFFFFF for p in argb if p >> 24 == 255).most_common(1)[0][0]
    return common >> 16, (common >> 8) & 255, common & 255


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

    def test_an_xembed_tray_shows_the_icon_and_its_menu(self):
        # A panel with an XEmbed tray and no StatusNotifier host (tint2): the tray icon falls back to
        # an icon embedded in the panel, whose menu opens at the pointer on a click.
        require_tools("tint2")
        config = os.path.join(self.dir, "tint2rc")
        with open(config, "w", encoding="utf-8") as f:
            f.write(TINT2_CONFIG)
        panel = subprocess.Popen(["tint2", "-c", config], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(panel.wait, 10)
        self.addCleanup(panel.terminate)
        wait_until(lambda: run(["xdotool", "search", "--onlyvisible", "--class", "tint2"]).stdout.strip(),
                   what="the panel")

        program = self.start()

        def windows(fits):
            """The program's windows whose size fits, largest first."""
            sized = [(window_size(w), w) for w in program_windows(program.pid)]
            return [w for size, w in sorted(sized, reverse=True) if size and fits(*size)]
        # The main window, and the icon at the panel's icon size (GTK may show helper windows of a
        # few pixels beside them).
        wid = wait_until(lambda: windows(lambda w, h: w >= 400), what="the main window")[0]
        icon = wait_until(lambda: windows(lambda w, h: 16 <= min(w, h) and max(w, h) <= 64),
                          what="the tray icon embedded in the panel")[0]
        self.wait_signin_view(wid)
        # The icon shows the application icon.
        green = main_colour(plain_icon())
        wait_until(lambda: len(Shot(icon).points(green, tolerance=24)) > 100, what="the application icon in the tray")

        # A click opens the menu, a window of its own: "Brimvaleを表示" above "終了", each item more
        # than 20 px high.
        click(icon, 12, 12)
        menu = wait_until(lambda: [w for w in windows(lambda w, h: h > 40) if w != wid], what="the tray menu")[0]
        width, height = window_size(menu)
        click(menu, width // 2, height * 3 // 4)
        self.assertEqual(program.wait(20), 0)

    def test_each_way_of_ending_leaves_only_the_fixed_runtime_files(self):
        runtime = self.xdg["runtime"]
        icon_file = os.path.join(runtime, TRAY_ICON)
        # A kill first, so that the later starts meet what it leaves.
        for number, code in ((signal.SIGKILL, -signal.SIGKILL), (signal.SIGTERM, 0), (signal.SIGHUP, 0),
                             (signal.SIGINT, 0)):
            with self.subTest(signal.Signals(number).name):
                earlier_icon = file_id(icon_file)
                program, wid = self.start_with_window()
                # Each start writes the tray's icon anew, at the same name.
                wait_until(lambda: file_id(icon_file) not in (None, earlier_icon), what="the tray's icon file")
                self.assertEqual(image_argb(icon_file), plain_icon())
                program.killed = number == signal.SIGKILL
                program.proc.send_signal(number)
                self.assertEqual(program.wait(20), code, program.output())
                # The three that a program can catch end it as the tray's "quit" does, clean-up
                # included: the hand-over socket is gone. After a kill it stays until the next start
                # replaces it. Nothing else is left, however the program ended.
                expected = {LOCK, TRAY_ICON} if code == 0 else {LOCK, SOCKET, TRAY_ICON}
                self.assertEqual(set(os.listdir(runtime)), expected)

    def test_signals_ignored_at_the_start_stay_ignored(self):
        # Under nohup the program outlives its terminal; SIGTERM still ends it cleanly.
        for name, ignored in (("started by a desktop", ()), ("started under nohup", (signal.SIGHUP,))):
            with self.subTest(name):
                program = self.start(ignored_signals=ignored)
                find_window(program.pid)
                ignoring, catching = signal_dispositions(program.pid)
                for number in END_SIGNALS:
                    self.assertEqual((number in ignoring, number in catching),
                                     (number in ignored, number not in ignored), signal.Signals(number).name)
                program.proc.terminate()
                self.assertEqual(program.wait(20), 0)

    def test_without_a_display_the_start_fails_with_101(self):
        p = Program((), env={**self.env, "DISPLAY": "", "WAYLAND_DISPLAY": ""})
        self.programs.append(p)
        self.assertEqual(p.wait(20), 101)
        self.assertTrue(p.output().startswith("Failed to setup app: "), p.output())


if __name__ == "__main__":
    unittest.main()
