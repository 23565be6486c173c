"""The built program starts, opens its window on the embedded page and renders it."""

import os
import unittest

from harness import (DesktopTest, DragSource, RemoteSite, Shot, icon_256, icon_list_state, inner_size, plain_icon, run,
                     wait_until)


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

    def test_a_link_dropped_on_the_window_is_not_loaded(self):
        """A link dragged from another program onto the window: the window keeps the program's
        page and asks the link's site for nothing."""
        site = RemoteSite()
        self.addCleanup(site.stop)
        program, wid = self.start_with_window()
        self.wait_signin_view(wid)
        source = DragSource(site.url("/dropped"))
        self.addCleanup(source.stop)
        width, height = inner_size(wid)

        self.assertEqual(source.drag_onto(wid, width // 2, height // 2), "end yes", "the window took the drop")

        # Still the program's page, and alive: its refresh button checks the sign-in again.
        self.server.clear_log()
        try:
            self.click_refresh(wid)
            self.server.wait_for(lambda log: any(e["operation"] == "users/current" for e in log),
                                 what="the sign-in check of the refresh button")
        except AssertionError as e:
            raise AssertionError(f"{e}; the dropped link's site was asked for {site.requests}") from None
        self.wait_signin_view(wid)
        self.assertIn('"Brimvale"', run(["xprop", "-id", str(wid), "WM_NAME"]).stdout)
        self.assertEqual(site.requests, [], "the dropped link's site was asked for something")
        self.assertTrue(program.alive())


if __name__ == "__main__":
    unittest.main()
