// Makes the exchanges of a task listing with the shell's HTTP client alone, one after the other as
// the page does: "users/current", then "records/query" pages until no continuation marker comes.
// Usage: bench_http BASE_URL API_TOKEN
// BASE_URL is ".../private/" (the operation path is appended). Prints one JSON line with the
// exchanges made and the time from the first request to the last answer.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>
#include <string_view>

#include "shell/http.hpp"

namespace {

using Outcome = shell::Result<shell::http::Response>;

Outcome exchange(bool post, std::string url, std::optional<std::string> body) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Outcome> result;
  shell::http::send({post, std::move(url), std::move(body)}, [&](Outcome o) {
    std::lock_guard lock(m);
    result = std::move(o);
    cv.notify_one();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return result.has_value(); });
  return std::move(*result);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_http BASE_URL API_TOKEN\n");
    return 2;
  }
  const std::string base = argv[1];
  const std::string query = std::string("?ckAPIToken=") + argv[2];
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  int exchanges = 0;
  auto first = exchange(false, base + "users/current" + query, std::nullopt);
  ++exchanges;
  if (!first.ok()) {
    std::fprintf(stderr, "users/current failed: %s\n", first.error().text.c_str());
    return 1;
  }
  std::string marker;
  std::size_t records = 0;
  do {
    nlohmann::json body = {{"zoneID", {{"zoneName", "com.apple.coredata.cloudkit.zone"}}},
                           {"query", {{"recordType", "CD_TaskItem"}}},
                           {"desiredKeys", {"CD_title"}},
                           {"resultsLimit", 200}};
    if (!marker.empty()) body["continuationMarker"] = marker;
    auto outcome = exchange(true, base + "records/query" + query, body.dump());
    ++exchanges;
    if (!outcome.ok()) {
      std::fprintf(stderr, "records/query failed: %s\n", outcome.error().text.c_str());
      return 1;
    }
    const shell::http::Response* response = &outcome.value();
    // The local server writes compact JSON and plain markers: a search finds the marker without
    // the cost of a parse, so that the figure is the client's alone.
    marker.clear();
    constexpr std::string_view key = "\"continuationMarker\":\"";
    if (const auto at = response->body.find(key); at != std::string::npos) {
      const auto begin = at + key.size();
      marker = response->body.substr(begin, response->body.find('"', begin) - begin);
    }
    for (std::size_t at = 0; (at = response->body.find("\"recordName\":", at)) != std::string::npos; ++at) ++records;
  } while (!marker.empty());
  const double ms = std::chrono::duration<double, std::milli>(clock::now() - start).count();
  std::printf("{\"exchanges\":%d,\"records\":%zu,\"ms\":%.3f}\n", exchanges, records, ms);
  return 0;
}
