// The HTTP client: one libcurl easy handle per call, all of them driven by one I/O thread through
// the curl multi interface. The client follows redirects itself (curl's own following is off),
// so that the limit, the method rules and the failure addresses are exactly those of http.hpp.
//
// The I/O service is created on first use and never destroyed: its thread is detached and its
// state leaked on purpose, so that process exit never waits for a transfer.

#include "shell/http.hpp"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "shell/url.hpp"
#include "text/text.hpp"

namespace shell::http {

namespace detail {
// Generated at build time from the public root certificate bundle (shell/http.cmake).
extern const unsigned char kRootCertificatesPem[];
extern const std::size_t kRootCertificatesPemSize;
}  // namespace detail

namespace {

constexpr int kMaxRedirects = 10;

// ---- owners of the libraries' handles ---------------------------------------------------------

template <auto Release>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Release(p);
  }
};

using Easy = std::unique_ptr<CURL, Deleter<curl_easy_cleanup>>;
using Multi = std::unique_ptr<CURLM, Deleter<curl_multi_cleanup>>;
using HeaderList = std::unique_ptr<curl_slist, Deleter<curl_slist_free_all>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;

void free_x509_infos(STACK_OF(X509_INFO)* items) { sk_X509_INFO_pop_free(items, X509_INFO_free); }
using X509Infos = std::unique_ptr<STACK_OF(X509_INFO), Deleter<free_x509_infos>>;

// Adds a line to a header list; false (the list unchanged) when no memory is left.
bool append(HeaderList& list, const char* line) {
  curl_slist* head = curl_slist_append(list.get(), line);
  if (!head) return false;
  if (!list) list.reset(head);  // a new list; otherwise the line went to the end of this one
  return true;
}

// ---- addresses ------------------------------------------------------------------------------

// scheme "://" host [":" port] path: what failure texts show of a URL. Never user information,
// query or fragment, so that no token in the query reaches a failure text.
std::string address_of(const url::Url& u) {
  std::string out = u.scheme();
  if (u.host()) {
    out += "://";
    out += *u.host();
    if (u.port()) out += ":" + std::to_string(*u.port());
  } else {
    out += ":";
  }
  out += u.path();
  return out;
}

// The URL that curl is given: the address plus the query; user information goes separately.
std::string request_target(const url::Url& u) {
  std::string out = address_of(u);
  if (u.query()) out += "?" + *u.query();
  return out;
}

std::string origin_of(const url::Url& u) {
  const auto port = u.port() ? u.port() : url::default_port(u.scheme());
  return u.scheme() + "://" + u.host().value_or("") + ":" + (port ? std::to_string(*port) : "");
}

bool is_http_scheme(const url::Url& u) { return u.scheme() == "http" || u.scheme() == "https"; }

// ---- trusted roots ----------------------------------------------------------------------------

// The roots' PEM text and, made on first use, the certificate store that every TLS connection
// shares: reading a bundle of some 150 roots costs about 20 ms of CPU, which handing curl
// the text would repeat for every call (each call has a fresh connection).
class TrustedRoots {
 public:
  explicit TrustedRoots(std::string pem) : pem_(std::move(pem)) {}
  TrustedRoots(const TrustedRoots&) = delete;
  TrustedRoots& operator=(const TrustedRoots&) = delete;

  const std::string& pem() const { return pem_; }

  // Null when the text holds no certificate or no memory is left; the caller's connection then fails.
  X509_STORE* store() const {
    std::call_once(made_, [this] { store_ = read_store(pem_); });
    return store_.get();
  }

 private:
  static Store read_store(const std::string& pem) {
    const Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return nullptr;
    const X509Infos items(PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
    if (!items) return nullptr;
    Store store(X509_STORE_new());
    if (!store) return nullptr;
    int certificates = 0;
    for (int i = 0; i < sk_X509_INFO_num(items.get()); ++i) {
      const X509_INFO* item = sk_X509_INFO_value(items.get(), i);
      if (item->x509 && X509_STORE_add_cert(store.get(), item->x509) == 1) ++certificates;
      if (item->crl) X509_STORE_add_crl(store.get(), item->crl);
    }
    if (certificates == 0) return nullptr;
    // What curl asks of a store it fills itself: trusted roots first, and a trusted intermediate
    // certificate may end a chain.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return store;
  }

  const std::string pem_;
  mutable std::once_flag made_;
  mutable Store store_;
};

// What every call starts with and tests may change: each call takes a copy when it is sent.
struct ClientSettings {
  std::mutex mutex;
  std::shared_ptr<const TrustedRoots> roots;
  detail::Limits limits;
};

ClientSettings& client_settings() {
  static ClientSettings* settings = [] {
    auto* s = new ClientSettings();  // leaked on purpose, like the I/O service
    s->roots = std::make_shared<const TrustedRoots>(
        std::string(reinterpret_cast<const char*>(detail::kRootCertificatesPem), detail::kRootCertificatesPemSize));
    return s;
  }();
  return *settings;
}

// Whether curl's TLS contexts are OpenSSL contexts of the major version that this program links
// with, so that the shared store can be put into them; otherwise curl reads the PEM text itself.
bool can_share_store() {
  static const bool can = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!info || !info->ssl_version) return false;
    const std::string linked = "OpenSSL/" + std::to_string(OPENSSL_VERSION_MAJOR) + ".";
    const std::string running = "OpenSSL/" + std::to_string(OpenSSL_version_num() >> 28) + ".";
    return std::string_view(info->ssl_version).starts_with(linked) && linked == running;
  }();
  return can;
}

// curl's hook into each new TLS context, server and proxy alike.
CURLcode use_trusted_roots(CURL*, void* ssl_context, void* roots) {
  X509_STORE* store = static_cast<const TrustedRoots*>(roots)->store();
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), store);  // takes its own reference
  return CURLE_OK;
}

// ---- one call ---------------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

struct Transfer {
  std::function<void(Result<Response>)> done;
  std::optional<Error> ready;  // decided before any transfer (builder error)

  bool post = false;
  std::optional<std::string> body;
  std::optional<url::Url> url;  // the current hop's URL
  int redirects = 0;
  std::optional<std::string> username, password;  // percent-decoded, from the first URL
  std::string credentials_origin;
  std::shared_ptr<const TrustedRoots> trusted;

  // The current hop's headers, which the easy handle points to: declared first, so that the handle
  // goes first.
  HeaderList headers;
  Easy easy;
  bool in_multi = false;

  // The current hop's response.
  long code = 0;
  bool has_location = false;
  bool head_done = false;  // the head of a final (non-1xx) response has arrived
  std::size_t head_bytes = 0;  // of the current hop's response heads and trailers
  std::string received;
  detail::Limits limits;
  Clock::time_point deadline;  // of the whole call, redirects included
};

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (a != prefix[i]) return false;
  }
  return true;
}

bool is_followed_redirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  // curl keeps every line it hands over here, trailers included, and trailers do not count as
  // progress for the stall time-out: without a bound, a server that sends them without end would
  // grow the process for a minute. The hop's 1xx heads count too, so that no run of them escapes.
  t->head_bytes += line.size();
  if (t->head_bytes > kMaxHead) return 0;
  if (line.starts_with("HTTP/")) {
    // A new response head (a 1xx response, or the final one).
    t->code = 0;
    t->has_location = false;
    t->head_done = false;
    const auto space = line.find(' ');
    if (space != std::string_view::npos && line.size() >= space + 4) {
      long code = 0;
      for (std::size_t i = space + 1; i < space + 4; ++i) {
        const char c = line[i];
        if (c < '0' || c > '9') {
          code = 0;
          break;
        }
        code = code * 10 + (c - '0');
      }
      t->code = code;
    }
  } else if (t->head_done) {
    // Trailers after a chunked body: nothing of them is used.
  } else if (line == "\r\n" || line == "\n") {
    if (t->code >= 200) {
      t->head_done = true;
      // A body announced as too long is refused before any of it is read; one that fits gets
      // its room at once instead of growing by doubling.
      curl_off_t length = -1;
      if (curl_easy_getinfo(t->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
        if (static_cast<std::uint64_t>(length) > t->limits.max_body) return 0;
        if (!is_followed_redirect(t->code)) {
          try {
            t->received.reserve(static_cast<std::size_t>(length));
          } catch (...) {
            return 0;
          }
        }
      }
    }
  } else if (starts_with_ci(line, "location:")) {
    t->has_location = true;
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Ends the transfer: the body is not read to its end.
  if (t->received.size() + size * count > t->limits.max_body) return 0;
  try {
    t->received.append(data, size * count);
  } catch (...) {
    return 0;  // ends the transfer with a write error: the body could not be read
  }
  return size * count;
}

// Sets the easy handle up for the transfer's current hop. False when curl refused an option.
bool configure_hop(Transfer& t) {
  CURL* e = t.easy.get();
  curl_easy_reset(e);
  t.headers.reset();
  t.code = 0;
  t.has_location = false;
  t.head_done = false;
  t.head_bytes = 0;
  t.received.clear();

  const url::Url& u = *t.url;
  bool ok = true;
  auto set = [&](CURLoption opt, auto value) { ok = ok && curl_easy_setopt(e, opt, value) == CURLE_OK; };

  const std::string target = request_target(u);
  set(CURLOPT_URL, target.c_str());  // curl copies string options
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_FOLLOWLOCATION, 0L);  // the client follows redirects itself (on_done)

  // Nothing outlives the call: no connection reuse, no DNS or TLS session cache, no cookies.
  set(CURLOPT_FORBID_REUSE, 1L);
  set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  set(CURLOPT_SSL_SESSIONID_CACHE, 0L);

  // A time-out for silence: connecting (TLS included) and every later wait for the server end
  // when nothing has arrived for the stall time-out.
  const long stall_ms = static_cast<long>(t.limits.stall_timeout.count());
  set(CURLOPT_CONNECTTIMEOUT_MS, stall_ms);
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, std::max(1L, (stall_ms + 999) / 1000));
  // And one for the whole call, of which each hop gets what is left: a server that trickles a
  // byte now and then is never silent for long, and the page's polls do not wait for each other.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.deadline - Clock::now()).count();
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<decltype(left)>(1, left)));  // 0 would mean none

  // The answer's bytes as sent: no content decoding (none is asked for either).
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // Headers of a proxy's CONNECT answer are not the response head.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // TLS: only the roots compiled into the program (plus test additions); no system store.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
  if (can_share_store()) {
#if LIBCURL_VERSION_NUM >= 0x075700
    // curl would otherwise keep a store of its own between connections and put it back (a libcurl
    // older than 7.87 has no such cache).
    set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
#endif
    set(CURLOPT_SSL_CTX_FUNCTION, &use_trusted_roots);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(const_cast<TrustedRoots*>(t.trusted.get())));
  } else {
    curl_blob blob{const_cast<char*>(t.trusted->pem().data()), t.trusted->pem().size(), CURL_BLOB_NOCOPY};
    set(CURLOPT_CAINFO_BLOB, &blob);
    set(CURLOPT_PROXY_CAINFO_BLOB, &blob);
  }
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);

  // Proxies: curl reads http_proxy, https_proxy, all_proxy and no_proxy (either case but
  // http_proxy's) by itself. It ignores upper-case HTTP_PROXY, which a CGI server can fill from a
  // request header ("httpoxy"); like other clients, take it unless REQUEST_METHOD says CGI.
  // no_proxy still applies to a proxy set this way.
  if (u.scheme() == "http") {
    const char* lower = std::getenv("http_proxy");
    const char* upper = std::getenv("HTTP_PROXY");
    if ((!lower || !*lower) && upper && *upper && !std::getenv("REQUEST_METHOD")) {
      set(CURLOPT_PROXY, upper);
    }
  }

  // Basic authorisation from the first URL's user information, for its origin only.
  if ((t.username || t.password) && origin_of(u) == t.credentials_origin) {
    set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    set(CURLOPT_USERNAME, t.username.value_or("").c_str());
    set(CURLOPT_PASSWORD, t.password.value_or("").c_str());
  }

  // Headers: Accept "*/*" only; suppress Expect; Content-Type only with a body.
  const char* content_type = t.body ? "Content-Type: application/json"
                             : t.post ? "Content-Type:"  // curl's form default
                                      : nullptr;
  if (!append(t.headers, "Accept: */*") || !append(t.headers, "Expect:") ||
      (content_type && !append(t.headers, content_type))) {
    return false;
  }
  set(CURLOPT_HTTPHEADER, t.headers.get());

  if (t.post) {
    set(CURLOPT_POST, 1L);
    if (t.body) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body->size()));
      set(CURLOPT_COPYPOSTFIELDS, t.body->c_str());
    } else {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      set(CURLOPT_POSTFIELDS, "");
    }
  } else if (t.body) {
    // A GET carrying a body.
    set(CURLOPT_CUSTOMREQUEST, "GET");
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body->size()));
    set(CURLOPT_COPYPOSTFIELDS, t.body->c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }

  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  return ok;
}

// A time-out of curl's ends the request as TimedOut; every other failure underneath is Platform.
ErrorKind kind_of(CURLcode rc) {
  return rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::TimedOut : ErrorKind::Platform;
}

Error sending_error(const Transfer& t, ErrorKind kind) {
  return {kind, "error sending request for url (" + address_of(*t.url) + ")"};
}

// ---- the I/O service --------------------------------------------------------------------------

class IoService {
 public:
  static IoService& get() {
    static IoService* service = new IoService();  // leaked on purpose (see the file comment)
    return *service;
  }

  void submit(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(t));
    }
    curl_multi_wakeup(multi_.get());
  }

 private:
  IoService() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_.reset(curl_multi_init());
    if (!multi_) std::abort();  // only without memory
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> fresh;
      {
        std::lock_guard lock(mutex_);
        fresh.swap(incoming_);
      }
      for (auto& t : fresh) start(std::move(t));

      int running = 0;
      curl_multi_perform(multi_.get(), &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        // Read before the handle leaves the multi handle, which ends the message.
        const CURLcode rc = msg->data.result;
        auto node = running_.extract(msg->easy_handle);
        if (!node.empty()) on_done(std::move(node.mapped()), rc);
      }
      if (restarted_) {  // a redirect hop was added: drive it before sleeping
        restarted_ = false;
        continue;
      }
      curl_multi_poll(multi_.get(), nullptr, 0, 60'000, nullptr);
    }
  }

  void start(std::unique_ptr<Transfer> t) {
    if (t->ready) {
      Error ready = std::move(*t->ready);
      finish(std::move(t), std::move(ready));
      return;
    }
    t->easy.reset(curl_easy_init());
    if (!t->easy) {
      fail_sending(std::move(t));
      return;
    }
    add_hop(std::move(t));
  }

  // The transfer's next hop on its easy handle; the transfer waits in `running_` until curl is
  // done with the hop.
  void add_hop(std::unique_ptr<Transfer> t) {
    if (t->in_multi) {
      curl_multi_remove_handle(multi_.get(), t->easy.get());
      t->in_multi = false;
    }
    if (!configure_hop(*t) || curl_multi_add_handle(multi_.get(), t->easy.get()) != CURLM_OK) {
      fail_sending(std::move(t));
      return;
    }
    t->in_multi = true;
    CURL* easy = t->easy.get();
    running_.emplace(easy, std::move(t));
    restarted_ = true;
  }

  void on_done(std::unique_ptr<Transfer> t, CURLcode rc) {
    // A redirect that is followed: its own body, complete or not, is of no interest.
    if (t->head_done && is_followed_redirect(t->code) && t->has_location) {
      char* location = nullptr;
      curl_easy_getinfo(t->easy.get(), CURLINFO_REDIRECT_URL, &location);
      std::optional<url::Url> next = location ? url::Url::parse(location) : std::nullopt;
      if (next) {
        if (t->redirects >= kMaxRedirects) {
          Error error{ErrorKind::Platform, "error following redirect for url (" + address_of(*t->url) + ")"};
          finish(std::move(t), std::move(error));
          return;
        }
        ++t->redirects;
        if (t->code != 307 && t->code != 308) {
          // 301, 302, 303: the body and its Content-Type are dropped; a POST becomes a GET.
          t->body.reset();
          t->post = false;
        }
        t->url = std::move(next);
        if (!is_http_scheme(*t->url)) {
          fail_sending(std::move(t));
          return;
        }
        add_hop(std::move(t));
        return;
      }
      // A Location that is no usable URL: the redirect response is the final response.
    }
    if (rc == CURLE_OK && t->head_done) {
      Response response;
      response.status = static_cast<std::uint16_t>(t->code);
      response.body = std::move(t->received);
      finish(std::move(t), std::move(response));
    } else if (t->head_done) {
      finish(std::move(t), Error{kind_of(rc), "error decoding response body"});
    } else {
      // No complete response head: also when curl took a head cut off by the closing
      // connection as a response.
      fail_sending(std::move(t), kind_of(rc));
    }
  }

  void fail_sending(std::unique_ptr<Transfer> t, ErrorKind kind = ErrorKind::Platform) {
    Error error = sending_error(*t, kind);  // before `t` moves on
    finish(std::move(t), std::move(error));
  }

  // Releases everything of the call, then answers it.
  void finish(std::unique_ptr<Transfer> t, Result<Response> outcome) {
    if (t->in_multi) {
      curl_multi_remove_handle(multi_.get(), t->easy.get());
      t->in_multi = false;
    }
    auto done = std::move(t->done);
    t.reset();
    if (!done) return;
    try {
      done(std::move(outcome));
    } catch (...) {
      // A failing callback must not end the I/O thread.
    }
  }

  Multi multi_;
  std::mutex mutex_;
  std::deque<std::unique_ptr<Transfer>> incoming_;
  // The transfers that curl drives, by their easy handle. I/O thread only.
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> running_;
  bool restarted_ = false;  // I/O thread only
};

}  // namespace

void send(Request request, std::function<void(Result<Response>)> done) {
  auto t = std::make_unique<Transfer>();
  t->done = std::move(done);
  t->post = request.post;
  t->body = std::move(request.body);

  // The request URL under the URL Standard: an absolute http or https URL.
  std::optional<url::Url> parsed = url::Url::parse(request.url);
  if (!parsed) {
    t->ready = Error{ErrorKind::Invalid, "builder error"};
  } else if (!is_http_scheme(*parsed)) {
    t->ready = Error{ErrorKind::Invalid, "builder error for url (" + address_of(*parsed) + ")"};
  } else {
    if (!parsed->username().empty() || !parsed->password().empty()) {
      t->username = text::percent_decode(parsed->username());
      t->password = text::percent_decode(parsed->password());
      t->credentials_origin = origin_of(*parsed);
    }
    t->url = std::move(parsed);
    {
      auto& settings = client_settings();
      std::lock_guard lock(settings.mutex);
      t->trusted = settings.roots;
      t->limits = settings.limits;
    }
    t->deadline = Clock::now() + t->limits.total_timeout;
  }
  IoService::get().submit(std::move(t));
}

namespace detail {

void add_trusted_certificates(std::string pem) {
  auto& settings = client_settings();
  std::lock_guard lock(settings.mutex);
  std::string combined = settings.roots->pem();
  if (!combined.empty() && combined.back() != '\n') combined.push_back('\n');
  combined.append(pem);
  settings.roots = std::make_shared<const TrustedRoots>(std::move(combined));
}

void set_limits(const Limits& limits) {
  auto& settings = client_settings();
  std::lock_guard lock(settings.mutex);
  settings.limits = limits;
}

std::string_view built_in_root_certificates() {
  return {reinterpret_cast<const char*>(kRootCertificatesPem), kRootCertificatesPemSize};
}

}  // namespace detail

}  // namespace shell::http
