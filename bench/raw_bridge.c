/* The reference for the command bridge: a bare WebKitGTK web view whose page calls a script
 * message handler with reply in a loop, each call awaiting the previous answer. Stamps arrivals
 * as bench_bridge does and prints the same JSON line. With ANSWER_FILE, every reply is the object
 * {status: 200, body: <the file's text>} and the page parses the body as JSON; with "pauses" after
 * it, the page only takes the body's length and the warm-up is 3 calls. Prints max_pause_ms and
 * max_pause_cpu_ms as bench_bridge does.
 * Usage: bench_raw_bridge [CALLS [ANSWER_FILE [pauses]]] */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <webkit2/webkit2.h>

static int warm_up = 100;
static gint64* arrivals;
static int count;
static GBytes* answer;
static double last_tick, last_tick_cpu, max_pause, max_pause_cpu;

static double clock_ms(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static gboolean tick(gpointer user_data) {
  (void)user_data;
  double now = clock_ms(CLOCK_MONOTONIC), cpu = clock_ms(CLOCK_THREAD_CPUTIME_ID);
  if (count > warm_up && last_tick > 0) {
    if (now - last_tick > max_pause) max_pause = now - last_tick;
    if (cpu - last_tick_cpu > max_pause_cpu) max_pause_cpu = cpu - last_tick_cpu;
  }
  last_tick = now;
  last_tick_cpu = cpu;
  return G_SOURCE_CONTINUE;
}

static gboolean on_message(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer user_data) {
  (void)manager;
  (void)user_data;
  arrivals[count++] = g_get_monotonic_time();
  gboolean done = jsc_value_is_string(message);
  JSCContext* js = jsc_value_get_context(message);
  JSCValue* value;
  if (answer && !done) {
    value = jsc_value_new_object(js, NULL, NULL);
    JSCValue* status = jsc_value_new_number(js, 200);
    JSCValue* body = jsc_value_new_string_from_bytes(js, answer);
    jsc_value_object_set_property(value, "status", status);
    jsc_value_object_set_property(value, "body", body);
    g_object_unref(status);
    g_object_unref(body);
  } else {
    value = jsc_value_new_null(js);
  }
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  if (done) {
    printf("{\"gaps_ms\":[");
    for (int i = warm_up + 1; i < count; ++i) {
      printf("%s%.6f", i == warm_up + 1 ? "" : ",", (double)(arrivals[i] - arrivals[i - 1]) / 1000.0);
    }
    printf("],\"max_pause_ms\":%.3f,\"max_pause_cpu_ms\":%.3f}\n", max_pause, max_pause_cpu);
    fflush(stdout);
    exit(0);
  }
  return TRUE;
}

int main(int argc, char** argv) {
  int calls = argc > 1 ? atoi(argv[1]) : 1000;
  gboolean pauses = argc > 3 && strcmp(argv[3], "pauses") == 0;
  if (pauses) warm_up = 3;
  arrivals = g_new0(gint64, calls + warm_up + 2);
  if (argc > 2) {
    gchar* text = NULL;
    gsize size = 0;
    if (!g_file_get_contents(argv[2], &text, &size, NULL) || size == 0) {
      fprintf(stderr, "cannot read %s\n", argv[2]);
      return 2;
    }
    answer = g_bytes_new_take(text, size);
  }
  gtk_init(NULL, NULL);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", NULL);
  g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_message), NULL);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, NULL));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 600);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  g_timeout_add(1, tick, NULL);
  char* html = g_strdup_printf(
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body><script>\n"
      "(async () => {\n"
      "  const handler = window.webkit.messageHandlers.bench;\n"
      "  let length = 0;\n"
      "  for (let i = 0; i < %d; i++) {\n"
      "    const answer = await handler.postMessage(i);\n"
      "    if (answer !== null) %s;\n"
      "  }\n"
      "  await handler.postMessage('done');\n"
      "})();\n"
      "</script></body></html>",
      calls + warm_up, pauses ? "length += answer.body.length" : "JSON.parse(answer.body)");
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, "http://localhost/");
  g_free(html);
  gtk_main();
  return 0;
}
