// HTTPS exchanges with the shell's HTTP client alone, one after the other, each on a new
// connection (TLS handshake and certificate check included), as every `ck_request` call makes them.
// Usage: bench_https URL CA_PEM COUNT
// CA_PEM is the local test server's root, trusted in addition to the built-in roots. Prints one
// JSON line with the exchanges made, the wall time and the process's CPU time.
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "shell/http.hpp"

namespace {

bool exchange(const std::string& url) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<bool> ok;
  shell::http::send({false, url, std::nullopt}, [&](shell::Result<shell::http::Response> o) {
    std::lock_guard lock(m);
    ok = o.ok();
    if (!*ok) std::fprintf(stderr, "exchange failed: %s\n", o.error().text.c_str());
    cv.notify_one();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return ok.has_value(); });
  return *ok;
}

double cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_https URL CA_PEM COUNT\n");
    return 2;
  }
  std::ifstream in(argv[2]);
  std::stringstream pem;
  pem << in.rdbuf();
  shell::http::detail::add_trusted_certificates(pem.str());
  const int count = std::stoi(argv[3]);
  using clock = std::chrono::steady_clock;
  const double cpu_before = cpu_ms();
  const auto start = clock::now();
  for (int i = 0; i < count; ++i) {
    if (!exchange(argv[1])) return 1;
  }
  const double ms = std::chrono::duration<double, std::milli>(clock::now() - start).count();
  std::printf("{\"exchanges\":%d,\"ms\":%.3f,\"cpu_ms\":%.3f}\n", count, ms, cpu_ms() - cpu_before);
  return 0;
}
