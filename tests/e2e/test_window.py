"""The built program starts, opens its window on the embedded page and renders it."""

import os
import unittest

from harness import DesktopTest, count_color, find_window, inner_size, screenshot, wait_until, wm_icon

GREEN = (0x17, 0x66, 0x4D)


class WindowTest(DesktopTest):
    def test_window_shows_the_embedded_page(self):
        program = self.start()
        wid = find_window("Brimvale", pid=program.proc.pid)
        self.assertEqual(inner_size(wid), (420, 640))
        # The header's product name is drawn in the product green once the page has rendered.
        wait_until(lambda: count_color(screenshot(wid), GREEN, tolerance=10) > 20, timeout=30,
                   what="the green product name in the window")
        icons = wm_icon(wid)
        self.assertTrue(any(w == 256 and h == 256 for w, h, _ in icons), "the window carries the 256 px icon")
        self.assertTrue(program.alive())

    def test_web_view_data_folder_is_private(self):
        program = self.start()
        find_window("Brimvale", pid=program.proc.pid)
        folder = os.path.join(os.environ["XDG_DATA_HOME"], "com.vesk.brimvale.desktop")
        wait_until(lambda: os.path.isdir(folder), what="the data folder")
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)


if __name__ == "__main__":
    unittest.main()
