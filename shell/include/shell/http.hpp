// The shell's HTTP client with TLS (libcurl underneath).
//
// Every call is a new client: its own connection, no connection kept or reused afterwards, no
// cookies, no cache. All transfers are driven by one I/O thread, so a waiting request holds no
// other thread. Settings:
// - HTTP/1.1; redirects (301, 302, 303, 307, 308) followed by the client, at most 10 in a row;
//   301/302/303 drop the body (and its Content-Type) and turn a POST into a GET; 307/308 resend
//   the same request to the new address. The URL's user information, if any, is sent as Basic
//   authorisation, and only to the origin it was given for.
// - Request headers added by the client: Accept "*/*" (plus Host and the body length); no
//   User-Agent, no Accept-Encoding, no Expect; no content decoding of the answer.
// - TLS verified against public root certificates compiled into the program at build time; the
//   system's certificate store is not consulted.
// - Proxies from the environment: http_proxy / HTTP_PROXY, https_proxy / HTTPS_PROXY,
//   all_proxy / ALL_PROXY, no_proxy / NO_PROXY (HTTP_PROXY is ignored in a CGI environment, that
//   is when REQUEST_METHOD is set).
// - A request that receives nothing for kStallTimeout (also while connecting) ends as a failure,
//   so that a server that never answers cannot hold requests and their sockets for ever; and one
//   that has not ended kTotalTimeout after it was sent, redirects included, ends as a failure too,
//   so that a server that trickles its answer cannot either.
// - A response body longer than kMaxBody, or a response head longer than kMaxHead (1xx heads and
//   chunked trailers of the same response counted with it), ends the request as a failure;
//   nothing of the answer is kept.
//
// Failures, with their texts (the address is scheme "://" host [":" port] path: never user info,
// query or fragment). The kind is Invalid for a "builder error", TimedOut when a time-out ended
// the request, Platform otherwise.
// - "builder error": the url is not an absolute URL; "builder error for url (ADDRESS)" when it is
//   one but not http or https;
// - "error sending request for url (ADDRESS)": no response head (name resolution, connection,
//   proxy, TLS, the connection closed before the head, a time-out or an over-long head before its
//   end);
// - "error following redirect for url (ADDRESS)": more than 10 redirects in a row; ADDRESS is the
//   request that answered with the redirect beyond the limit;
// - "error decoding response body": the response body could not be read to its end (also when it
//   stalled, timed out, or it or the trailers after it were too long).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/result.hpp"

namespace shell::http {

// Forty times what a listing page needs (about 100 KB). (The bridge hands a text this long to the
// page in slices, so that the event loop never waits long on it, even decoded to three times the
// bytes.)
inline constexpr std::size_t kMaxBody = 4 * 1024 * 1024;
// A CloudKit response head is a few hundred bytes; this leaves room for large cookies and the like.
// Each response of a redirect chain has a bound of its own, so that a chain of ordinary heads is
// not refused; the chain itself is bounded (10 redirects, kTotalTimeout), so its heads stay under
// 11 times this.
inline constexpr std::size_t kMaxHead = 64 * 1024;
inline constexpr std::chrono::seconds kStallTimeout{60};
// Room for a listing page (about 100 KB) at a few hundred bytes a second, or for a whole kMaxBody
// answer at some 15 KB/s; and at one call every 30 s (the page's poll), a server that trickles
// its answers holds at most about ten connections at a time.
inline constexpr std::chrono::minutes kTotalTimeout{5};

struct Request {
  bool post = false;                // POST, else GET
  std::string url;                  // absolute URL, handed over unchanged (the client parses it)
  std::optional<std::string> body;  // when present: sent with Content-Type application/json
};

struct Response {
  std::uint16_t status = 0;  // of the final response, after redirects
  std::string body;          // raw bytes
};

// Starts the request and returns at once. `done` runs exactly once with the response or the
// failure (above), on the client's I/O thread (also for a "builder error"), so it must not block;
// hand heavy work to the task runtime. Any thread.
void send(Request request, std::function<void(Result<Response>)> done);

namespace detail {
// For tests: PEM certificates trusted in addition to the built-in roots by requests started
// after the call.
void add_trusted_certificates(std::string pem);
// For tests: the time-outs and the body bound of requests started after the call.
struct Limits {
  std::chrono::milliseconds stall_timeout = kStallTimeout;
  std::chrono::milliseconds total_timeout = kTotalTimeout;
  std::size_t max_body = kMaxBody;
};
void set_limits(const Limits& limits);
// The built-in root certificates (PEM), as compiled in.
std::string_view built_in_root_certificates();
}  // namespace detail

}  // namespace shell::http
