"""Start without a saved sign-in, the Apple ID sign-in through the default browser (started with the
user's environment) and the URL-scheme callback of a second start, and a restart that keeps the
sign-in."""

import os
import unittest

from harness import (ClientListSpy, DesktopTest, Shot, callback_url, click, fake_browser, find_window, form_encode,
                     overlay_state, program_windows, wait_until, with_token)

# A sign-in address with characters that a careless hand-over would change.
REDIRECT = "https://idmsa.apple.invalid/appleauth/auth/signin?widgetKey=k%2Fey&state=a+b&x=1"

# The program sets this for its own web view only.
DMABUF = "WEBKIT_DISABLE_DMABUF_RENDERER"
# What GIO adds to the environment of a program it launches from a desktop entry.
GIO_LAUNCH_VARIABLES = {"GIO_LAUNCHED_DESKTOP_FILE", "GIO_LAUNCHED_DESKTOP_FILE_PID"}

# Served in another order than their creation; their titles differ in width, so the order on
# screen can be read from how far each row's title text reaches.
TASKS = [
    {"recordName": "REC-MIDDLE", "title": "W" * 12, "created": 1_700_000_002_000},
    {"recordName": "REC-NEWEST", "title": "W" * 6, "created": 1_700_000_003_000},
    {"recordName": "REC-OLDEST", "title": "W" * 2, "created": 1_700_000_001_000},
]


class SignInTest(DesktopTest):
    def test_first_start_without_token_shows_the_sign_in_view(self):
        self.server.set_redirect(REDIRECT)
        self.server.set_tasks(TASKS)
        program, wid = self.start_with_window()
        self.wait_signin_view(wid)
        self.assertEqual(overlay_state(wid), "plain", "no badge before anybody signed in")

        # A refresh by the button checks the sign-in again and still lists nothing.
        self.click_refresh(wid)
        log = self.server.wait_for(lambda log: len([e for e in log if e["operation"] == "users/current"]) >= 2,
                                   what="the second sign-in check")
        self.assertEqual([e["operation"] for e in log if e["operation"] != "users/current"], [],
                         "no records/query or records/modify without a sign-in")
        for entry in log:
            self.assertEqual(entry["method"], "GET")
            self.assertIsNone(with_token(entry), "no web auth token is sent before a sign-in")
            self.assertEqual(list(entry["query"]), ["ckAPIToken"])
        self.assertEqual(self.browser_events(), [], "the browser opens only on the button")
        self.wait_signin_view(wid)
        self.assertEqual(overlay_state(wid), "plain")
        self.assertTrue(program.alive())

    def test_sign_in_through_the_browser_then_restart(self):
        token = "3f+Ab/cd=Ef+g/h=="
        self.server.set_redirect(REDIRECT)
        self.server.set_tasks(TASKS)
        self.server.set_tokens([token])
        self.browser_calls_back(callback_url(token))

        program, wid = self.start_with_window()
        button = self.wait_signin_view(wid)
        spy = ClientListSpy()
        try:
            click(wid, (button[0] + button[2]) // 2, (button[1] + button[3]) // 2)
            callback = wait_until(lambda: self.browser_events("callback"), timeout=30,
                                  what="the fake browser to call back")[0]
            self.server.wait_for(lambda log: any(with_token(e) == token for e in log), timeout=30,
                                 what="a request that carries the new token")
        finally:
            windows = spy.stop()

        # The browser was asked to open exactly the address that CloudKit named.
        opened = self.browser_events("open")
        self.assertEqual([e["argv"] for e in opened], [[REDIRECT]])
        # The second copy handed the callback over and ended at once with 0, without a window.
        self.assertEqual(callback["exitCode"], 0, callback["output"])
        self.assertEqual(callback["output"], "")
        self.assertEqual(windows, {wid}, "only the first copy's window was ever mapped")
        self.assertTrue(program.alive())

        # Every request after the sign-in carries the token, form-encoded as %2B, %2F and %3D.
        log = self.server.wait_for(lambda log: any(e["operation"] == "records/query" for e in log),
                                   what="the first listing")
        first_signed = next(i for i, e in enumerate(log) if with_token(e) is not None)
        expected_query = ("ckAPIToken=" + "0" * 64 + "&ckWebAuthToken=" + form_encode(token))
        self.assertEqual(form_encode(token), "3f%2BAb%2Fcd%3DEf%2Bg%2Fh%3D%3D")
        for entry in log[first_signed:]:
            self.assertEqual(entry["rawQuery"], expected_query, entry["operation"])
            self.assertEqual(with_token(entry), token)
        self.assertEqual(log[first_signed]["operation"], "users/current")

        # The list shows the three tasks, oldest first: title widths 2, 12, 6 letters.
        rows = self.wait_rows(wid, 3)
        self.wait_overlay(wid, "badge")
        shot = Shot(wid)
        oldest, middle, newest = (shot.title_extent(r) for r in rows)
        self.assertLess(oldest, newest, f"row title extents {oldest}, {middle}, {newest}")
        self.assertLess(newest, middle, f"row title extents {oldest}, {middle}, {newest}")

        # Restart: the token comes from local storage; no sign-in view, no browser.
        self.assertEqual(self.quit_from_page(program, wid), 0)
        self.server.clear_log()
        again = self.start()
        wid2 = find_window(again.pid)
        self.wait_rows(wid2, 3)
        log = self.server.log()
        self.assertEqual(log[0]["operation"], "users/current")
        self.assertEqual(log[0]["rawQuery"], expected_query, "the first request after the restart has the token")
        self.assertIsNone(Shot(wid2).signin_button())
        self.assertEqual(len(self.browser_events("open")), 1)
        self.wait_overlay(wid2, "badge")
        self.assertEqual(program_windows(again.pid), [wid2])

    def test_the_browser_starts_with_the_users_environment(self):
        self.server.set_redirect(REDIRECT)
        # Any value but "0" keeps the program's own web view as it is by default.
        for name, value in (("not set by the user", None), ("set by the user", "yes")):
            with self.subTest(name):
                program = self.start(env={DMABUF: value})
                button = self.wait_signin_view(find_window(program.pid))
                opened = len(self.browser_events("open"))
                click(find_window(program.pid), (button[0] + button[2]) // 2, (button[1] + button[3]) // 2)
                event = wait_until(lambda: self.browser_events("open")[opened:], what="the browser to open")[0]
                self.assertEqual(event["argv"], [REDIRECT])
                browser_env = event["env"]
                self.assertEqual(browser_env.get(DMABUF), value)
                # Every other variable reaches the browser as the program got it; GIO adds only the
                # names of the desktop entry it launched.
                self.assertEqual({k: v for k, v in browser_env.items() if k not in GIO_LAUNCH_VARIABLES},
                                 program.env)
                program.proc.terminate()
                self.assertEqual(program.wait(20), 0)

    def test_a_browser_that_cannot_start_then_one_that_can(self):
        token = "second+try"
        self.server.set_redirect(REDIRECT)
        self.server.set_tasks(TASKS)
        self.server.set_tokens([token])
        # The desktop's default browser is a program that does not exist. GLib skips a desktop
        # entry whose program is missing and would fall back to any other https handler; the
        # harness shows the program none of the machine's own (Debian's chromium, installed for
        # the page tests).
        broken = os.path.join(self.xdg["data"], "applications", "brimvale-broken-browser.desktop")
        with open(broken, "w", encoding="utf-8") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Broken\nExec=/nonexistent/brimvale-browser %u\n"
                    "MimeType=x-scheme-handler/https;\n")
        with open(os.path.join(self.xdg["config"], "mimeapps.list"), "w", encoding="utf-8") as f:
            f.write("[Default Applications]\nx-scheme-handler/https=brimvale-broken-browser.desktop\n")

        program, wid = self.start_with_window()
        button = self.wait_signin_view(wid)
        status = (0, button[3] + 4, 420, button[3] + 80)
        self.assertEqual(Shot(wid).text_rows(status), [], "no status before the click")
        click(wid, (button[0] + button[2]) // 2, (button[1] + button[3]) // 2)
        # The failure text after the waiting text is long enough to take two lines.
        rows = wait_until(lambda: (lambda r: r if r and r[-1] - r[0] > 25 else None)(Shot(wid).text_rows(status)),
                          what="the sign-in failure on the status line")
        self.assertTrue(program.alive())
        self.assertEqual(self.browser_events(), [])

        # With a working browser the next click starts a new sign-in at once.
        fake_browser.write_desktop_entry(self.xdg["data"], self.xdg["config"], self.browser_log, self.browser_config)
        self.browser_calls_back(callback_url(token))
        click(wid, (button[0] + button[2]) // 2, (button[1] + button[3]) // 2)
        self.server.wait_for(lambda log: any(with_token(e) == token for e in log), timeout=30,
                             what="a request that carries the token")
        self.assertEqual([e["argv"] for e in self.browser_events("open")], [[REDIRECT]])
        self.wait_rows(wid, 3)
        self.assertTrue(rows)

    def test_only_a_matching_callback_completes_the_waiting_sign_in(self):
        token = "final+token/="
        self.server.set_tasks(TASKS)
        self.server.set_tokens([token])
        program, wid = self.start_with_window()
        button = self.wait_signin_view(wid)
        click(wid, (button[0] + button[2]) // 2, (button[1] + button[3]) // 2)
        wait_until(lambda: self.browser_events("open"), what="the browser to open")

        # Second starts that a desktop might make while the sign-in waits; none of them counts.
        ignored = [
            ("a second argument", [callback_url("two-args"), "--extra"]),
            ("another host", ["cloudkit-icloud.com.vesk.brimvale://other?ckWebAuthToken=other-host"]),
            ("another scheme", ["https://callback/?ckWebAuthToken=other-scheme"]),
            ("the first token pair empty",
             ["cloudkit-icloud.com.vesk.brimvale://callback?ckWebAuthToken=&ckWebAuthToken=second-pair"]),
            ("no token pair", ["cloudkit-icloud.com.vesk.brimvale://callback?token=no-pair"]),
        ]
        for name, args in ignored:
            with self.subTest(name):
                self.assertEqual(self.start(*args).wait(20), 0)
        self.click_refresh(wid)
        before = len(self.server.wait_for(lambda log: len(log) >= 2, what="a refresh while the sign-in waits"))
        self.assertTrue(all(with_token(e) is None for e in self.server.log()), "no ignored token was used")

        # The scheme may come in capitals; the token pair may follow others.
        url = ("CLOUDKIT-ICLOUD.COM.VESK.BRIMVALE://callback/?from=test&ckWebAuthToken=" + form_encode(token)
               + "&ckWebAuthToken=later")
        self.assertEqual(self.start(url).wait(20), 0)
        log = self.server.wait_for(lambda log: any(with_token(e) for e in log[before:]), timeout=30,
                                   what="requests with the token")
        self.assertEqual({with_token(e) for e in log if with_token(e)}, {token})
        self.wait_rows(wid, 3)
        self.assertTrue(program.alive())


if __name__ == "__main__":
    unittest.main()
