"""The built program starts, opens its window on the embedded page and renders it."""

import os
import unittest

from harness import DesktopTest, Shot, icon_256, icon_list_state, inner_size, plain_icon, run, wait_until


class WindowTest(DesktopTest):
    def test_window_shows_the_embedded_page(self):
        program, wid = self.start_with_window()
        self.assertEqual(inner_size(wid), (420, 640))
        self.assertIn('"Brimvale"', run(["xprop", "-id", str(wid), "WM_NAME"]).stdout)
        # The smallest size the window accepts.
        hints = run(["xprop", "-id", str(wid), "WM_NORMAL_HINTS"]).stdout
        self.assertRegex(hints, r"minimum size: 320 by 400")
        # The header's product name is drawn in the product green once the page has rendered.
        wait_until(lambda: Shot(wid).painted(), timeout=30,
                   what="the green product name in the header")
        # The window carries the application icon, without a badge.
        self.assertEqual(icon_256(wid), plain_icon())
        # ...in each size that panels and docks draw, reduced without aliasing.
        self.assertEqual(icon_list_state(wid), "plain")
        self.assertTrue(program.alive())

    def test_web_view_data_folder_is_private(self):
        program, wid = self.start_with_window()
        folder = os.path.join(self.xdg["data"], "com.vesk.brimvale.desktop")
        wait_until(lambda: os.path.isdir(folder), what="the data folder")
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
        cache = os.path.join(self.xdg["cache"], "com.vesk.brimvale.desktop")
        wait_until(lambda: os.path.isdir(cache), what="the cache folder")
        self.assertTrue(program.alive())


if __name__ == "__main__":
    unittest.main()
