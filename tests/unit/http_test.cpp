// The shell's HTTP client (shell/http.hpp) against servers on 127.0.0.1.

#include "shell/http.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "env_guard.hpp"
#include "loopback_http.hpp"

namespace {

using namespace std::chrono_literals;
using loopback::Received;
using loopback::Server;
using shell::ErrorKind;
using shell::http::Request;
using shell::http::Response;

using Outcome = shell::Result<Response>;

struct Sent {
  Outcome outcome;
  std::thread::id thread;
};

Sent send_and_wait(Request request) {
  std::promise<Sent> p;
  auto f = p.get_future();
  shell::http::send(std::move(request), [&p](Outcome o) { p.set_value({std::move(o), std::this_thread::get_id()}); });
  if (f.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    std::abort();  // `p` would dangle
  }
  return f.get();
}

Outcome fetch(Request request) { return send_and_wait(std::move(request)).outcome; }

std::string failure(const Outcome& o) {
  if (!o.ok()) return o.error().text;
  return "(response " + std::to_string(o.value().status) + ")";
}

// The failure's kind; for a response, a value that no failure has.
int kind(const Outcome& o) { return o.ok() ? -1 : static_cast<int>(o.error().kind); }
constexpr int kInvalid = static_cast<int>(ErrorKind::Invalid);
constexpr int kTimedOut = static_cast<int>(ErrorKind::TimedOut);
constexpr int kPlatform = static_cast<int>(ErrorKind::Platform);

Response response(const Outcome& o) {
  if (o.ok()) return o.value();
  ADD_FAILURE() << "failure: " << o.error().text;
  return {};
}

TEST(Http, BuiltInRootCertificates) {
  const auto pem = shell::http::detail::built_in_root_certificates();
  EXPECT_GT(pem.size(), 10000u);
  EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_NE(pem.find("-----END CERTIFICATE-----"), std::string_view::npos);
}

TEST(Http, DoneRunsOnTheIoThread) {
  Server server([](const Received&, loopback::Connection& c) { c.send(loopback::response(200, "x")); });
  auto a = send_and_wait({false, server.url("/a"), std::nullopt});
  auto b = send_and_wait({false, "", std::nullopt});  // builder error: same thread
  auto c = send_and_wait({false, server.url("/c"), std::nullopt});
  EXPECT_NE(a.thread, std::this_thread::get_id());
  EXPECT_EQ(a.thread, b.thread);
  EXPECT_EQ(a.thread, c.thread);
  EXPECT_EQ(failure(b.outcome), "builder error");
}

// A URL the client refuses before any transfer is Invalid, a failure underneath is Platform.
TEST(Http, KindsOfFailures) {
  const Outcome relative = fetch({false, "/users/current", std::nullopt});
  EXPECT_EQ(failure(relative), "builder error");
  EXPECT_EQ(kind(relative), kInvalid);
  const Outcome other = fetch({false, "ftp://127.0.0.1/file?t=SECRET", std::nullopt});
  EXPECT_EQ(failure(other), "builder error for url (ftp://127.0.0.1/file)");
  EXPECT_EQ(kind(other), kInvalid);
  const std::string unused = "http://127.0.0.1:" + std::to_string(loopback::unused_port()) + "/x";
  const Outcome refused = fetch({false, unused, std::nullopt});
  EXPECT_EQ(failure(refused), "error sending request for url (" + unused + ")");
  EXPECT_EQ(kind(refused), kPlatform);
}

TEST(Http, StatusAndRawBody) {
  const std::string bytes("\x00\xff\xfe gzip? \r\n", 12);
  Server server([&](const Received&, loopback::Connection& c) {
    c.send(loopback::response(418, bytes, {{"Content-Encoding", "gzip"}}));
  });
  const Response r = response(fetch({false, server.url("/raw"), std::nullopt}));
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.body, bytes);  // no content decoding
}

TEST(Http, RedirectMethodRules) {
  // /<code>/<next>: answers <code> with Location /<next>; /end answers the method, the body and
  // whether Content-Type was sent.
  Server server([](const Received& r, loopback::Connection& c) {
    if (r.target.starts_with("/end")) {
      c.send(loopback::response(200, r.method + " ct=" + r.header("Content-Type").value_or("-") + " body=" + r.body));
      return;
    }
    const std::string code = r.target.substr(1, 3);
    c.send(loopback::response(std::stoi(code), "moved", {{"Location", r.target.substr(4)}}));
  });
  struct Row {
    std::string path;
    bool post;
    std::optional<std::string> body;
    std::string result;
  };
  const std::vector<Row> rows = {
      {"/301/end", true, "{}", "GET ct=- body="},
      {"/302/end", true, "{}", "GET ct=- body="},
      {"/303/end", true, "{}", "GET ct=- body="},
      {"/307/end", true, "{\"a\":1}", "POST ct=application/json body={\"a\":1}"},
      {"/308/end", true, "{\"a\":1}", "POST ct=application/json body={\"a\":1}"},
      {"/301/end", false, "{}", "GET ct=- body="},
      {"/307/end", false, "{}", "GET ct=application/json body={}"},
      {"/307/end", true, std::nullopt, "POST ct=- body="},
      {"/302/307/end", true, "{}", "GET ct=- body="},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const Response r = response(fetch({row.post, server.url(row.path), row.body}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, row.result);
  }
}

TEST(Http, RedirectsNotFollowed) {
  Server server([](const Received& r, loopback::Connection& c) {
    if (r.target == "/300") c.send(loopback::response(300, "choices", {{"Location", "/end"}}));
    else if (r.target == "/304") c.send("HTTP/1.1 304 Not Modified\r\nLocation: /end\r\nConnection: close\r\n\r\n");
    else if (r.target == "/nolocation") c.send(loopback::response(302, "no location"));
    else if (r.target == "/badlocation") c.send(loopback::response(302, "bad", {{"Location", "http://[zz/"}}));
    else c.send(loopback::response(200, "end"));
  });
  EXPECT_EQ(response(fetch({false, server.url("/300"), std::nullopt})).status, 300);
  EXPECT_EQ(response(fetch({false, server.url("/304"), std::nullopt})).status, 304);
  const Response nl = response(fetch({false, server.url("/nolocation"), std::nullopt}));
  EXPECT_EQ(nl.status, 302);
  EXPECT_EQ(nl.body, "no location");
  const Response bl = response(fetch({false, server.url("/badlocation"), std::nullopt}));
  EXPECT_EQ(bl.status, 302);
  EXPECT_EQ(bl.body, "bad");
}

TEST(Http, RedirectAcrossServersAndRelativeLocations) {
  Server target([](const Received& r, loopback::Connection& c) {
    c.send(loopback::response(200, r.target + " auth=" + r.header("Authorization").value_or("-")));
  });
  Server origin([&](const Received& r, loopback::Connection& c) {
    if (r.target == "/away") c.send(loopback::response(302, "", {{"Location", target.url("/there?x=1")}}));
    else if (r.target == "/rel") c.send(loopback::response(302, "", {{"Location", "sub/../here?y=2"}}));
    else c.send(loopback::response(200, r.target + " auth=" + r.header("Authorization").value_or("-")));
  });
  // user:pass as Basic authorisation, to its own origin only.
  const std::string creds = "http://us%40er:p%3Ass@127.0.0.1:" + std::to_string(origin.port());
  const std::string basic = "Basic dXNAZXI6cDpzcw==";  // "us@er:p:ss"
  EXPECT_EQ(response(fetch({false, creds + "/direct", std::nullopt})).body, "/direct auth=" + basic);
  EXPECT_EQ(response(fetch({false, creds + "/rel", std::nullopt})).body, "/here?y=2 auth=" + basic);
  EXPECT_EQ(response(fetch({false, creds + "/away", std::nullopt})).body, "/there?x=1 auth=-");
}

TEST(Http, RedirectToRefusedServer) {
  const auto port = loopback::unused_port();
  Server server([port](const Received&, loopback::Connection& c) {
    c.send(loopback::response(302, "", {{"Location", "http://127.0.0.1:" + std::to_string(port) + "/gone?t=SECRET"}}));
  });
  EXPECT_EQ(failure(fetch({false, server.url("/start"), std::nullopt})),
            "error sending request for url (http://127.0.0.1:" + std::to_string(port) + "/gone)");
}

TEST(Http, RedirectToOtherScheme) {
  Server server([](const Received&, loopback::Connection& c) {
    c.send(loopback::response(302, "", {{"Location", "ftp://127.0.0.1/file?t=SECRET"}}));
  });
  EXPECT_EQ(failure(fetch({false, server.url("/start"), std::nullopt})),
            "error sending request for url (ftp://127.0.0.1/file)");
}

TEST(Http, AddressesInFailures) {
  const std::string p = std::to_string(loopback::unused_port());
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"http://127.0.0.1:" + p, "http://127.0.0.1:" + p + "/"},
      {"http://127.0.0.1:" + p + "/a%20b/c?d#e", "http://127.0.0.1:" + p + "/a%20b/c"},
      {"http://127.0.0.1:" + p + "/a b", "http://127.0.0.1:" + p + "/a%20b"},
      {"  http://127.0.0.1:" + p + "/trim  ", "http://127.0.0.1:" + p + "/trim"},
      {"http://[::1]:" + p + "/v6", "http://[::1]:" + p + "/v6"},
      {"http://0x7f.1:" + p + "/hex", "http://127.0.0.1:" + p + "/hex"},
  };
  for (const auto& [url, address] : rows) {
    SCOPED_TRACE(url);
    EXPECT_EQ(failure(fetch({false, url, std::nullopt})), "error sending request for url (" + address + ")");
  }
}

TEST(Http, ProxyFromEnvironment) {
  const ProxyEnvironment env;

  Server proxy([](const Received& r, loopback::Connection& c) { c.send(loopback::response(200, "proxy " + r.target)); });
  Server direct([](const Received& r, loopback::Connection& c) { c.send(loopback::response(200, "direct " + r.target)); });
  const std::string url = direct.url("/p?q=1");

  EXPECT_EQ(response(fetch({false, url, std::nullopt})).body, "direct /p?q=1");

  env.upper.set(proxy.base());
  EXPECT_EQ(response(fetch({false, url, std::nullopt})).body, "proxy " + url);

  env.no_upper.set("127.0.0.1");
  EXPECT_EQ(response(fetch({false, url, std::nullopt})).body, "direct /p?q=1");
  env.no_upper.unset();

  env.cgi.set("GET");  // in a CGI environment HTTP_PROXY may come from a request header: ignored
  EXPECT_EQ(response(fetch({false, url, std::nullopt})).body, "direct /p?q=1");
  env.cgi.unset();

  env.upper.unset();
  env.lower.set(proxy.base());
  EXPECT_EQ(response(fetch({false, url, std::nullopt})).body, "proxy " + url);
  env.no_lower.set("127.0.0.1");
  EXPECT_EQ(response(fetch({false, url, std::nullopt})).body, "direct /p?q=1");
  env.no_lower.unset();
  env.lower.unset();

  env.all_upper.set(proxy.base());
  EXPECT_EQ(response(fetch({false, url, std::nullopt})).body, "proxy " + url);
  env.all_upper.unset();

  // An unreachable proxy is a sending error for the request's own address.
  env.upper.set("http://127.0.0.1:" + std::to_string(loopback::unused_port()));
  EXPECT_EQ(failure(fetch({false, url, std::nullopt})), "error sending request for url (" + direct.url("/p") + ")");
}

// A host with letters outside ASCII leaves in its ASCII form, seen here by a proxy on loopback: on
// the request line and in the Host header.
TEST(Http, NonAsciiHostReachesTheServerAsPunycode) {
  const ProxyEnvironment env;

  Server proxy([](const Received& r, loopback::Connection& c) {
    c.send(loopback::response(200, r.method + " " + r.target + " host=" + r.header("Host").value_or("-")));
  });
  env.lower.set(proxy.base());
  const Response r = response(fetch({false, "http://B\xC3\x9C" "cher.de/p?q=\xC3\xA4", std::nullopt}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GET http://xn--bcher-kva.de/p?q=%C3%A4 host=xn--bcher-kva.de");
}

TEST(Http, ManyConcurrentRequests) {
  Server server([](const Received& r, loopback::Connection& c) {
    std::this_thread::sleep_for(20ms);
    c.send(loopback::response(200, r.target));
  });
  constexpr int kCalls = 50;
  struct Shared {
    std::mutex m;
    std::set<std::string> bodies;
    int left = kCalls;
    std::promise<void> all;
  };
  auto shared = std::make_shared<Shared>();
  for (int i = 0; i < kCalls; ++i) {
    shell::http::send({false, server.url("/n" + std::to_string(i)), std::nullopt}, [shared](Outcome o) {
      bool last = false;
      {
        std::lock_guard lock(shared->m);
        if (o.ok()) shared->bodies.insert(o.value().body);
        last = --shared->left == 0;
      }
      if (last) shared->all.set_value();
    });
  }
  ASSERT_EQ(shared->all.get_future().wait_for(60s), std::future_status::ready);
  std::lock_guard lock(shared->m);
  EXPECT_EQ(shared->bodies.size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(server.connections(), kCalls);
}

// Shortened limits for one test; the shipped ones again afterwards.
class LimitsGuard {
 public:
  explicit LimitsGuard(const shell::http::detail::Limits& limits) { shell::http::detail::set_limits(limits); }
  ~LimitsGuard() { shell::http::detail::set_limits({}); }
};

// Keeps a server's handlers waiting until released (at most 60 s).
class Hold {
 public:
  Hold() : released_(promise_.get_future().share()) {}
  void wait() const { released_.wait_for(60s); }
  // Waits at most `pause`; true once released.
  bool released_within(std::chrono::milliseconds pause) const {
    return released_.wait_for(pause) == std::future_status::ready;
  }
  void release() { promise_.set_value(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> released_;
};

// Releases a hold when the test ends, before the servers wait for their handlers.
struct ReleaseAtEnd {
  Hold& hold;
  ~ReleaseAtEnd() { hold.release(); }
};

// Starts one GET for each URL at once.
std::vector<std::future<Outcome>> send_all(const std::vector<std::string>& urls) {
  std::vector<std::future<Outcome>> answers;
  for (const auto& url : urls) {
    auto p = std::make_shared<std::promise<Outcome>>();
    answers.push_back(p->get_future());
    shell::http::send({false, url, std::nullopt}, [p](Outcome o) { p->set_value(std::move(o)); });
  }
  return answers;
}

// A server that goes silent ends the request once nothing has come for the stall time-out:
// before the response head (also in the TLS handshake) as a sending error with the address,
// during the body as a body error.
TEST(Http, SilentServersEndAsFailures) {
  LimitsGuard limits({.stall_timeout = 1500ms});
  Hold hold;
  Server server([&](const Received& r, loopback::Connection& c) {
    if (r.target == "/body") c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"records\":[");
    hold.wait();
  });
  // The TLS client's hello is no HTTP request: this one never hands it to a handler.
  Server tls([&](const Received&, loopback::Connection&) { hold.wait(); });
  const ReleaseAtEnd release{hold};
  const std::string tls_url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/tls";
  struct Row {
    std::string url, expected;
  };
  const std::vector<Row> rows = {
      {server.url("/head?ckAPIToken=S"), "error sending request for url (" + server.url("/head") + ")"},
      {server.url("/body"), "error decoding response body"},
      {tls_url, "error sending request for url (" + tls_url + ")"},
  };
  std::vector<std::string> urls;
  for (const auto& row : rows) urls.push_back(row.url);
  auto answers = send_all(urls);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].url);
    ASSERT_EQ(answers[i].wait_for(30s), std::future_status::ready) << "the request still waits";
    const Outcome outcome = answers[i].get();
    EXPECT_EQ(failure(outcome), rows[i].expected);
    EXPECT_EQ(kind(outcome), kTimedOut);
  }
}

// A body longer than the bound ends the request, whether its length is announced or not; a body
// of exactly the bound is answered whole.
TEST(Http, BodyLongerThanTheBoundIsAFailure) {
  constexpr std::size_t kBound = 256 * 1024;
  LimitsGuard limits({.max_body = kBound});
  Server server([&](const Received& r, loopback::Connection& c) {
    const std::size_t size = r.target == "/fits" ? kBound : kBound + 1;
    if (r.target == "/chunked") {
      c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      // Without end: only the bound stops it.
      const std::string chunk = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
      for (int i = 0; i < 1000 && c.send(chunk); ++i) {
      }
      return;
    }
    c.send(loopback::response(200, std::string(size, 'x')));
  });
  EXPECT_EQ(response(fetch({false, server.url("/fits"), std::nullopt})).body.size(), kBound);
  for (const char* path : {"/over", "/chunked"}) {
    SCOPED_TRACE(path);
    const Outcome outcome = fetch({false, server.url(path), std::nullopt});
    EXPECT_EQ(failure(outcome), "error decoding response body");
    EXPECT_EQ(kind(outcome), kPlatform);
  }
}

// A response's heads (1xx ones included) and chunked trailers are bounded together; each response
// of a redirect chain has a bound of its own. Past it the request fails at once: a server that
// sends trailers without end is not waited out (the stall time-out is out of reach here, and
// trailers never count as progress anyway).
TEST(Http, LongHeadsAndTrailersAreFailures) {
  LimitsGuard limits({.stall_timeout = 10min});
  Hold hold;
  const std::string line = "X-Filler: " + std::string(1012, 'y') + "\r\n";  // 1 KiB
  const auto lines = [&](int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += line;
    return out;
  };
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";
  Server server([&](const Received& r, loopback::Connection& c) {
    const std::string& t = r.target;
    if (t.starts_with("/long-head")) {
      c.send("HTTP/1.1 200 OK\r\n" + lines(80) + "Content-Length: 2\r\n\r\nok");
    } else if (t == "/head-and-trailers") {
      c.send(chunked_head + lines(40) + "\r\n2\r\nok\r\n0\r\n" + lines(40) + "\r\n");
    } else if (t == "/endless-trailers") {
      // Trailer lines over and over (64 MiB at most), then the connection held open.
      c.send(chunked_head + "\r\n2\r\nok\r\n0\r\n");
      for (std::size_t sent = 0; sent < (64u << 20) && c.send(line); sent += line.size()) {
      }
      hold.wait();
    } else if (t == "/continues") {
      // 1xx heads of 1 KiB each, 80 KiB before the final head.
      for (int i = 0; i < 80; ++i) c.send("HTTP/1.1 100 Continue\r\n" + line + "\r\n");
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    } else if (t.starts_with("/redirect/")) {
      // Three redirects and the answer, each with 60 KiB of head (the answer: with its trailers).
      const int left = t.back() - '0';
      if (left > 0) {
        c.send("HTTP/1.1 302 Found\r\nLocation: /redirect/" + std::to_string(left - 1) + "\r\n" + lines(60) +
               "Content-Length: 0\r\n\r\n");
      } else {
        c.send(chunked_head + lines(30) + "\r\n2\r\nok\r\n0\r\n" + lines(30) + "\r\n");
      }
    }
  });
  const ReleaseAtEnd release{hold};
  struct Row {
    std::string path, expected;
  };
  const std::string body_error = "error decoding response body";
  const std::vector<Row> rows = {
      {"/long-head?ckAPIToken=S", "error sending request for url (" + server.url("/long-head") + ")"},
      {"/continues", "error sending request for url (" + server.url("/continues") + ")"},
      {"/head-and-trailers", body_error},
      {"/endless-trailers", body_error},
      {"/redirect/3", "(response 200)"},
  };
  std::vector<std::string> urls;
  for (const auto& row : rows) urls.push_back(server.url(row.path));
  auto answers = send_all(urls);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].path);
    ASSERT_EQ(answers[i].wait_for(60s), std::future_status::ready) << "the request still waits";
    const Outcome outcome = answers[i].get();
    EXPECT_EQ(failure(outcome), rows[i].expected);
    if (outcome.ok()) {
      EXPECT_EQ(outcome.value().body, "ok");
    } else {
      EXPECT_EQ(kind(outcome), kPlatform);
    }
  }
}

// A server that trickles its answer is never silent for the stall time-out, so the whole call
// has a time-out of its own: it ends before the head as a sending error, during the body as a
// body error. Following a redirect does not start it again.
TEST(Http, TricklingServersEndAtTheTotalTimeOut) {
  constexpr auto kTotal = 1500ms;
  LimitsGuard limits({.stall_timeout = 10min, .total_timeout = kTotal});
  Hold hold;
  // Sends `bytes` one by one, 20 a second (more than the stall floor), until released.
  const auto trickle = [&](loopback::Connection& c, std::string_view bytes) {
    for (const char byte : bytes) {
      if (!c.send(std::string(1, byte)) || hold.released_within(50ms)) return;
    }
  };
  Server server([&](const Received& r, loopback::Connection& c) {
    const std::string& t = r.target;
    if (t.starts_with("/head")) {
      trickle(c, "HTTP/1.1 200 OK\r\n" + std::string(100'000, 'X'));
    } else if (t == "/body") {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
      trickle(c, std::string(100'000, 'x'));
    } else if (t == "/hop") {
      // Two responses of 25 bytes, each complete in 1.25 s: only together are they too slow.
      c.send("HTTP/1.1 302 Found\r\nLocation: /hop-end\r\nContent-Length: 25\r\n\r\n");
      trickle(c, std::string(25, 'x'));
    } else if (t == "/hop-end") {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 25\r\n\r\n");
      trickle(c, std::string(25, 'x'));
    }
  });
  const ReleaseAtEnd release{hold};
  const std::string body_error = "error decoding response body";
  auto answers = send_all({server.url("/head?ckAPIToken=S"), server.url("/body"), server.url("/hop")});
  for (auto& answer : answers) ASSERT_EQ(answer.wait_for(60s), std::future_status::ready) << "a request still waits";
  std::vector<Outcome> outcomes;
  for (auto& answer : answers) outcomes.push_back(answer.get());
  EXPECT_EQ(failure(outcomes[0]), "error sending request for url (" + server.url("/head") + ")");
  EXPECT_EQ(failure(outcomes[1]), body_error);
  // Where the time runs out depends on the machine's pace: almost always in a body, rarely
  // between the second request and its head.
  const std::string hop = failure(outcomes[2]);
  EXPECT_TRUE(hop == body_error || hop == "error sending request for url (" + server.url("/hop-end") + ")") << hop;
  for (const auto& outcome : outcomes) EXPECT_EQ(kind(outcome), kTimedOut) << failure(outcome);
}

}  // namespace
