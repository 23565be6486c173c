// The neutral core's road of a page's command call without a display: the envelope
// (shell/src/bridge.*), the origin class of the calling page and the dispatch with its access check
// (shell/src/dispatch.cpp), for every refusal path, unknown names and both origin classes.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app_core.hpp"
#include "bridge.hpp"
#include "context/context.hpp"
#include "shell/services.hpp"

namespace {

using shell::json;
using shell::Origin;

constexpr const char* kLocalPage = "brimvale://localhost/index.html";

struct Answer {
  bool ok = false;
  std::string payload;
};

// A service that claims only "title" and records the scope it was given.
class WindowModule : public shell::Service {
 public:
  std::string_view name() const override { return "window"; }
  bool invoke(const shell::AppHandle&, const std::string& command, shell::Invoke& call,
              const shell::CommandScope&) override {
    if (command != "title") return false;
    call.responder.resolve("a title");
    return true;
  }
};

// The program's permission tables, with every grant also open to the web view labelled "main",
// so that calls made without a native window pass the same checks as calls of the window "main".
context::ApplicationContext test_context() {
  auto ctx = context::build_context(context::embedded_assets());
  for (auto& [name, grants] : ctx.authority.grants.allowed) {
    for (auto& grant : grants) grant.webviews.emplace_back("main");
  }
  return ctx;
}

struct Dispatcher {
  std::vector<std::string> handled;  // application commands the handler saw
  shell::App app;

  static shell::App build(Dispatcher* self) {
    shell::Builder builder;
    builder.service(std::make_unique<shell::OpenerService>());
    builder.service(std::make_unique<WindowModule>());
    builder.invoke_handler([self](shell::Invoke& call) {
      self->handled.push_back(call.command);
      if (call.command == "throws") throw std::runtime_error("boom");
      if (call.command != "known") return false;
      call.responder.resolve("handled");
      return true;
    });
    return builder.build(test_context()).value();
  }

  Dispatcher() : app(build(this)) {}

  Answer call(const std::string& name, Origin origin, const std::string& page_url, const std::string& webview = "main",
              json args = json::object()) {
    std::optional<Answer> answer;
    shell::Invoke call;
    call.command = name;
    call.args = std::move(args);
    call.origin = origin;
    call.page_url = page_url;
    call.webview_label = webview;
    call.application = app.handle();
    call.responder = shell::Responder([&answer](bool ok, std::string payload) { answer = Answer{ok, std::move(payload)}; });
    shell::dispatch_invoke(*app.handle().core(), std::move(call));
    EXPECT_TRUE(answer) << name << ": every call is answered before dispatch returns here";
    return answer.value_or(Answer{});
  }
};

struct Case {
  const char* name;
  Origin origin;
  std::string page_url;
  std::string webview;
  json args;
  bool ok;
  std::string payload;
};

TEST(DispatchInvoke, RoutesAndRefusals) {
  Dispatcher d;
  const std::string remote = "https://example.com/";
  const std::vector<Case> cases = {
      // The shell's own module "app".
      {"plugin:app|version", Origin::Local, kLocalPage, "main", json::object(), true, "\"1.0.0\""},
      {"plugin:app|shell_version", Origin::Local, kLocalPage, "main", json::object(), true, "\"1.0.0\""},
      {"plugin:app|bundle_type", Origin::Local, kLocalPage, "main", json::object(), false,
       "command plugin:app|bundle_type is not available in this shell"},
      // A granted module that is no service of this shell.
      {"plugin:event|listen", Origin::Local, kLocalPage, "main", json::object(), false,
       "command plugin:event|listen is not available in this shell"},
      // A service's commands: claimed, and granted but not claimed.
      {"plugin:window|title", Origin::Local, kLocalPage, "main", json::object(), true, "\"a title\""},
      {"plugin:window|internal_toggle_maximize", Origin::Local, kLocalPage, "main", json::object(), false,
       "Command plugin:window|internal_toggle_maximize not found"},
      {"plugin:opener|open_url", Origin::Local, kLocalPage, "main", json::object(), false,
       "invalid args `url` for command `open_url`: expected a string"},
      {"plugin:opener|open_url", Origin::Local, kLocalPage, "main", json{{"url", "file:///etc/passwd"}}, false,
       "Not allowed to open url file:///etc/passwd"},
      // The access check: not granted, another web view, remote content.
      {"plugin:nonexistent|anything", Origin::Local, kLocalPage, "main", json::object(), false,
       "Command plugin:nonexistent|anything not allowed by ACL"},
      {"plugin:deep-link|get_current", Origin::Local, kLocalPage, "main", json::object(), false,
       "Command plugin:deep-link|get_current not allowed by ACL"},
      {"plugin:app|version", Origin::Local, kLocalPage, "other", json::object(), false,
       "Command plugin:app|version not allowed by ACL"},
      {"plugin:app|version", Origin::Remote, remote, "main", json::object(), false,
       "Command plugin:app|version not allowed by ACL"},
      // Application commands: unchecked for the own content, refused for any other.
      {"known", Origin::Local, kLocalPage, "main", json::object(), true, "\"handled\""},
      {"known", Origin::Local, kLocalPage, "other", json::object(), true, "\"handled\""},
      {"known", Origin::Remote, remote, "main", json::object(), false, "Command known not allowed by ACL"},
      {"unknown", Origin::Local, kLocalPage, "main", json::object(), false, "Command unknown not found"},
      {"Known", Origin::Local, kLocalPage, "main", json::object(), false, "Command Known not found"},
      {"", Origin::Local, kLocalPage, "main", json::object(), false, "Command  not found"},
      {"throws", Origin::Local, kLocalPage, "main", json::object(), false, "command throws failed: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.origin == Origin::Local ? " local " : " remote ") + c.webview);
    const Answer a = d.call(c.name, c.origin, c.page_url, c.webview, c.args);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.payload, c.payload);
  }
  // The handler never saw a refused call.
  EXPECT_EQ(d.handled, (std::vector<std::string>{"known", "known", "unknown", "Known", "", "throws"}));
}

TEST(DispatchInvoke, OriginClassOfThePage) {
  EXPECT_EQ(shell::origin_of("brimvale://localhost/index.html"), Origin::Local);
  EXPECT_EQ(shell::origin_of("brimvale://localhost/"), Origin::Local);
  for (const char* url : {"brimvale://localhost", "brimvale://localhost.evil/", "brimvale://other/",
                          "https://localhost/", "http://brimvale://localhost/", "about:blank", ""}) {
    EXPECT_EQ(shell::origin_of(url), Origin::Remote) << url;
  }
  EXPECT_EQ(shell::window_start_url("index.html"), "brimvale://localhost/index.html");
  EXPECT_EQ(shell::window_start_url("/index.html"), "brimvale://localhost/index.html");
  EXPECT_EQ(shell::window_start_url("https://example.com/x"), "https://example.com/x");
}

// Arguments nested `levels` deep, arrays and objects by turns: [{"a":[{"a":...}]}].
std::string nested_args(std::size_t levels) {
  std::string open, close;
  for (std::size_t i = 0; i < levels; ++i) {
    open += i % 2 == 0 ? "[" : "{\"a\":";
    close += i % 2 == 0 ? "]" : "}";
  }
  return open + "0" + std::string(close.rbegin(), close.rend());
}

std::size_t depth_of(const json& value) {
  std::size_t depth = 0;
  for (const json* v = &value; v->is_structured(); v = v->is_array() ? &v->at(0) : &v->at("a")) ++depth;
  return depth;
}

TEST(CallEnvelope, ReadAndReply) {
  long long id = -1;
  auto call = shell::read_call(R"({"id":7,"cmd":"set_badge","args":{"count":3}})", id);
  ASSERT_TRUE(call);
  EXPECT_EQ(id, 7);
  EXPECT_EQ(call->command, "set_badge");
  EXPECT_EQ(call->args, (json{{"count", 3}}));
  call = shell::read_call(R"({"id":8,"cmd":"build_epoch"})", id);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->args, json::object()) << "omitted arguments are an empty object";

  // Not an envelope: the id is still read when there is one, so the refusal reaches its call.
  const std::vector<std::pair<std::string, long long>> malformed = {
      {"", 0}, {"not json", 0}, {"[1]", 0}, {R"({"cmd":"x"})", 0}, {R"({"id":"1","cmd":"x"})", 0},
      {R"({"id":1.5,"cmd":"x"})", 0}, {R"({"id":9})", 9}, {R"({"id":9,"cmd":5})", 9}};
  for (const auto& [text, expected_id] : malformed) {
    EXPECT_FALSE(shell::read_call(text, id)) << text;
    EXPECT_EQ(id, expected_id) << text;
  }

  // Nesting: the envelope holds arguments up to one level below the bound; anything deeper is
  // refused before it is built, wherever the id stands, and however deep it goes (a deep enough
  // json tree ends the program on its stack when copied).
  const std::size_t fits = shell::kMaxCallDepth - 1;  // the envelope itself is the first level
  for (std::size_t levels : {std::size_t{1}, fits}) {
    call = shell::read_call(R"({"id":11,"cmd":"x","args":)" + nested_args(levels) + "}", id);
    ASSERT_TRUE(call) << levels;
    EXPECT_EQ(id, 11);
    EXPECT_EQ(depth_of(call->args), levels);
  }
  for (std::size_t levels : {fits + 1, fits + 2, std::size_t{100000}}) {
    const std::string args = nested_args(levels);
    for (const std::string& text : {R"({"id":12,"cmd":"x","args":)" + args + "}",
                                    R"({"cmd":"x","args":)" + args + R"(,"id":12})",
                                    R"({"id":12,"cmd":"x","args":{"fine":[1,2],"deep":)" + args + "}}"}) {
      EXPECT_FALSE(shell::read_call(text, id)) << levels;
      EXPECT_EQ(id, 12) << levels;
    }
  }
  // A deep text that is no envelope at all.
  EXPECT_FALSE(shell::read_call(std::string(100000, '['), id));
  EXPECT_FALSE(shell::read_call(nested_args(100000), id));
  EXPECT_EQ(id, 0);

  EXPECT_EQ(shell::reply_text(7, true, R"({"a":1})"), R"({"id":7,"ok":true,"value":{"a":1}})");
  EXPECT_EQ(json::parse(shell::reply_text(8, false, "Command x not found")),
            (json{{"id", 8}, {"ok", false}, {"error", "Command x not found"}}));
  // Text that is not UTF-8 still makes a valid reply.
  EXPECT_TRUE(json::accept(shell::reply_text(9, false, "bad \xff byte")));
}

// receive_call on the loop thread: the envelope in, the Invoke with its origin class, the reply
// envelope out through the backend's send function.
TEST(CallEnvelope, ReceiveCallRepliesThroughTheBackend) {
  shell::Builder builder;
  std::vector<std::pair<std::string, Origin>> seen;
  builder.invoke_handler([&seen](shell::Invoke& call) {
    seen.emplace_back(call.page_url, call.origin);
    if (call.command == "text") {
      call.responder.resolve_with_text({{"status", 200}}, "body", std::string("big \0 text", 10));
    } else {
      call.responder.resolve(call.args);
    }
    return true;
  });
  auto app = builder.build(test_context()).value();
  auto& core = *app.handle().core();
  core.loop_thread = std::this_thread::get_id();  // this thread plays the loop thread
  core.loop_running = true;

  std::vector<std::string> replies;
  std::vector<shell::Reply> text_replies;
  const auto send = [&](shell::Reply& reply) {
    if (reply.text_key) {
      text_replies.push_back(reply);
    } else {
      replies.push_back(reply.envelope);
    }
  };
  shell::receive_call(core, R"({"id":1,"cmd":"echo","args":{"x":[1,2]}})", {shell::Window(), "main", kLocalPage}, send);
  shell::receive_call(core, R"({"id":2,"cmd":"echo"})", {shell::Window(), "main", "https://example.com/"}, send);
  shell::receive_call(core, R"({"id":3})", {shell::Window(), "main", kLocalPage}, send);
  shell::receive_call(core, R"({"id":4,"cmd":"text"})", {shell::Window(), "main", kLocalPage}, send);
  // Nested to the bound, the arguments reach the command; 100,000 levels are refused, and the
  // process lives on.
  const std::string deepest = nested_args(shell::kMaxCallDepth - 1);
  shell::receive_call(core, R"({"id":5,"cmd":"echo","args":)" + deepest + "}", {shell::Window(), "main", kLocalPage}, send);
  shell::receive_call(core, R"({"id":6,"cmd":"echo","args":)" + nested_args(100000) + "}",
                      {shell::Window(), "main", kLocalPage}, send);
  core.loop_running = false;

  ASSERT_EQ(replies.size(), 5u);
  EXPECT_EQ(replies[0], R"({"id":1,"ok":true,"value":{"x":[1,2]}})");
  EXPECT_EQ(json::parse(replies[1]), (json{{"id", 2}, {"ok", false}, {"error", "Command echo not allowed by ACL"}}));
  EXPECT_EQ(json::parse(replies[2]), (json{{"id", 3}, {"ok", false}, {"error", "malformed command call"}}));
  EXPECT_EQ(replies[3], R"({"id":5,"ok":true,"value":)" + deepest + "}");
  EXPECT_EQ(json::parse(replies[4]), (json{{"id", 6}, {"ok", false}, {"error", "malformed command call"}}));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], (std::pair<std::string, Origin>{kLocalPage, Origin::Local}));

  // An answer with a large text member: the envelope holds the other members, the text rides
  // apart for the backend to put under the value's key, with a refusal to fall back on.
  ASSERT_EQ(text_replies.size(), 1u);
  const shell::Reply& t = text_replies[0];
  EXPECT_EQ(json::parse(t.envelope), (json{{"id", 4}, {"ok", true}, {"value", {{"status", 200}}}}));
  EXPECT_EQ(json::parse(t.envelope).contains(shell::kReplyValueMember), true);
  EXPECT_EQ(t.text_key, std::optional<std::string>("body"));
  EXPECT_EQ(t.text, std::string("big \0 text", 10));
  EXPECT_EQ(json::parse(t.fallback),
            (json{{"id", 4}, {"ok", false}, {"error", "the answer could not be handed to the page"}}));
}

}  // namespace
