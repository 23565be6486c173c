// `ck_request` against servers on 127.0.0.1: the C++ loopback server of
// loopback_http.hpp, the HTTPS server tests/fakes/tls_server.py and tests/fakes/fake_cloudkit.py.

#include "ck_request.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "env_guard.hpp"
#include "loopback_http.hpp"
#include "shell/http.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using loopback::Received;
using loopback::Server;

struct Answer {
  bool ok = false;
  std::string payload;  // the JSON text, or the failure text
};

shell::Invoke make_invoke(json args, std::function<void(bool, std::string)> fn) {
  shell::Invoke call;
  call.command = "ck_request";
  call.args = std::move(args);
  call.responder = shell::Responder(std::move(fn));
  return call;
}

// Runs ck_request and waits for its answer (at most 60 s).
Answer call_ck(json args) {
  auto p = std::make_shared<std::promise<Answer>>();
  auto f = p->get_future();
  app::ck_request(make_invoke(std::move(args), [p](bool ok, std::string text) {
    p->set_value(Answer{ok, std::move(text)});
  }));
  if (f.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "ck_request did not answer";
    return {};
  }
  return f.get();
}

Answer get(const std::string& url) { return call_ck({{"method", "GET"}, {"url", url}}); }

std::string fakes_dir() { return BRIMVALE_FAKES_DIR; }

// ---- JSON text of CkResponse ------------------------------------------------------------------

TEST(CkResponseJson, ExactText) {
  EXPECT_EQ(app::ck_response_json(200, ""), R"({"status":200,"body":""})");
  EXPECT_EQ(app::ck_response_json(421, R"({"a":1})"), R"({"status":421,"body":"{\"a\":1}"})");
  // Quote, reverse solidus, the five short escapes, other controls as \u00xx (lower case);
  // solidus, DEL and non-ASCII as themselves.
  EXPECT_EQ(app::ck_response_json(0, std::string("\"\\\b\t\n\f\r\x01\x1f\x0b/\x7f\xc3\xa9", 14)),
            "{\"status\":0,\"body\":\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\\u000b/\x7f\xc3\xa9\"}");
  EXPECT_EQ(app::ck_response_json(65535, std::string("\0", 1)), "{\"status\":65535,\"body\":\"\\u0000\"}");
}

TEST(CkResponseJson, Utf8Replacement) {
  const std::string fffd = "\xef\xbf\xbd";
  struct C {
    std::string bytes, text;
  };
  const std::vector<C> cases = {
      {"a\xff" "b", "a" + fffd + "b"},
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},                   // BOM kept as U+FEFF
      {"x\xe3\x81", "x" + fffd},                            // cut off at the end: one U+FFFD
      {"\xe3\x81" "a", fffd + "a"},                         // cut off before ASCII
      {"\xf0\x9f\x98" "\xf0\x9f\x98\x80", fffd + "\xf0\x9f\x98\x80"},
      {"\xc0\xaf", fffd + fffd},                            // overlong: each byte
      {"\xed\xa0\x80", fffd + fffd + fffd},                 // surrogate: each byte
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},      // above U+10FFFF
      {"\xe0\x80\x80", fffd + fffd + fffd},
      {"\x80\x80", fffd + fffd},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
  };
  for (const auto& c : cases) {
    std::string expected = "{\"status\":200,\"body\":\"" + c.text + "\"}";
    EXPECT_EQ(app::ck_response_json(200, c.bytes), expected);
  }
}

// ---- the command against a local server --------------------------------------------------------

TEST(CkRequest, MethodChoice) {
  Server server([](const Received& r, loopback::Connection& c) { c.send(loopback::response(200, r.method)); });
  const std::vector<std::pair<std::string, std::string>> table = {
      {"POST", "POST"}, {"post", "GET"}, {"Post", "GET"}, {"PUT", "GET"},
      {"", "GET"},      {"GET", "GET"},  {"DELETE", "GET"}, {"POST ", "GET"},
  };
  for (const auto& [method, sent] : table) {
    SCOPED_TRACE("method " + method);
    auto a = call_ck({{"method", method}, {"url", server.url("/m")}});
    ASSERT_TRUE(a.ok) << a.payload;
    EXPECT_EQ(a.payload, R"({"status":200,"body":")" + sent + R"("})");
  }
  const auto log = server.requests();
  ASSERT_EQ(log.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(log[i].method, table[i].second);
}

TEST(CkRequest, BodyAndContentType) {
  Server server([](const Received&, loopback::Connection& c) { c.send(loopback::response(200, "ok")); });
  struct Row {
    json args;
    std::string method;
    bool content_type;         // Content-Type application/json sent
    std::optional<std::string> content_length;
    std::string body;
  };
  const std::string url = server.url("/b");
  const std::vector<Row> rows = {
      {{{"method", "GET"}, {"url", url}, {"body", "{\"q\":1}"}}, "GET", true, "7", "{\"q\":1}"},
      {{{"method", "POST"}, {"url", url}, {"body", "{\"q\":2}"}}, "POST", true, "7", "{\"q\":2}"},
      {{{"method", "POST"}, {"url", url}, {"body", nullptr}}, "POST", false, "0", ""},
      {{{"method", "POST"}, {"url", url}}, "POST", false, "0", ""},
      {{{"method", "GET"}, {"url", url}}, "GET", false, std::nullopt, ""},
      {{{"method", "GET"}, {"url", url}, {"body", nullptr}}, "GET", false, std::nullopt, ""},
      {{{"method", "POST"}, {"url", url}, {"body", ""}}, "POST", true, "0", ""},
      {{{"method", "POST"}, {"url", url}, {"body", "not json"}}, "POST", true, "8", "not json"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.dump());
    const auto before = server.requests().size();
    auto a = call_ck(row.args);
    ASSERT_TRUE(a.ok) << a.payload;
    EXPECT_EQ(a.payload, R"({"status":200,"body":"ok"})");
    const auto log = server.requests();
    ASSERT_EQ(log.size(), before + 1);
    const Received& r = log.back();
    EXPECT_EQ(r.method, row.method);
    if (row.content_type) {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    } else {
      EXPECT_FALSE(r.has_header("Content-Type")) << *r.header("Content-Type");
    }
    EXPECT_EQ(r.header("Content-Length"), row.content_length);
    EXPECT_FALSE(r.has_header("Transfer-Encoding"));
    EXPECT_EQ(r.body, row.body);
  }
}

TEST(CkRequest, LargePostBodyIsSentWithoutExpect) {
  Server server([](const Received& r, loopback::Connection& c) {
    c.send(loopback::response(200, std::to_string(r.body.size())));
  });
  const std::string body = "{\"pad\":\"" + std::string(100000, 'x') + "\"}";
  auto a = call_ck({{"method", "POST"}, {"url", server.url("/big")}, {"body", body}});
  EXPECT_EQ(a.payload, R"({"status":200,"body":")" + std::to_string(body.size()) + R"("})");
  const auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_FALSE(log[0].has_header("Expect"));
  EXPECT_EQ(log[0].body, body);
}

TEST(CkRequest, RequestHeaders) {
  Server server([](const Received&, loopback::Connection& c) { c.send(loopback::response(200, "")); });
  auto a = call_ck({{"method", "POST"}, {"url", server.url("/h?x=1")}, {"body", "{}"}});
  ASSERT_TRUE(a.ok) << a.payload;
  const auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  const Received& r = log[0];
  EXPECT_EQ(r.target, "/h?x=1");
  EXPECT_EQ(r.header("Accept"), "*/*");
  EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_FALSE(r.has_header("User-Agent"));
  EXPECT_FALSE(r.has_header("Accept-Encoding"));
  EXPECT_FALSE(r.has_header("Expect"));
  EXPECT_FALSE(r.has_header("Cookie"));
  EXPECT_FALSE(r.has_header("Authorization"));
  // Nothing beyond Host, Accept, Content-Type and Content-Length.
  for (const auto& [k, v] : r.headers) {
    const auto name = loopback::lower(k);
    EXPECT_TRUE(name == "host" || name == "accept" || name == "content-type" || name == "content-length")
        << k << ": " << v;
  }
}

TEST(CkRequest, ErrorStatusesAreResponses) {
  Server server([](const Received& r, loopback::Connection& c) {
    if (r.target.starts_with("/421")) {
      c.send(loopback::response(421, R"({"redirectURL":"https://idmsa.example/auth","serverErrorCode":"AUTHENTICATION_REQUIRED"})"));
    } else if (r.target.starts_with("/500")) {
      c.send(loopback::response(500, "Internal Server Error"));
    } else if (r.target.starts_with("/404")) {
      c.send(loopback::response(404, "<html>nope</html>"));
    } else {
      c.send("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    }
  });
  auto a421 = get(server.url("/421"));
  ASSERT_TRUE(a421.ok);
  EXPECT_EQ(a421.payload,
            R"({"status":421,"body":"{\"redirectURL\":\"https://idmsa.example/auth\",\"serverErrorCode\":\"AUTHENTICATION_REQUIRED\"}"})");
  auto a500 = get(server.url("/500"));
  ASSERT_TRUE(a500.ok);
  EXPECT_EQ(a500.payload, R"({"status":500,"body":"Internal Server Error"})");
  auto a404 = get(server.url("/404"));
  EXPECT_EQ(a404.payload, R"({"status":404,"body":"<html>nope</html>"})");
  auto a204 = get(server.url("/204"));
  ASSERT_TRUE(a204.ok);
  EXPECT_EQ(a204.payload, R"({"status":204,"body":""})");
  // The page decodes the answer to the same status and text.
  auto decoded = json::parse(a421.payload);
  EXPECT_EQ(decoded["status"], 421);
  EXPECT_EQ(json::parse(decoded["body"].get<std::string>())["serverErrorCode"], "AUTHENTICATION_REQUIRED");
}

TEST(CkRequest, BodyBytesAreEscapedAndDecoded) {
  const std::string sent = "q\"l\nt\tc\x01 b\\ /\x7f \xff \xef\xbb\xbf\xe6\x97\xa5 \b\f\r\x1f end\xe3\x81";
  Server server([&](const Received&, loopback::Connection& c) { c.send(loopback::response(200, sent)); });
  auto a = get(server.url("/bytes"));
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.payload,
            "{\"status\":200,\"body\":\"q\\\"l\\nt\\tc\\u0001 b\\\\ /\x7f \xef\xbf\xbd \xef\xbb\xbf\xe6\x97\xa5 "
            "\\b\\f\\r\\u001f end\xef\xbf\xbd\"}");
  // Decoded as the page would: the text the server sent, with U+FFFD for the bad bytes.
  auto decoded = json::parse(a.payload);
  EXPECT_EQ(decoded["body"].get<std::string>(),
            std::string("q\"l\nt\tc\x01 b\\ /\x7f \xef\xbf\xbd \xef\xbb\xbf\xe6\x97\xa5 \b\f\r\x1f end\xef\xbf\xbd"));
}

TEST(CkRequest, ReturnsAtOnceAndAnswersLater) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  Server server([gate](const Received&, loopback::Connection& c) {
    gate.wait_for(30s);
    c.send(loopback::response(200, "late"));
  });
  auto p = std::make_shared<std::promise<Answer>>();
  auto f = p->get_future();
  auto call = make_invoke({{"method", "GET"}, {"url", server.url("/gate")}},
                          [p](bool ok, std::string t) { p->set_value({ok, std::move(t)}); });
  const shell::Responder responder = call.responder;
  app::ck_request(std::move(call));  // must not wait for the server
  EXPECT_FALSE(responder.answered());
  EXPECT_EQ(f.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get().payload, R"({"status":200,"body":"late"})");
}

TEST(CkRequest, ConcurrentCallsAnswerInCompletionOrder) {
  std::promise<void> slow_may_answer;
  std::shared_future<void> gate = slow_may_answer.get_future().share();
  std::promise<void> slow_arrived;
  Server server([&, gate](const Received& r, loopback::Connection& c) {
    if (r.target == "/slow") {
      slow_arrived.set_value();
      gate.wait_for(30s);
      c.send(loopback::response(200, "slow"));
    } else {
      c.send(loopback::response(200, "fast"));
    }
  });
  // Shared with the answering threads, which may still be leaving the callback when the test ends.
  struct Shared {
    std::mutex m;
    std::vector<std::string> order;
    std::promise<void> both;
  };
  auto shared = std::make_shared<Shared>();
  auto record = [shared](bool, std::string text) {
    bool last = false;
    {
      std::lock_guard lock(shared->m);
      shared->order.push_back(text);
      last = shared->order.size() == 2;
    }
    if (last) shared->both.set_value();
  };
  app::ck_request(make_invoke({{"method", "GET"}, {"url", server.url("/slow")}}, record));
  ASSERT_EQ(slow_arrived.get_future().wait_for(30s), std::future_status::ready);
  app::ck_request(make_invoke({{"method", "GET"}, {"url", server.url("/fast")}}, [&, record](bool ok, std::string text) {
    record(ok, text);
    slow_may_answer.set_value();  // the slow one completes only after the fast one answered
  }));
  ASSERT_EQ(shared->both.get_future().wait_for(60s), std::future_status::ready);
  std::lock_guard lock(shared->m);
  const auto& order = shared->order;
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], R"({"status":200,"body":"fast"})");
  EXPECT_EQ(order[1], R"({"status":200,"body":"slow"})");
}

TEST(CkRequest, BodyAtTheBoundComesBackWhole) {
  std::string big(shell::http::kMaxBody, 'a');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  Server server([&](const Received&, loopback::Connection& c) { c.send(loopback::response(200, big)); });
  auto a = get(server.url("/huge"));
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.payload.size(), big.size() + std::string(R"({"status":200,"body":""})").size());
  EXPECT_TRUE(a.payload == R"({"status":200,"body":")" + big + R"("})");
}

// Given a responder that takes answers in parts, the body goes on as the decoded text itself:
// no JSON text is written for it (a body of control bytes would grow sixfold as escapes).
TEST(CkRequest, BodyTravelsAsATextOfItsOwn) {
  const std::string body = std::string(1 << 20, '\x01') + "\"\\\xC3\xBC" + std::string("\0", 1) + "\xFF";
  Server server([&](const Received&, loopback::Connection& c) { c.send(loopback::response(201, body)); });
  struct Parts {
    json members;
    std::string key, text;
  };
  auto parts = std::make_shared<std::promise<Parts>>();
  auto as_json_text = std::make_shared<std::atomic<bool>>(false);
  shell::Invoke call = make_invoke({{"method", "GET"}, {"url", server.url("/big")}}, nullptr);
  call.responder = shell::Responder(
      [as_json_text, parts](bool ok, std::string payload) {
        *as_json_text = true;
        parts->set_value({json(ok), "", std::move(payload)});
      },
      [parts](json members, std::string key, std::string text) {
        parts->set_value({std::move(members), std::move(key), std::move(text)});
      });
  auto f = parts->get_future();
  app::ck_request(std::move(call));
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  const Parts got = f.get();
  EXPECT_FALSE(*as_json_text) << "answered as JSON text";
  EXPECT_EQ(got.members, json({{"status", 201}}));
  EXPECT_EQ(got.key, "body");
  EXPECT_TRUE(got.text == body.substr(0, body.size() - 1) + "\xEF\xBF\xBD") << "the text differs";
}

// A responder without a taker for the parts gets the CkResponse JSON text.
TEST(CkRequest, WithoutATakerForPartsTheAnswerIsTheJsonText) {
  const std::string body = std::string("q\"\\/\b\t\n\f\r\x01\x1F\x7F\0", 13) + "\xEF\xBB\xBF\xFF\xE6\x97\xA5";
  Server server([&](const Received&, loopback::Connection& c) { c.send(loopback::response(200, body)); });
  auto a = get(server.url("/x"));
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.payload, app::ck_response_json(200, body));
}

TEST(CkRequest, RedirectsFollowedUpToTen) {
  // /r<n> redirects to /r<n+1> until /r<last>, which answers. Tokens ride along in the query.
  Server server([](const Received& r, loopback::Connection& c) {
    const auto q = r.target.find('?');
    const std::string path = r.target.substr(0, q);
    const int n = std::stoi(path.substr(2));
    const auto last_pos = r.target.find("last=");
    const int last = std::stoi(r.target.substr(last_pos + 5));
    if (n < last) {
      c.send(loopback::response(302, "", {{"Location", "/r" + std::to_string(n + 1) + r.target.substr(q)}}));
    } else {
      c.send(loopback::response(200, "end " + std::to_string(n)));
    }
  });
  const std::string tokens = "ckAPIToken=APISECRET&ckWebAuthToken=WEBSECRET";
  auto ten = get(server.url("/r0?" + tokens + "&last=10"));
  ASSERT_TRUE(ten.ok) << ten.payload;
  EXPECT_EQ(ten.payload, R"({"status":200,"body":"end 10"})");
  EXPECT_EQ(server.requests().size(), 11u);

  auto eleven = get(server.url("/r0?" + tokens + "&last=11"));
  ASSERT_FALSE(eleven.ok);
  EXPECT_EQ(eleven.payload, "error following redirect for url (http://127.0.0.1:" + std::to_string(server.port()) + "/r10)");
  EXPECT_EQ(server.requests().size(), 22u);
  EXPECT_EQ(eleven.payload.find("SECRET"), std::string::npos);
}

TEST(CkRequest, ConnectionRefused) {
  const auto port = loopback::unused_port();
  auto a = get("http://127.0.0.1:" + std::to_string(port) + "/database/1/c/e/private/users/current");
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.payload, "error sending request for url (http://127.0.0.1:" + std::to_string(port) +
                           "/database/1/c/e/private/users/current)");
}

TEST(CkRequest, TokensAndUserInfoNeverInFailureTexts) {
  const auto port = loopback::unused_port();
  const std::string p = std::to_string(port);
  const std::string query = "?ckAPIToken=APISECRET&ckWebAuthToken=WEB%2BSECRET%3D#FRAGSECRET";
  struct Row {
    std::string url, expected;
  };
  const std::vector<Row> rows = {
      {"http://USERSECRET:PASSSECRET@127.0.0.1:" + p + "/database/1/c/e/private/users/current" + query,
       "error sending request for url (http://127.0.0.1:" + p + "/database/1/c/e/private/users/current)"},
      {"https://USERSECRET@127.0.0.1:" + p + "/database/1/c/e/private/records/query" + query,
       "error sending request for url (https://127.0.0.1:" + p + "/database/1/c/e/private/records/query)"},
      {"ftp://USERSECRET:PASSSECRET@127.0.0.1/x" + query, "builder error for url (ftp://127.0.0.1/x)"},
      {"HTTP://127.0.0.1:" + p + "/a/../b" + query, "error sending request for url (http://127.0.0.1:" + p + "/b)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    auto a = get(row.url);
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.payload, row.expected);
    EXPECT_EQ(a.payload.find("SECRET"), std::string::npos);
    EXPECT_EQ(a.payload.find('?'), std::string::npos);
  }
}

TEST(CkRequest, BuilderErrors) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", "builder error"},
      {"/database/1/c/e/private/users/current?ckAPIToken=X", "builder error"},
      {"database/1/c/e/private/users/current", "builder error"},
      {"not a url", "builder error"},
      {"http://", "builder error"},
      {"http://[::1", "builder error"},
      {"mailto:someone@example.com", "builder error for url (mailto:someone@example.com)"},
      {"file:///etc/passwd?x", "builder error for url (file:///etc/passwd)"},
  };
  for (const auto& [url, text] : rows) {
    SCOPED_TRACE(url);
    auto a = get(url);
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.payload, text);
  }
}

TEST(CkRequest, ServerClosesBeforeHead) {
  Server server([](const Received&, loopback::Connection& c) { c.close(); });
  auto a = get(server.url("/x?ckAPIToken=S"));
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.payload, "error sending request for url (" + server.url("/x") + ")");

  Server half([](const Received&, loopback::Connection& c) {
    c.send("HTTP/1.1 200 OK\r\nContent-Le");
    c.close();
  });
  auto b = get(half.url("/y"));
  ASSERT_FALSE(b.ok);
  EXPECT_EQ(b.payload, "error sending request for url (" + half.url("/y") + ")");
}

TEST(CkRequest, ServerClosesMidBody) {
  Server server([](const Received& r, loopback::Connection& c) {
    if (r.target == "/length") {
      c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"records\":[");
    } else {
      c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
    }
    c.close();
  });
  auto a = get(server.url("/length"));
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.payload, "error decoding response body");
  auto b = get(server.url("/chunked"));
  ASSERT_FALSE(b.ok);
  EXPECT_EQ(b.payload, "error decoding response body");
}

TEST(CkRequest, ArgumentRefusals) {
  const std::string R = "invalid args `";
  const std::vector<std::pair<json, std::string>> rows = {
      {json::object(), "invalid args `method` for command `ck_request`: command ck_request missing required key method"},
      {{{"url", "http://127.0.0.1:1/"}}, "invalid args `method` for command `ck_request`: command ck_request missing required key method"},
      {{{"method", "GET"}}, "invalid args `url` for command `ck_request`: command ck_request missing required key url"},
      {{{"method", 5}, {"url", 7}}, "invalid args `method` for command `ck_request`: invalid type: integer `5`, expected a string"},
      {{{"method", nullptr}, {"url", "x"}}, "invalid args `method` for command `ck_request`: invalid type: null, expected a string"},
      {{{"method", "GET"}, {"url", nullptr}}, "invalid args `url` for command `ck_request`: invalid type: null, expected a string"},
      {{{"method", "POST"}, {"url", "x"}, {"body", {{"a", 1}}}}, "invalid args `body` for command `ck_request`: invalid type: map, expected a string"},
      {{{"method", "POST"}, {"url", "x"}, {"body", 1.0}}, "invalid args `body` for command `ck_request`: invalid type: floating point `1.0`, expected a string"},
  };
  for (const auto& [args, text] : rows) {
    SCOPED_TRACE(args.dump());
    auto a = call_ck(args);
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.payload, text);
  }
  // A bytes payload refuses the first key.
  auto p = std::make_shared<std::promise<Answer>>();
  auto call = make_invoke(json::object(), [p](bool ok, std::string t) { p->set_value({ok, std::move(t)}); });
  call.bytes_payload = std::vector<std::uint8_t>{'{', '}'};
  app::ck_request(std::move(call));
  auto f = p->get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get().payload,
            "invalid args `method` for command `ck_request`: command ck_request expected a value for key method but the IPC call used a bytes payload");
}

TEST(CkRequest, NoConnectionOrCookieSurvivesACall) {
  Server server([](const Received& r, loopback::Connection& c) {
    // Keep-alive offered and a cookie set: neither may be used by the next call.
    std::string body = r.header("Cookie").value_or("no cookie");
    c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nSet-Cookie: session=abc; Path=/\r\nConnection: keep-alive\r\n\r\n" + body);
  });
  for (int i = 0; i < 3; ++i) {
    auto a = get(server.url("/k"));
    EXPECT_EQ(a.payload, R"({"status":200,"body":"no cookie"})");
  }
  EXPECT_EQ(server.connections(), 3);
}

// ---- TLS ----------------------------------------------------------------------------------------

TEST(CkRequest, SelfSignedServerIsRefused) {
  TempDir dir("brimvale-tls");
  loopback::Child server({"python3", fakes_dir() + "/tls_server.py", "--dir", dir.path(), "--self-signed"});
  ASSERT_TRUE(server.started()) << "tls_server.py did not start (needs python3 and openssl: "
                                   "scripts/install-deps.sh --tests)";
  const std::string base = "https://127.0.0.1:" + server.first_line();
  auto a = get(base + "/database/1/c/e/private/users/current?ckAPIToken=APISECRET");
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.payload, "error sending request for url (" + base + "/database/1/c/e/private/users/current)");
}

TEST(CkRequest, ServerSignedByTrustedRootIsAccepted) {
  TempDir dir("brimvale-tls");
  loopback::Child server({"python3", fakes_dir() + "/tls_server.py", "--dir", dir.path(), "--ca"});
  ASSERT_TRUE(server.started()) << "tls_server.py did not start (needs python3 and openssl: "
                                   "scripts/install-deps.sh --tests)";
  const std::string base = "https://127.0.0.1:" + server.first_line();
  // Not trusted yet: the built-in roots do not hold the test CA, and no system store is used.
  auto before = get(base + "/x");
  EXPECT_EQ(before.payload, "error sending request for url (" + base + "/x)");

  std::ifstream in(dir.path() + "/ca.pem");
  std::stringstream pem;
  pem << in.rdbuf();
  shell::http::detail::add_trusted_certificates(pem.str());
  auto a = call_ck({{"method", "POST"}, {"url", base + "/secure?a=1"}, {"body", "{}"}});
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.payload, R"({"status":200,"body":"secure POST /secure?a=1"})");
}

// A proxy reached over TLS is checked against the same trusted roots as a server.
TEST(CkRequest, HttpsProxyIsCheckedAgainstTheTrustedRoots) {
  const ProxyEnvironment env;
  TempDir dir("brimvale-tls");
  loopback::Child proxy({"python3", fakes_dir() + "/tls_server.py", "--dir", dir.path(), "--ca"});
  ASSERT_TRUE(proxy.started()) << "tls_server.py did not start (needs python3 and openssl: "
                                  "scripts/install-deps.sh --tests)";
  env.lower.set("https://127.0.0.1:" + proxy.first_line());
  const std::string url = "http://example.invalid/list?ckAPIToken=APISECRET";

  auto refused = get(url);
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.payload, "error sending request for url (http://example.invalid/list)");

  std::ifstream in(dir.path() + "/ca.pem");
  std::stringstream pem;
  pem << in.rdbuf();
  shell::http::detail::add_trusted_certificates(pem.str());
  auto a = get(url);
  ASSERT_TRUE(a.ok) << a.payload;
  EXPECT_EQ(a.payload, R"({"status":200,"body":"secure GET )" + url + R"("})");
}

// ---- against the fake CloudKit server ------------------------------------------------------------

TEST(CkRequest, AgainstFakeCloudKit) {
  loopback::Child fake({"python3", fakes_dir() + "/fake_cloudkit.py", "--token", "tok+/="});
  ASSERT_TRUE(fake.started()) << "fake_cloudkit.py did not start (needs python3)";
  const std::string base = "http://127.0.0.1:" + fake.first_line();
  const std::string db = base + "/database/1/iCloud.com.vesk.Brimvale/production/private/";

  auto signed_out = get(db + "users/current?ckAPIToken=0123");
  ASSERT_TRUE(signed_out.ok) << signed_out.payload;
  auto so = json::parse(signed_out.payload);
  EXPECT_EQ(so["status"], 421);
  auto so_body = json::parse(so["body"].get<std::string>());
  EXPECT_EQ(so_body["serverErrorCode"], "AUTHENTICATION_REQUIRED");
  EXPECT_EQ(so_body["redirectURL"], base + "/__signin");

  // Tasks through the control API, then a query page.
  auto set = call_ck({{"method", "POST"},
                      {"url", base + "/__control/tasks"},
                      {"body", R"([{"recordName":"A","title":"Milk","created":2},{"recordName":"B","title":"Eggs","created":1}])"}});
  ASSERT_TRUE(set.ok) << set.payload;
  const std::string token = "ckAPIToken=0123&ckWebAuthToken=tok%2B%2F%3D";
  auto me = get(db + "users/current?" + token);
  EXPECT_EQ(json::parse(me.payload)["status"], 200);
  auto q = call_ck({{"method", "POST"},
                    {"url", db + "records/query?" + token},
                    {"body", R"({"zoneID":{"zoneName":"com.apple.coredata.cloudkit.zone"},"query":{"recordType":"CD_TaskItem"},"desiredKeys":["CD_title"],"resultsLimit":200})"}});
  ASSERT_TRUE(q.ok) << q.payload;
  auto qa = json::parse(q.payload);
  EXPECT_EQ(qa["status"], 200);
  auto records = json::parse(qa["body"].get<std::string>())["records"];
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["fields"]["CD_title"]["value"], "Milk");
  EXPECT_EQ(records[1]["created"]["timestamp"], 1);

  // The request log shows what was sent.
  auto log = get(base + "/__control/log");
  auto entries = json::parse(json::parse(log.payload)["body"].get<std::string>());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2]["method"], "POST");
  EXPECT_EQ(entries[2]["query"]["ckWebAuthToken"], "tok+/=");
  EXPECT_EQ(entries[2]["headers"]["content-type"], "application/json");
  EXPECT_FALSE(entries[2]["headers"].contains("user-agent"));
  EXPECT_EQ(entries[2]["body"]["resultsLimit"], 200);
}

}  // namespace
