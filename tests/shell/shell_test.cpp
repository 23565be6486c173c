// Display tests of the window shell: a small program built on the shell library, with a page of its
// own and commands of its own, runs in a child process per case under the test's private desktop
// session. Its page calls the commands and reports what came back through a report command; a tiny
// loopback server in the child stands for the rest of the web and reports every request it gets.
// The parent reads the reports from a pipe and checks them and the child's exit code. The child is
// this same executable started afresh (posix_spawn of /proc/self/exe with --shell-child), never a
// bare fork (see run_child).
#include <arpa/inet.h>
#include <brotli/encode.h>
#include <fcntl.h>
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth.hpp"
#include "commands.hpp"
#include "context/context.hpp"
#include "shell/shell.hpp"

namespace {

using json = nlohmann::json;

// ------------------------------------------------------------------ what the native side answers

// Values that `test_value` resolves with, by index: the page must receive each unchanged.
const std::vector<json>& value_table() {
  static const std::vector<json> values = [] {
    std::vector<json> v = {
        nullptr,
        true,
        false,
        0,
        -1,
        1.5,
        9007199254740991LL,
        "",
        "plain",
        "quote \" backslash \\ slash / newline \n tab \t return \r controls \x01\x1f",
        std::string("nul \0 inside", 12),
        "日本語 ✓ 🗑 ü",
        "</script><script>throw new Error('escaped')</script>",
        "\u2028 line and paragraph separators \u2029",
        "{\"id\":1,\"ok\":false,\"error\":\"a string that looks like an answer envelope\"}",
        json::array(),
        json::object(),
        {{"a", {{"b", {nullptr, false, "x"}}}}, {"ü", "ß"}, {"n", -0.25}},
    };
    json pixels = json::array();
    for (int i = 0; i < 4096; ++i) pixels.push_back(i % 256);
    v.push_back(pixels);
    v.push_back(std::string(200000, 'x') + "end");
    return v;
  }();
  return values;
}

// Texts that `test_refuse` rejects with, by index: the page must receive each as a plain string.
const std::vector<std::string>& refusal_table() {
  static const std::vector<std::string> texts = {
      "plain refusal",
      "",
      "サインインできませんでした: \"quoted\" \\ back\nnew line",
      "</script>",
      "\u2028",
      "Error: a text that only looks like an error",
  };
  return texts;
}

// Names no handler claims: the bridge answers each with "Command <name> not found".
const std::vector<std::string>& unclaimed_table() {
  static const std::vector<std::string> names = {
      "test_nothing", "Test_value", "test_value ", "ck_requests", "no such \"command\"", "",
  };
  return names;
}

// The deepest arguments a call may carry: the envelope around them is one level more, which
// makes the bridge's bound (128 levels).
constexpr int kDeepestArgs = 127;

// Texts that `test_text` answers as {status: 200, body: <text>}, as ck_request answers, by index:
// short and long ones, with U+0000, a leading byte-order mark and characters of every length, so
// that a long text is cut on its way to the page at every kind of place in a character.
const std::vector<std::string>& text_table() {
  static const std::vector<std::string> texts = [] {
    const auto repeat = [](std::string_view piece, std::size_t times) {
      std::string out;
      out.reserve(piece.size() * times);
      for (std::size_t i = 0; i < times; ++i) out += piece;
      return out;
    };
    std::vector<std::string> t = {
        "",
        std::string("\xEF\xBB\xBF" "nul \0 \xC3\xBC \xE6\x97\xA5 \xF0\x9F\x97\x91 end", 24),
        repeat("x", 512 * 1024),
        repeat("x", 512 * 1024 + 1),
        "\xEF\xBB\xBF" + std::string(1, '\0') + repeat("\xEF\xBF\xBD", 700'001) + "\x01",
        "a" + repeat("\xC3\xBC", 600'001),
    };
    for (std::size_t prefix = 0; prefix < 4; ++prefix) {
      t.push_back(std::string(prefix, 'a') + repeat("\xF0\x9F\x97\x91", 300'001) + "end");
    }
    return t;
  }();
  return texts;
}

const json& args_sent_by_page() {
  static const json args = {{"text", "grüße \"x\"\n"}, {"list", {1, 2.5, nullptr}}, {"nested", {{"a", {true}}}}};
  return args;
}

// Images that the overlay page sends with set_overlay, neither of them square: each quadrant of
// the image (top left, top right, bottom left, bottom right) in an opaque colour of its own, so
// that an image turned, mirrored or read with its sides swapped shows in the window icon.
struct Rgb {
  int r, g, b;
};
struct OverlayImage {
  const char* label;
  std::uint32_t width;
  std::uint32_t height;
  std::array<Rgb, 4> quadrants;
};

const std::vector<OverlayImage>& overlay_table() {
  static const std::vector<OverlayImage> images = {
      {"wide", 32, 16, {{{230, 20, 20}, {20, 40, 230}, {20, 200, 40}, {250, 250, 250}}}},
      {"tall", 8, 32, {{{240, 220, 20}, {220, 20, 220}, {20, 210, 230}, {10, 10, 10}}}},
  };
  return images;
}

// The image's pixels as set_overlay takes them: RGBA, rows from the top.
json overlay_rgba(const OverlayImage& image) {
  json rgba = json::array();
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const Rgb& c = image.quadrants[(y < image.height / 2 ? 0 : 2) + (x < image.width / 2 ? 0 : 1)];
      rgba.insert(rgba.end(), {c.r, c.g, c.b, 255});
    }
  }
  return rgba;
}

// ------------------------------------------------------------------ the pages

constexpr const char* kCommonScript = R"JS(
'use strict';
const shell = window.__BRIMVALE__;
const invoke = shell.core.invoke;
const params = new URLSearchParams(location.search);
async function settle(promise) {
  try {
    return { ok: true, value: await promise };
  } catch (e) {
    return { ok: false, type: typeof e, error: e instanceof Error ? 'Error object: ' + e.message : e };
  }
}
)JS";

const std::string& local_page() {
  static const std::string page = std::string(R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>shell test</title></head><body><p>local page</p><script>)HTML") +
                                  kCommonScript + R"JS(
(async () => {
  const r = {};
  r.whoami = await settle(invoke('test_whoami'));
  const table = await invoke('test_table');
  r.values = [];
  for (let i = 0; i < table.values; i++) r.values.push(await settle(invoke('test_value', { index: i })));
  r.refusals = [];
  for (let i = 0; i < table.refusals; i++) r.refusals.push(await settle(invoke('test_refuse', { index: i })));
  r.unclaimed = [];
  for (const name of table.unclaimed) r.unclaimed.push(await settle(invoke(name, {})));
  r.thrown = await settle(invoke('test_throw'));
  r.twice = await settle(invoke('test_twice'));
  r.unwritable = await settle(invoke('test_unwritable'));
  r.args = await settle(invoke('test_args', table.args));
  // Many calls at once, answered out of order from other threads: each gets its own answer.
  const many = [];
  for (let i = 0; i < 64; i++) many.push(settle(invoke('test_later', { index: i, delayMs: (i * 37) % 50 })));
  r.later = await Promise.all(many);
  r.version = await settle(shell.app.getVersion());
  r.ungranted = await settle(invoke('plugin:nothing|here', {}));
  r.ckRequest = await settle(invoke('ck_request', {
    method: 'POST', url: 'http://127.0.0.1:' + params.get('port') + '/ck-echo', body: '{"q":"ü"}' }));
  // Nesting: arguments to the bound reach the command; deeper envelopes are refused, also one of
  // 100,000 levels sent past core.js straight to the bridge.
  const nested = (levels) => {
    let value = 0;
    for (let i = 0; i < levels; i++) value = [value];
    return value;
  };
  r.deepest = await settle(invoke('test_depth', nested(table.deepestArgs)));
  r.tooDeep = await settle(invoke('test_depth', nested(table.deepestArgs + 1)));
  r.deepEnvelope = await new Promise((resolve) => {
    const id = 900001;
    const listener = (event) => {
      const reply = typeof event.detail === 'string' ? JSON.parse(event.detail) : event.detail;
      if (reply.id !== id) return;
      window.removeEventListener('__brimvale:reply', listener);
      resolve(reply);
    };
    window.addEventListener('__brimvale:reply', listener);
    const text = '{"id":' + id + ',"cmd":"test_depth","args":' + '['.repeat(100000) + ']'.repeat(100000) + '}';
    window.dispatchEvent(new CustomEvent('__brimvale:call', { detail: text }));
  });
  await invoke('test_report', { data: r, exit: 0 });
})();
</script></body></html>)JS";
  return page;
}

// Answers with long text members: each text goes back to the native side, which compares it.
const std::string& texts_page() {
  static const std::string page = std::string(R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>shell test</title></head><body><script>)HTML") +
                                  kCommonScript + R"JS(
const check = async (index, answer) =>
  invoke('test_text_check', { index, status: answer.status, keys: Object.keys(answer).sort(), body: answer.body });
(async () => {
  const r = { texts: [] };
  const table = await invoke('test_table');
  for (let i = 0; i < table.texts; i++) r.texts.push(await settle(invoke('test_text', { index: i }).then((a) => check(i, a))));
  // All at once, so that the pieces of several long texts are on their way together.
  const all = [];
  for (let i = table.texts - 1; i >= 0; i--) all.unshift(settle(invoke('test_text', { index: i }).then((a) => check(i, a))));
  r.together = await Promise.all(all);
  // A body at the client's bound, all invalid bytes: one U+FFFD for each.
  const invalid = await settle(invoke('ck_request', {
    method: 'GET', url: 'http://127.0.0.1:' + params.get('port') + '/ck-invalid', body: null }));
  r.invalid = invalid.ok
    ? { status: invalid.value.status, length: invalid.value.body.length,
        same: invalid.value.body === '\uFFFD'.repeat(4 * 1024 * 1024) }
    : invalid;
  await invoke('test_report', { data: r, exit: 0 });
})();
</script></body></html>)JS";
  return page;
}

// The application's own page, which tries to leave for the loopback server in every way a page
// can: the window must stay on it. Two main-frame attempts in one page would cancel each other, so
// the form has a page of its own. Then the page goes on to a page of its own and reloads it, which
// the window allows. Each page reports its address, the one the bridge knows, and whether it was
// ever about to be left (a navigation that goes ahead unloads the page; one refused does not).
const std::string& navigation_page() {
  static const std::string page = std::string(R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>shell test</title>
<style>#gesture { position: fixed; inset: 0; width: 100%; height: 100%; }</style></head>
<body><button id="gesture">click</button><a id="link" target="_blank">a link</a><script>)HTML") +
                                  kCommonScript + R"JS(
const remote = 'http://127.0.0.1:' + params.get('port');
const page = (step) => 'navigation.html?port=' + params.get('port') + '&step=' + step;
const here = async () => ({ href: location.href, committed: (await invoke('test_whoami')).pageUrl });
const unloads = [];
window.addEventListener('beforeunload', () => unloads.push('beforeunload'));
window.addEventListener('pagehide', () => unloads.push('pagehide'));
let frame = null;
const attempts = {
  frame: () => {
    frame = document.createElement('iframe');
    frame.src = remote + '/navigated?by=frame';
    document.body.append(frame);
  },
  // Only a user's gesture may open a window: a real click on the page.
  open: async () => {
    const opened = new Promise((resolve) => document.getElementById('gesture').addEventListener(
        'click', () => resolve(window.open(remote + '/navigated?by=open')), { once: true }));
    const clicked = await settle(invoke('test_click'));
    if (!clicked.ok) return clicked;
    return (await opened) === null ? 'no window' : 'a window';
  },
  // A link that content put into the page goes to the browser through the opener.
  link: () => {
    const link = document.getElementById('link');
    link.href = remote + '/linked';
    link.click();
  },
  location: () => { location.href = remote + '/navigated?by=location'; },
  form: () => {
    const form = document.createElement('form');
    form.method = 'get';
    form.action = remote + '/navigated';
    form.innerHTML = '<input name="by" value="form">';
    document.body.append(form);
    form.submit();
  },
};
const steps = {
  first: { attempts: ['frame', 'open', 'link', 'location'], next: 'form' },
  form: { attempts: ['form'], next: 'local' },
};
(async () => {
  const step = params.get('step') || 'first';
  if (step === 'local') {
    const reloaded = performance.getEntriesByType('navigation')[0].type === 'reload';
    await invoke('test_report', { data: { step: reloaded ? 'reloaded' : 'local', ...(await here()) },
                                  exit: reloaded ? 0 : undefined });
    if (!reloaded) location.reload();
    return;
  }
  const r = { step, remote, start: await here(), attempts: {} };
  for (const name of steps[step].attempts) {
    const result = await attempts[name]();
    // A navigation starts from a timer of its own: let that, set before this one, fire first.
    await new Promise((resolve) => setTimeout(resolve, 0));
    r.attempts[name] = { result: result === undefined ? null : result, ...(await here()) };
  }
  if (frame) {
    try {
      r.frameAddress = frame.contentWindow.location.href;
    } catch (e) {
      r.frameAddress = String(e);
    }
  }
  // The server is there and the page reaches it: it was not for want of a server that nothing came.
  r.marker = (await settle(fetch(remote + '/marker', { mode: 'no-cors' }).then(() => 'answered'))).value;
  r.unloads = unloads;
  await invoke('test_report', { data: r });
  location.href = page(steps[step].next);
})();
</script></body></html>)JS";
  return page;
}

const std::string& exit_page() {
  static const std::string page = std::string(R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>shell test</title></head><body><script>)HTML") +
                                  kCommonScript + R"JS(
(async () => {
  const how = params.get('how');
  await invoke('test_report', { data: { phase: 'before exit', how } });
  if (how === 'quit_app') invoke('quit_app', {});
  else invoke('test_exit', { code: Number(params.get('code')), fromThread: how === 'thread' });
})();
</script></body></html>)JS";
  return page;
}

// Sends each overlay image through the application's own set_overlay, then clears the overlay,
// and has the window icon read after each step.
const std::string& overlay_page() {
  static const std::string page = std::string(R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>shell test</title></head><body><script>)HTML") +
                                  kCommonScript + R"JS(
(async () => {
  const read = (label) => settle(invoke('test_window_icon', { label }));
  const steps = [{ label: 'plain', read: await read('plain') }];
  for (const image of await invoke('test_overlays')) {
    const answer = await settle(invoke('set_overlay',
        { rgba: image.rgba, width: image.width, height: image.height, clear: false }));
    steps.push({ label: image.label, answer, read: await read(image.label) });
  }
  const answer = await settle(invoke('set_overlay', { rgba: [], width: 0, height: 0, clear: true }));
  steps.push({ label: 'cleared', answer, read: await read('cleared') });
  await invoke('test_report', { data: { steps }, exit: 0 });
})();
</script></body></html>)JS";
  return page;
}

// ------------------------------------------------------------------ the child program

int g_report_fd = -1;
std::mutex g_report_mutex;
std::atomic<int> g_port{0};

// One JSON line to the parent. Any thread.
void report(const json& line) {
  const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::lock_guard lock(g_report_mutex);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(g_report_fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

// Runs a tool found on PATH and waits for it, its standard output into `out` when one is given.
// The wait status; -1 when it could not be started.
int run_tool(std::vector<std::string> args, std::string* out = nullptr) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2] = {-1, -1};
  if (out && ::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out) posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t child = -1;
  const int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out) {
    ::close(fds[1]);
    char chunk[65536];
    for (ssize_t n; spawned == 0 && ((n = ::read(fds[0], chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR));) {
      if (n > 0) out->append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
  }
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

// xdotool's search for this process's window, which the window's title names.
std::vector<std::string> own_window_search() {
  return {"xdotool", "search", "--sync", "--all", "--onlyvisible", "--pid", std::to_string(::getpid()),
          "--name", "^Brimvale$"};
}

// A real click in the middle of this process's window, through the X server. The wait status of
// xdotool.
int click_own_window() {
  std::vector<std::string> args = own_window_search();
  args.insert(args.end(), {"mousemove", "--sync", "--window", "%1", "200", "300", "click", "1"});
  return run_tool(std::move(args));
}

// The window's _NET_WM_ICON, read from the X server as a taskbar reads it: the numbers of the
// property, for each image its width, its height and its ARGB pixels. Empty when there is none.
std::vector<std::uint32_t> read_window_icon(const std::string& window) {
  std::string text;
  if (run_tool({"xprop", "-len", "100000000", "-id", window, "-notype", "32c", "_NET_WM_ICON"}, &text) != 0) return {};
  std::vector<std::uint32_t> numbers;
  const auto equals = text.find('=');
  if (equals == std::string::npos) return {};
  for (const char* p = text.c_str() + equals + 1; *p;) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) {
      ++p;
      continue;
    }
    char* end = nullptr;
    numbers.push_back(static_cast<std::uint32_t>(std::strtoul(p, &end, 10)));
    p = end;
  }
  return numbers;
}

// Reports the window icon under `label`, marked changed when it differs from the one reported
// before. The caller has made the X server take every request of the window's connection first
// (see "test_window_icon"). Any thread; one read at a time.
void report_window_icon(const std::string& label, const shell::Responder& responder) {
  static std::mutex mutex;
  static std::string window;
  static std::vector<std::uint32_t> last;
  std::lock_guard lock(mutex);
  if (window.empty()) {
    std::string ids;
    const int status = run_tool(own_window_search(), &ids);
    if (status != 0 || ids.empty()) return responder.reject("xdotool failed with status " + std::to_string(status));
    window = ids.substr(0, ids.find('\n'));
  }
  std::vector<std::uint32_t> icon = read_window_icon(window);
  const bool changed = !icon.empty() && icon != last;
  json images = json::array();
  for (std::size_t i = 0; i + 2 <= icon.size();) {
    const std::size_t width = icon[i], height = icon[i + 1], count = width * height;
    if (icon.size() - i - 2 < count) break;
    images.push_back({{"width", width}, {"height", height},
                      {"argb", std::vector<std::uint32_t>(icon.begin() + static_cast<std::ptrdiff_t>(i + 2),
                                                          icon.begin() + static_cast<std::ptrdiff_t>(i + 2 + count))}});
    i += 2 + count;
  }
  last = std::move(icon);
  report({{"kind", "icon"}, {"label", label}, {"changed", changed}, {"images", images}});
  responder.resolve(nullptr);
}

// Stands in for the default browser behind the opener's command: records what it was asked to open.
class BrowserStandIn : public shell::Service {
 public:
  std::string_view name() const override { return "opener"; }
  bool invoke(const shell::AppHandle&, const std::string& command, shell::Invoke& call,
              const shell::CommandScope&) override {
    if (command != "open_url") return false;
    report({{"kind", "browser"}, {"url", call.args.value("url", json())}});
    call.responder.resolve(nullptr);
    return true;
  }
};

bool test_handler(shell::Invoke& call) {
  const std::string& name = call.command;
  if (call.origin == shell::Origin::Remote) report({{"kind", "handler reached from remote content"}, {"command", name}});
  if (name == "test_whoami") {
    call.responder.resolve({{"origin", call.origin == shell::Origin::Local ? "local" : "remote"},
                            {"pageUrl", call.page_url},
                            {"window", call.window.label()},
                            {"webview", call.webview_label}});
  } else if (name == "test_table") {
    call.responder.resolve({{"values", value_table().size()},
                            {"refusals", refusal_table().size()},
                            {"texts", text_table().size()},
                            {"unclaimed", unclaimed_table()},
                            {"args", args_sent_by_page()},
                            {"deepestArgs", kDeepestArgs}});
  } else if (name == "test_value") {
    call.responder.resolve(value_table().at(call.args.at("index").get<std::size_t>()));
  } else if (name == "test_text") {
    // From another thread, as ck_request answers.
    std::thread([responder = call.responder, index = call.args.at("index").get<std::size_t>()] {
      responder.resolve_with_text({{"status", 200}}, "body", text_table().at(index));
    }).detach();
  } else if (name == "test_text_check") {
    const std::string& want = text_table().at(call.args.at("index").get<std::size_t>());
    const std::string got = call.args.at("body").get<std::string>();
    const auto differ = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    call.responder.resolve({{"status", call.args.at("status")},
                            {"keys", call.args.at("keys")},
                            {"size", got.size()},
                            {"firstDifference", got == want ? -1 : differ.first - got.begin()}});
  } else if (name == "test_refuse") {
    call.responder.reject(refusal_table().at(call.args.at("index").get<std::size_t>()));
  } else if (name == "test_throw") {
    throw std::runtime_error("boom from the command");
  } else if (name == "test_twice") {
    call.responder.resolve("first answer");
    call.responder.reject("second answer");
    call.responder.resolve("third answer");
  } else if (name == "test_unwritable") {
    call.responder.resolve(std::string("\xff\xfe not UTF-8"));
  } else if (name == "test_args") {
    report({{"kind", "args seen"}, {"args", call.args}});
    call.responder.resolve(call.args);
  } else if (name == "test_depth") {
    std::size_t depth = 0;
    for (const json* v = &call.args; v->is_array() && !v->empty(); v = &v->front()) ++depth;
    call.responder.resolve(depth);
  } else if (name == "test_click") {
    std::thread([responder = call.responder] {
      const int status = click_own_window();
      if (status == 0) {
        responder.resolve(nullptr);
      } else {
        responder.reject("xdotool failed with status " + std::to_string(status));
      }
    }).detach();
  } else if (name == "test_overlays") {
    json images = json::array();
    for (const auto& image : overlay_table()) {
      images.push_back({{"label", image.label}, {"width", image.width}, {"height", image.height}, {"rgba", overlay_rgba(image)}});
    }
    call.responder.resolve(images);
  } else if (name == "test_window_icon") {
    // The window sets its icon on the loop thread before set_overlay answers, but on its own
    // connection to the X server, which may still hold the request: a round trip on that
    // connection, here on the loop thread, has the server take it before xprop asks.
    gdk_display_sync(gdk_display_get_default());
    std::thread([responder = call.responder, label = call.args.at("label").get<std::string>()] {
      report_window_icon(label, responder);
    }).detach();
  } else if (name == "test_later") {
    const int index = call.args.at("index").get<int>();
    const int delay = call.args.at("delayMs").get<int>();
    std::thread([responder = call.responder, index, delay] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      responder.resolve(index);
    }).detach();
  } else if (name == "test_report") {
    report({{"kind", "page"}, {"data", call.args.value("data", json())}});
    call.responder.resolve(nullptr);
    if (call.args.contains("exit") && call.args["exit"].is_number_integer()) (void)call.app().request_exit(call.args["exit"].get<int>());
  } else if (name == "test_exit") {
    const int code = call.args.at("code").get<int>();
    const shell::AppHandle app = call.app();
    call.responder.resolve(nullptr);
    if (call.args.value("fromThread", false)) {
      std::thread([app, code] { (void)app.request_exit(code); }).detach();
    } else {
      (void)app.request_exit(code);
    }
  } else {
    // The application's own commands (ck_request, quit_app, ...) answer through the real handler.
    return app::invoke_handler(call);
  }
  return true;
}

// ---- the loopback server: the marker of the navigation page, the answer to ck_request's call

void send_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void respond(int fd, int status, const std::string& type, const std::string& body) {
  send_all(fd, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
                   "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// The exit code of a child whose window asked the loopback server for a page.
constexpr int kLeftThePage = 92;

void serve_connection(int fd) {
  std::string data;
  char buf[8192];
  std::size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
  }
  const std::string head = data.substr(0, head_end);
  std::size_t length = 0;
  for (std::size_t pos = 0; (pos = head.find("\r\n", pos)) != std::string::npos;) {
    pos += 2;
    std::string line = head.substr(pos, head.find("\r\n", pos) - pos);
    for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (line.rfind("content-length:", 0) == 0) length = std::stoul(line.substr(15));
  }
  std::string body = data.substr(head_end + 4);
  while (body.size() < length) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    body.append(buf, static_cast<std::size_t>(n));
  }
  const std::string method = head.substr(0, head.find(' '));
  std::string path = head.substr(method.size() + 1);
  path = path.substr(0, path.find(' '));

  if (path == "/marker") {
    report({{"kind", "marker"}});
    respond(fd, 204, "text/plain", "");
  } else if (path == "/ck-echo") {
    // Quotes, controls, U+0000, a byte-order mark, an invalid byte and non-ASCII text.
    respond(fd, 200, "text/plain; charset=utf-8",
            "echo " + method + " " + body + " \"quoted\"\n\ttab \x01 end" + std::string("\0 \xEF\xBB\xBF\xFF \xE6\x97\xA5", 10));
  } else if (path == "/ck-invalid") {
    respond(fd, 200, "application/json", std::string(4 * 1024 * 1024, '\xFF'));
  } else if (path == "/favicon.ico") {
    respond(fd, 404, "text/plain", "");
  } else {
    report({{"kind", "unexpected request"}, {"method", method}, {"path", path}});
    // The navigation page would wait for ever on a page it never meant to load.
    if (path.starts_with("/navigated")) _exit(kLeftThePage);
    respond(fd, 404, "text/plain", "");
  }
}

void start_server() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 16) != 0) {
    report({{"kind", "server failed"}, {"error", std::strerror(errno)}});
    _exit(90);
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  g_port = ntohs(addr.sin_port);
  std::thread([listener] {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve_connection(fd);
      ::close(fd);
    }
  }).detach();
}

// ---- the page's asset store: the pages above as Brotli streams in an exact-match table

context::EmbeddedAssetStore test_asset_store() {
  struct Storage {
    std::vector<std::string> keys;
    std::vector<std::vector<std::uint8_t>> streams;
    std::vector<context::AssetEntry> entries;
  };
  static Storage* storage = [] {
    auto* s = new Storage;  // referred to by the store for the life of the process
    const std::pair<const char*, const std::string*> files[] = {
        {"/index.html", &local_page()},
        {"/texts.html", &texts_page()},
        {"/navigation.html", &navigation_page()},
        {"/exit.html", &exit_page()},
        {"/overlay.html", &overlay_page()},
    };
    for (const auto& [key, text] : files) {
      s->keys.emplace_back(key);
      std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text->size()));
      std::size_t size = out.size();
      if (!BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text->size(),
                                 reinterpret_cast<const std::uint8_t*>(text->data()), &size, out.data())) {
        report({{"kind", "brotli failed"}});
        _exit(91);
      }
      out.resize(size);
      s->streams.push_back(std::move(out));
    }
    for (std::size_t i = 0; i < s->keys.size(); ++i) s->entries.push_back({s->keys[i], s->streams[i]});
    return s;
  }();
  return context::EmbeddedAssetStore(storage->entries, {}, {});
}

[[noreturn]] void child_main(int report_fd, std::string url) {
  g_report_fd = report_fd;
  // Only this process writes reports; the processes WebKit starts must not keep the pipe open.
  ::fcntl(report_fd, F_SETFD, FD_CLOEXEC);
  start_server();
  const std::string marker = "{port}";
  if (const auto at = url.find(marker); at != std::string::npos) url.replace(at, marker.size(), std::to_string(g_port));

  shell::Builder builder;
  builder.manage(std::make_shared<app::AuthCallbackState>());
  builder.invoke_handler(test_handler);
  builder.service(std::make_unique<BrowserStandIn>());
  context::ApplicationContext ctx = context::build_context(context::embedded_assets());
  ctx.assets = std::make_unique<context::EmbeddedAssetStore>(test_asset_store());
  ctx.config.windows.at(0).url = url;
  shell::App app = builder.build(std::move(ctx)).value();
  app.run([](const shell::AppHandle&, shell::RunEvent&) {});
}

// ------------------------------------------------------------------ the parent side

struct Outcome {
  std::vector<json> lines;
  bool exited = false;     // ended by itself with an exit code
  bool timed_out = false;  // killed at the deadline
  int signal = 0;          // the signal that ended it, if one did
  int exit_code = -1;

  std::string how() const {
    if (timed_out) return "the child did not end in time";
    if (signal) return "the child died of signal " + std::to_string(signal);
    return "the child exited with " + std::to_string(exit_code);
  }

  std::vector<json> of_kind(const std::string& kind) const {
    std::vector<json> out;
    for (const auto& l : lines)
      if (l.value("kind", "") == kind) out.push_back(l);
    return out;
  }
};

// The descriptor on which a child writes its report lines (the pipe's write end, placed there by
// posix_spawn).
constexpr int kChildReportFd = 63;
constexpr const char* kChildFlag = "--shell-child";

// How long one child may take before the test calls it hung. It waits on the pipe, so a child that
// ends sooner ends the wait at once; the limit only has to hold on a loaded 2-core machine, where a
// child has been seen to need a minute from start to exit.
constexpr std::chrono::seconds kChildLimit{150};

Outcome run_child(const std::string& url, std::chrono::seconds limit = kChildLimit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (fds[1] == kChildReportFd || fds[0] == kChildReportFd) throw std::runtime_error("pipe on the report descriptor");
  // Never fork() here: this process has WebKit loaded, and a thread of WebKit's allocator (started
  // before main) may hold the allocator's heap lock at the moment of a fork; the child would then
  // spin for ever on that lock when it creates its web context. posix_spawn execs at once, so the
  // child starts with a fresh heap.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], kChildReportFd);  // dup2 clears close-on-exec
  std::string exe = "/proc/self/exe";
  std::vector<char*> argv = {exe.data(), const_cast<char*>(kChildFlag), const_cast<char*>(url.c_str()), nullptr};
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(spawned));
  ::close(fds[1]);

  Outcome outcome;
  std::string buffer;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool open = true;
  while (open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n <= 0) {
      open = false;
    } else {
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fds[0]);
  int status = 0;
  if (open) {  // the deadline passed with the child still holding the pipe
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    outcome.timed_out = true;
  } else {
    ::waitpid(pid, &status, 0);
    outcome.exited = WIFEXITED(status);
    if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  }
  std::size_t start = 0;
  for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
    outcome.lines.push_back(json::parse(buffer.substr(start, nl - start), nullptr, false));
  }
  return outcome;
}

json ok(const json& value) { return {{"ok", true}, {"value", value}}; }
json refused(const std::string& text) { return {{"ok", false}, {"type", "string"}, {"error", text}}; }

void expect_no_stray_requests(const Outcome& outcome) {
  for (const auto& line : outcome.of_kind("unexpected request")) ADD_FAILURE() << "unexpected request " << line.dump();
  for (const auto& line : outcome.of_kind("handler reached from remote content"))
    ADD_FAILURE() << "the command handler ran for remote content: " << line.dump();
}

// The data of the page's one report, from a child that ended by itself with 0; null when not.
json only_page_report(const Outcome& outcome) {
  if (!outcome.exited) {
    ADD_FAILURE() << outcome.how();
    return nullptr;
  }
  EXPECT_EQ(outcome.exit_code, 0);
  const auto pages = outcome.of_kind("page");
  if (pages.size() != 1) {
    ADD_FAILURE() << "the page did not report";
    return nullptr;
  }
  return pages[0]["data"];
}

// ------------------------------------------------------------------ the cases

TEST(ShellDisplay, LocalPageGetsValuesRefusalsAndNotFound) {
  const Outcome outcome = run_child("index.html?port={port}");
  ASSERT_TRUE(outcome.exited) << outcome.how();
  EXPECT_EQ(outcome.exit_code, 0);
  const auto pages = outcome.of_kind("page");
  ASSERT_EQ(pages.size(), 1u) << "the page did not report";
  const json& r = pages[0]["data"];

  EXPECT_EQ(r["whoami"]["value"]["origin"], "local");
  EXPECT_EQ(r["whoami"]["value"]["window"], "main");
  EXPECT_EQ(r["whoami"]["value"]["webview"], "main");
  EXPECT_EQ(r["whoami"]["value"]["pageUrl"].get<std::string>().rfind("brimvale://localhost/index.html?port=", 0), 0u)
      << r["whoami"];

  ASSERT_EQ(r["values"].size(), value_table().size());
  for (std::size_t i = 0; i < value_table().size(); ++i) {
    EXPECT_EQ(r["values"][i], ok(value_table()[i])) << "value #" << i;
  }
  ASSERT_EQ(r["refusals"].size(), refusal_table().size());
  for (std::size_t i = 0; i < refusal_table().size(); ++i) {
    EXPECT_EQ(r["refusals"][i], refused(refusal_table()[i])) << "refusal #" << i;
  }
  ASSERT_EQ(r["unclaimed"].size(), unclaimed_table().size());
  for (std::size_t i = 0; i < unclaimed_table().size(); ++i) {
    EXPECT_EQ(r["unclaimed"][i], refused("Command " + unclaimed_table()[i] + " not found")) << unclaimed_table()[i];
  }

  // An exception in a command still answers, as a refusal that names what went wrong.
  EXPECT_EQ(r["thrown"]["ok"], false) << r["thrown"];
  EXPECT_EQ(r["thrown"]["type"], "string") << r["thrown"];
  EXPECT_NE(r["thrown"]["error"].get<std::string>().find("boom from the command"), std::string::npos) << r["thrown"];
  // Only the first answer counts.
  EXPECT_EQ(r["twice"], ok("first answer"));
  // A value that cannot be written as JSON becomes a refusal instead of a broken answer.
  EXPECT_EQ(r["unwritable"]["ok"], false) << r["unwritable"];
  EXPECT_EQ(r["unwritable"]["type"], "string") << r["unwritable"];

  // The arguments arrive as the page sent them, and come back the same.
  const auto seen = outcome.of_kind("args seen");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["args"], args_sent_by_page());
  EXPECT_EQ(r["args"], ok(args_sent_by_page()));

  ASSERT_EQ(r["later"].size(), 64u);
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(r["later"][i], ok(static_cast<int>(i))) << "call #" << i;

  EXPECT_EQ(r["deepest"], ok(kDeepestArgs));
  EXPECT_EQ(r["tooDeep"], refused("malformed command call"));
  EXPECT_EQ(r["deepEnvelope"], (json{{"id", 900001}, {"ok", false}, {"error", "malformed command call"}}));

  EXPECT_EQ(r["version"], ok("1.0.0"));
  EXPECT_EQ(r["ungranted"], refused("Command plugin:nothing|here not allowed by ACL"));
  EXPECT_EQ(r["ckRequest"],
            ok({{"status", 200},
                {"body", "echo POST {\"q\":\"ü\"} \"quoted\"\n\ttab \x01 end" +
                             std::string("\0 \xEF\xBB\xBF\xEF\xBF\xBD \xE6\x97\xA5", 12)}}));
  expect_no_stray_requests(outcome);
}

// Long text members reach the page whole, also many at once, and the same as short ones: the
// same object, the same string to the last code unit.
TEST(ShellDisplay, LocalPageGetsLongTextsWhole) {
  const Outcome outcome = run_child("texts.html?port={port}");
  const json r = only_page_report(outcome);
  ASSERT_FALSE(r.is_null());
  for (const char* run : {"texts", "together"}) {
    ASSERT_EQ(r[run].size(), text_table().size()) << run;
    for (std::size_t i = 0; i < text_table().size(); ++i) {
      const json expected = {{"status", 200}, {"keys", {"body", "status"}}, {"size", text_table()[i].size()}, {"firstDifference", -1}};
      EXPECT_EQ(r[run][i], ok(expected)) << run << " text #" << i;
    }
  }
  EXPECT_EQ(r["invalid"], json({{"status", 200}, {"length", 4 * 1024 * 1024}, {"same", true}}));
  expect_no_stray_requests(outcome);
}

TEST(ShellDisplay, NavigationLeavesTheWindowOnItsOwnContent) {
  const Outcome outcome = run_child("navigation.html?port={port}");
  expect_no_stray_requests(outcome);
  ASSERT_TRUE(outcome.exited) << outcome.how();
  EXPECT_EQ(outcome.exit_code, 0);
  const auto pages = outcome.of_kind("page");
  ASSERT_EQ(pages.size(), 4u) << "each of the four pages reports once";

  // Each way out leaves the page where it was, and the bridge's idea of its address with it.
  const std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
      {"first", {"frame", "open", "link", "location"}}, {"form", {"form"}}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const json& r = pages[i]["data"];
    const auto& [step, attempts] = steps[i];
    SCOPED_TRACE(step);
    ASSERT_EQ(r["step"], step);
    const json start = r["start"];
    EXPECT_EQ(start["href"].get<std::string>().rfind("brimvale://localhost/navigation.html?port=", 0), 0u) << start;
    EXPECT_EQ(start["committed"], start["href"]);
    ASSERT_EQ(r["attempts"].size(), attempts.size());
    for (const auto& attempt : attempts) {
      const json& a = r["attempts"][attempt];
      EXPECT_EQ(a["href"], start["href"]) << attempt << ": " << a;
      EXPECT_EQ(a["committed"], start["href"]) << attempt << ": " << a;
    }
    EXPECT_EQ(r["unloads"], json::array()) << "a navigation went ahead";
    EXPECT_EQ(r["marker"], "answered");
  }
  const json& first = pages[0]["data"];
  EXPECT_EQ(first["attempts"]["open"]["result"], "no window") << first["attempts"]["open"];
  EXPECT_EQ(first["frameAddress"], "about:blank");
  // The link went to the browser, as the opener's link-click script sends it.
  const auto opened = outcome.of_kind("browser");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["url"], first["remote"].get<std::string>() + "/linked");
  EXPECT_EQ(outcome.of_kind("marker").size(), 2u);

  // The page's own next page, and its reload, load as ever.
  EXPECT_EQ(pages[2]["data"]["step"], "local");
  EXPECT_EQ(pages[3]["data"]["step"], "reloaded");
  for (const auto& page : {pages[2], pages[3]}) {
    const json& d = page["data"];
    EXPECT_EQ(d["href"].get<std::string>().rfind("brimvale://localhost/navigation.html?port=", 0), 0u) << d;
    EXPECT_NE(d["href"].get<std::string>().find("&step=local"), std::string::npos) << d;
    EXPECT_EQ(d["committed"], d["href"]);
  }
}

// The overlay's side at an icon size, as the window composites it: two thirds of the side at the
// sizes of taskbar buttons (32 px and below), half the side above.
int overlay_side(int size) { return size <= 32 ? (2 * size + 1) / 3 : size / 2; }

using IconImages = std::map<int, std::vector<std::uint32_t>>;  // the square images of a window icon by side

IconImages icon_images(const json& read) {
  IconImages out;
  for (const auto& image : read.at("images")) {
    if (image["width"] == image["height"]) out[image["width"].get<int>()] = image["argb"].get<std::vector<std::uint32_t>>();
  }
  return out;
}

std::string argb_text(std::uint32_t pixel) {
  char text[16];
  std::snprintf(text, sizeof text, "#%08x", pixel);
  return text;
}

// Whether ARGB `pixel` is `colour`, opaque, give or take the rounding of a scaling filter.
bool close_to(std::uint32_t pixel, const Rgb& colour) {
  constexpr int kTolerance = 40;
  const int a = static_cast<int>(pixel >> 24), r = static_cast<int>((pixel >> 16) & 255),
            g = static_cast<int>((pixel >> 8) & 255), b = static_cast<int>(pixel & 255);
  return a >= 255 - kTolerance && std::abs(r - colour.r) <= kTolerance && std::abs(g - colour.g) <= kTolerance &&
         std::abs(b - colour.b) <= kTolerance;
}

// Each image of `badged` is the plain one of its size with `image` stretched over the bottom-right
// square of overlay_side: the rest untouched, and each quadrant of the image filling the same
// quadrant of the square. Pixels near a quadrant's edges, where the filter mixes it with its
// neighbours (half a source pixel and one output pixel), are left out, with one more for rounding.
void expect_overlay(const OverlayImage& image, const IconImages& plain, const IconImages& badged) {
  std::vector<int> plain_sizes, badged_sizes;
  for (const auto& entry : plain) plain_sizes.push_back(entry.first);
  for (const auto& entry : badged) badged_sizes.push_back(entry.first);
  ASSERT_EQ(badged_sizes, plain_sizes);
  for (const auto& [size, pixels] : badged) {
    SCOPED_TRACE(std::to_string(size) + " px");
    const auto& under = plain.at(size);
    const int side = overlay_side(size), at = size - side;
    int outside = 0;
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        const auto i = static_cast<std::size_t>(y * size + x);
        if ((x < at || y < at) && pixels[i] != under[i] && outside++ == 0) {
          ADD_FAILURE() << "changed outside the overlay's square at (" << x << ", " << y << ")";
        }
      }
    }
    const double half = side / 2.0;
    const int margin_x = static_cast<int>(side / (2.0 * image.width)) + 2;
    const int margin_y = static_cast<int>(side / (2.0 * image.height)) + 2;
    for (std::size_t q = 0; q < 4; ++q) {
      const double x0 = at + static_cast<double>(q % 2) * half, y0 = at + static_cast<double>(q / 2) * half;
      int checked = 0, wrong = 0;
      for (int y = static_cast<int>(std::ceil(y0 + margin_y)); y + 1 <= y0 + half - margin_y; ++y) {
        for (int x = static_cast<int>(std::ceil(x0 + margin_x)); x + 1 <= x0 + half - margin_x; ++x) {
          ++checked;
          const std::uint32_t pixel = pixels[static_cast<std::size_t>(y * size + x)];
          if (!close_to(pixel, image.quadrants[q]) && wrong++ == 0) {
            const Rgb& c = image.quadrants[q];
            ADD_FAILURE() << "quadrant " << q << " of the image at (" << x << ", " << y << ") is " << argb_text(pixel)
                          << ", not rgb(" << c.r << ", " << c.g << ", " << c.b << ")";
          }
        }
      }
      EXPECT_GT(checked, 0) << "quadrant " << q;
      EXPECT_EQ(wrong, 0) << "pixels of quadrant " << q << " of " << checked << " in another colour";
    }
  }
}

// Images that are not square reach the window icon upright, from the page through the application's
// command and the window: at every size of the icon, each quadrant of the image where the image has
// it. Clearing gives back the plain icon.
TEST(ShellDisplay, OverlayIconKeepsTheImagesOrientation) {
  const Outcome outcome = run_child("overlay.html");
  const json r = only_page_report(outcome);
  ASSERT_FALSE(r.is_null());
  std::map<std::string, json> reads;
  for (const auto& line : outcome.of_kind("icon")) reads[line["label"].get<std::string>()] = line;
  ASSERT_EQ(r["steps"].size(), overlay_table().size() + 2) << r;
  for (const auto& step : r["steps"]) {
    const std::string label = step["label"];
    if (step.contains("answer")) {
      EXPECT_EQ(step["answer"], ok(nullptr)) << label;
    }
    EXPECT_EQ(step["read"], ok(nullptr)) << label;
    ASSERT_EQ(reads.count(label), 1u) << label << ": the window icon was not read";
    EXPECT_EQ(reads[label]["changed"], true) << label << ": the window icon did not change";
  }
  const IconImages plain = icon_images(reads["plain"]);
  ASSERT_FALSE(plain.empty()) << "the window has no icon";
  for (const auto& image : overlay_table()) {
    SCOPED_TRACE(image.label);
    expect_overlay(image, plain, icon_images(reads[image.label]));
  }
  EXPECT_TRUE(icon_images(reads["cleared"]) == plain) << "clearing did not give back the plain icon";
}

struct ExitCase {
  const char* name;
  const char* url;
  int code;
};

class ShellExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ShellExit, EndsTheProcessWithTheRequestedCode) {
  const ExitCase& c = GetParam();
  const Outcome outcome = run_child(c.url);
  ASSERT_TRUE(outcome.exited) << outcome.how();
  const auto pages = outcome.of_kind("page");
  ASSERT_EQ(pages.size(), 1u) << "the page did not run";
  EXPECT_EQ(pages[0]["data"]["phase"], "before exit");
  EXPECT_EQ(outcome.exit_code, c.code);
  expect_no_stray_requests(outcome);
}

INSTANTIATE_TEST_SUITE_P(Requests, ShellExit,
                         ::testing::Values(ExitCase{"FromTheLoop", "exit.html?how=loop&code=37", 37},
                                           ExitCase{"FromAnotherThread", "exit.html?how=thread&code=5", 5},
                                           ExitCase{"ZeroFromTheLoop", "exit.html?how=loop&code=0", 0},
                                           ExitCase{"QuitApp", "exit.html?how=quit_app", 0}),
                         [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

}  // namespace

// The test program's entry: with --shell-child URL it is the child of one case (started by
// run_child), else the GoogleTest runner.
int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], kChildFlag) == 0) child_main(kChildReportFd, argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
