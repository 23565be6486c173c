"""The reader of engine_settings.py: layout, comments, named constants and debugging switches do
not change what it reads, and every real difference between two sources shows."""

import contextlib
import io
import pathlib
import tempfile
import unittest

import engine_settings

# A program in the style of the backend: settings spread over functions, a named limit, a wired
# context and a debugging switch read from the environment.
PROGRAM = """
constexpr guint kLimitMiB = 512;
void configure(WebKitSettings* settings) {
  // Compositing off.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(settings, false);
}
void create() {
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  g_setenv("GDK_BACKEND", "x11", TRUE);
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kLimitMiB);
  ctx.reset(WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager.get(),
                                            "memory-pressure-settings", pressure, nullptr)));
  webkit_web_context_set_cache_model(ctx.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx.get(),
                                            "user-content-manager", content.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  if (const char* console = std::getenv("X_CONSOLE"); console && std::strcmp(console, "1") == 0) {
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_policy), impl.get());
}
"""

# The same settings as a small C program writes them: other names, other layout, literals.
BARE = """
#define LIMIT 512
int main(void) {
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER",
           "1", FALSE);
  WebKitMemoryPressureSettings* p = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(p, LIMIT);
  WebKitWebContext* c = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", p, NULL));
  webkit_web_context_set_cache_model(c, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitWebView* v = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", c, NULL));
  WebKitSettings* s = webkit_web_view_get_settings(v);
  webkit_settings_set_javascript_can_access_clipboard(s,TRUE);
  /* webkit_settings_set_enable_webaudio(s, FALSE); is not made */
  webkit_settings_set_hardware_acceleration_policy(
      s,
      WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(s, FALSE);  // no 3D
  return 0;
}
"""


def run(bare, program):
    """The checker's exit status and output for two source texts."""
    with tempfile.TemporaryDirectory() as tmp:
        bare_path = pathlib.Path(tmp, "bare.c")
        program_dir = pathlib.Path(tmp, "program")
        program_dir.mkdir()
        bare_path.write_text(bare, encoding="utf-8")
        pathlib.Path(program_dir, "window.cpp").write_text(program, encoding="utf-8")
        out = io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(out):
            status = engine_settings.main(["engine_settings.py", str(bare_path), str(program_dir)])
        return status, out.getvalue()


class ReaderTest(unittest.TestCase):
    def test_the_same_settings_written_differently_match(self):
        status, out = run(BARE, PROGRAM)
        self.assertEqual(status, 0, out)
        self.assertEqual(sorted(engine_settings.settings_of_text(PROGRAM)), [
            'g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", ...)',
            'g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE)',
            "webkit_memory_pressure_settings_set_memory_limit(512)",
            "webkit_settings_set_enable_webgl(FALSE)",
            "webkit_settings_set_hardware_acceleration_policy(WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER)",
            "webkit_settings_set_javascript_can_access_clipboard(TRUE)",
            "webkit_web_context_set_cache_model(WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER)",
        ])

    def test_every_difference_shows(self):
        cases = [
            ("a setting left out",
             BARE.replace("  webkit_settings_set_enable_webgl(s, FALSE);  // no 3D\n", ""),
             "only in the program (", "webkit_settings_set_enable_webgl(FALSE)"),
            ("a setting only commented in",
             BARE.replace("  webkit_settings_set_enable_webgl(s, FALSE);", "  // webkit_settings_set_enable_webgl(s, FALSE);"),
             "only in the program (", "webkit_settings_set_enable_webgl(FALSE)"),
            ("another value", BARE.replace("(s,TRUE)", "(s, FALSE)"),
             "only in the bare view (", "webkit_settings_set_javascript_can_access_clipboard(FALSE)"),
            ("another limit", BARE.replace("#define LIMIT 512", "#define LIMIT 256"),
             "only in the bare view (", "webkit_memory_pressure_settings_set_memory_limit(256)"),
            ("an extra setting", BARE.replace("  return 0;", "  webkit_settings_set_enable_webaudio(s, FALSE);\n  return 0;"),
             "only in the bare view (", "webkit_settings_set_enable_webaudio(FALSE)"),
            ("the memory-pressure settings not handed to the context",
             BARE.replace('"memory-pressure-settings", p, ', ""),
             "only in the program (", 'g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", ...)'),
            ("the engine's environment switch left out",
             BARE.replace('g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER",', 'g_setenv("X_UNRELATED",'),
             "only in the program (", 'g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE)'),
        ]
        for name, bare, side, setting in cases:
            with self.subTest(name):
                self.assertNotEqual(bare, BARE, "the case changes nothing")
                status, out = run(bare, PROGRAM)
                self.assertEqual(status, 1, out)
                self.assertIn(side, out)
                self.assertIn(setting, out)

    def test_a_difference_names_where_the_program_makes_it(self):
        status, out = run(BARE.replace("  webkit_settings_set_enable_webgl(s, FALSE);  // no 3D\n", ""), PROGRAM)
        self.assertEqual(status, 1, out)
        line = PROGRAM.splitlines().index("  webkit_settings_set_enable_webgl(settings, false);") + 1
        self.assertIn(f"window.cpp:{line}): webkit_settings_set_enable_webgl(FALSE)", out)

    def test_a_source_without_any_setting_is_an_error_not_a_match(self):
        for bare, program in (("int main(void) { return 0; }", PROGRAM), (BARE, "void nothing() {}"),
                              ("int main(void) { return 0; }", "void nothing() {}")):
            with self.subTest(bare=bare[:20], program=program[:20]):
                status, out = run(bare, program)
                self.assertEqual(status, 2, out)
                self.assertIn("no engine setting found", out)


if __name__ == "__main__":
    unittest.main()
