// The command bridge's round trip: a program on the shell library whose own page calls a trivial
// command 1,000 times in a row (after a warm-up), each call awaiting the previous answer. The
// native side stamps each call's arrival: the gap between two arrivals is one full round trip
// (answer to the page, the page's next call). Prints one JSON line with the gaps in milliseconds.
// With ANSWER_FILE, every answer is {status: 200, body: <the file's text>}, made as `ck_request`
// makes its answers, and the page parses the body as JSON, as the task list does.
// Usage: bench_bridge [CALLS [ANSWER_FILE]]
#include <brotli/encode.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "shell/shell.hpp"

namespace {

constexpr int kWarmUp = 100;

const std::string& page() {
  static const std::string text = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>bridge benchmark</title></head><body><script>
'use strict';
const invoke = window.__BRIMVALE__.core.invoke;
const query = new URLSearchParams(location.search);
const calls = Number(query.get('calls'));
const withText = query.get('text') === '1';
(async () => {
  for (let i = 0; i < calls; i++) {
    if (withText) JSON.parse((await invoke('bench_text', {})).body);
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
  if (call.command == "bench_done") {
    g_arrivals.push_back(Clock::now());
    std::string out = "{\"gaps_ms\":[";
    for (std::size_t i = kWarmUp + 1; i < g_arrivals.size(); ++i) {
      const double ms = std::chrono::duration<double, std::milli>(g_arrivals[i] - g_arrivals[i - 1]).count();
      if (i > kWarmUp + 1) out += ',';
      out += std::to_string(ms);
    }
    out += "]}\n";
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    call.responder.resolve(nullptr);
    call.app().request_exit(0);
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
  g_arrivals.reserve(static_cast<std::size_t>(calls + kWarmUp + 1));
  shell::Builder builder;
  builder.invoke_handler(handler);
  context::ApplicationContext ctx = context::build_context(context::embedded_assets());
  ctx.assets = std::make_unique<context::EmbeddedAssetStore>(asset_store());
  ctx.config.windows.at(0).url =
      "index.html?calls=" + std::to_string(calls + kWarmUp) + (g_answer.empty() ? "" : "&text=1");
  shell::App app = builder.build(std::move(ctx));
  app.run([](const shell::AppHandle&, shell::RunEvent&) {});
}
