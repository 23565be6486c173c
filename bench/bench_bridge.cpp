// The command bridge's round trip: a program on the shell library whose own page calls a trivial
// command 1,000 times in a row (after a warm-up), each call awaiting the previous answer. The
// native side stamps each call's arrival: the gap between two arrivals is one full round trip
// (answer to the page, the page's next call). Prints one JSON line with the gaps in milliseconds.
// With ANSWER_FILE, every answer is {status: 200, body: <the file's text>}, made as `ck_request`
// makes its answers, and the page parses the body as JSON, as the task list does. With "pauses"
// after it, the file's bytes are decoded for each call off the loop, as `ck_request` decodes a
// response body, the page only takes the body's length, and the warm-up is 3 calls.
// The JSON line also gives max_pause_ms: the longest gap between two runs of a 1 ms timer on the
// event loop during the measured calls, the longest the loop was kept from other work; and
// max_pause_cpu_ms: the most CPU time the loop thread spent between two runs of the timer, which
// a loaded machine does not inflate.
// Usage: bench_bridge [CALLS [ANSWER_FILE [pauses]]]
#include <brotli/encode.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "shell/runtime.hpp"
#include "shell/shell.hpp"
#include "text/text.hpp"

namespace {

int g_warm_up = 100;

const std::string& page() {
  static const std::string text = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>bridge benchmark</title></head><body><script>
'use strict';
const invoke = window.__BRIMVALE__.core.invoke;
const query = new URLSearchParams(location.search);
const calls = Number(query.get('calls'));
const withText = query.get('text');
(async () => {
  let length = 0;
  for (let i = 0; i < calls; i++) {
    if (withText === '1') JSON.parse((await invoke('bench_text', {})).body);
    else if (withText === 'length') length += (await invoke('bench_lossy', {})).body.length;
    else await invoke('bench_noop', {});
  }
  await invoke('bench_done', {});
})();
</script></body></html>)HTML";
  return text;
}

context::EmbeddedAssetStore asset_store() {
  struct Storage {
    std::vector<std::string> keys{"/index.html"};
    std::vector<std::vector<std::uint8_t>> streams;
    std::vector<context::AssetEntry> entries;
  };
  static Storage* storage = [] {
    auto* s = new Storage;  // the store refers to it for the life of the process
    const std::string& text = page();
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                               reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data())) {
      std::fputs("brotli failed\n", stderr);
      std::exit(2);
    }
    out.resize(size);
    s->streams.push_back(std::move(out));
    s->entries.push_back({s->keys[0], s->streams[0]});
    return s;
  }();
  return context::EmbeddedAssetStore(storage->entries, {}, {});
}

using Clock = std::chrono::steady_clock;
std::vector<Clock::time_point> g_arrivals;
std::string g_answer;

// The loop's longest gap between two ticks of a 1 ms timer, in wall-clock and in the loop
// thread's CPU time, once the warm-up is over.
double g_last_tick_ms = 0, g_last_tick_cpu_ms = 0;
double g_max_pause_ms = 0, g_max_pause_cpu_ms = 0;
double clock_ms(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}
gboolean tick(gpointer) {
  const double now = clock_ms(CLOCK_MONOTONIC), cpu = clock_ms(CLOCK_THREAD_CPUTIME_ID);
  if (static_cast<int>(g_arrivals.size()) > g_warm_up && g_last_tick_ms > 0) {
    g_max_pause_ms = std::max(g_max_pause_ms, now - g_last_tick_ms);
    g_max_pause_cpu_ms = std::max(g_max_pause_cpu_ms, cpu - g_last_tick_cpu_ms);
  }
  g_last_tick_ms = now;
  g_last_tick_cpu_ms = cpu;
  return G_SOURCE_CONTINUE;
}

bool handler(shell::Invoke& call) {
  if (call.command == "bench_noop") {
    g_arrivals.push_back(Clock::now());  // the handler runs on the loop thread
    call.responder.resolve(nullptr);
    return true;
  }
  if (call.command == "bench_text") {
    g_arrivals.push_back(Clock::now());
    call.responder.resolve_with_text({{"status", 200}}, "body", g_answer);
    return true;
  }
  if (call.command == "bench_lossy") {
    g_arrivals.push_back(Clock::now());
    shell::rt::spawn([responder = call.responder] {
      responder.resolve_with_text({{"status", 200}}, "body", text::utf8_decode_lossy(std::string_view(g_answer)));
    });
    return true;
  }
  if (call.command == "bench_done") {
    g_arrivals.push_back(Clock::now());
    std::string out = "{\"gaps_ms\":[";
    const auto first = static_cast<std::size_t>(g_warm_up + 1);
    for (std::size_t i = first; i < g_arrivals.size(); ++i) {
      const double ms = std::chrono::duration<double, std::milli>(g_arrivals[i] - g_arrivals[i - 1]).count();
      if (i > first) out += ',';
      out += std::to_string(ms);
    }
    out += "],\"max_pause_ms\":" + std::to_string(g_max_pause_ms) + ",\"max_pause_cpu_ms\":" +
           std::to_string(g_max_pause_cpu_ms) + "}\n";
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    call.responder.resolve(nullptr);
    (void)call.app().request_exit(0);
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (argc > 2) {
    std::ifstream in(argv[2], std::ios::binary);
    g_answer.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in || g_answer.empty()) {
      std::fprintf(stderr, "cannot read %s\n", argv[2]);
      return 2;
    }
  }
  const bool pauses = argc > 3 && std::string(argv[3]) == "pauses";
  if (pauses) g_warm_up = 3;
  g_arrivals.reserve(static_cast<std::size_t>(calls + g_warm_up + 1));
  shell::Builder builder;
  builder.invoke_handler(handler);
  context::ApplicationContext ctx = context::build_context(context::embedded_assets());
  ctx.assets = std::make_unique<context::EmbeddedAssetStore>(asset_store());
  ctx.config.windows.at(0).url =
      "index.html?calls=" + std::to_string(calls + g_warm_up) + (g_answer.empty() ? "" : pauses ? "&text=length" : "&text=1");
  shell::App app = builder.build(std::move(ctx)).value();
  g_timeout_add(1, tick, nullptr);
  app.run([](const shell::AppHandle&, shell::RunEvent&) {});
}
