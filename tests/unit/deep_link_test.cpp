// The URL-scheme service (shell/src/deep_link.*): its configuration, the one-argument rule, the
// announcement with its payload, and the service inside an application built without a display.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "deep_link.hpp"

namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- URL-scheme service

TEST(DeepLinkConfig, ReadsDesktopSchemes) {
  const shell::json good = {{"desktop", {{"schemes", {"cloudkit-icloud.com.vesk.brimvale"}}}}};
  auto config = shell::parse_deep_link_config(&good);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->schemes, std::vector<std::string>{"cloudkit-icloud.com.vesk.brimvale"});
  EXPECT_FALSE(shell::parse_deep_link_config(nullptr));
  for (const char* bad : {R"(null)", R"([])", R"({})", R"({"desktop":[]})", R"({"desktop":{}})",
                          R"({"desktop":{"schemes":"x"}})", R"({"desktop":{"schemes":["x",1]}})"}) {
    const auto value = shell::json::parse(bad);
    EXPECT_FALSE(shell::parse_deep_link_config(&value)) << bad;
  }
}

// The payloads of the announcements, as the event "deep-link://new-url" carries them.
struct Emitted {
  std::vector<std::string> payloads;
  shell::DeepLinkState::Announce fn() {
    return [this](const std::vector<shell::url::Url>& urls) { payloads.push_back(shell::new_url_payload(urls).dump()); };
  }
};

shell::DeepLinkState configured_state() {
  return shell::DeepLinkState(shell::DeepLinkConfig{{"cloudkit-icloud.com.vesk.brimvale"}});
}

TEST(DeepLink, OneArgumentRule) {
  auto state = configured_state();
  Emitted e;
  const std::string url = "cloudkit-icloud.com.vesk.brimvale://callback?ckWebAuthToken=t";
  EXPECT_FALSE(state.handle_cli_arguments({}, e.fn()));
  EXPECT_FALSE(state.handle_cli_arguments({"/usr/bin/brimvale"}, e.fn()));
  EXPECT_FALSE(state.handle_cli_arguments({"/usr/bin/brimvale", url, "x"}, e.fn()));
  EXPECT_FALSE(state.handle_cli_arguments({"/usr/bin/brimvale", "x", url}, e.fn()));
  EXPECT_TRUE(e.payloads.empty());
  EXPECT_TRUE(state.handle_cli_arguments({"/usr/bin/brimvale", url}, e.fn()));
  ASSERT_EQ(e.payloads.size(), 1u);
  EXPECT_EQ(e.payloads[0], "[\"" + url + "\"]");
}

TEST(DeepLink, SchemeTestAndSerialisation) {
  auto state = configured_state();
  Emitted e;
  EXPECT_FALSE(state.handle_cli_arguments({"p", "https://example.com/"}, e.fn()));
  EXPECT_FALSE(state.handle_cli_arguments({"p", "cloudkit-icloud.com.vesk.brimvale2://callback"}, e.fn()));
  EXPECT_FALSE(state.handle_cli_arguments({"p", "callback?ckWebAuthToken=t"}, e.fn()));
  EXPECT_FALSE(state.handle_cli_arguments({"p", ""}, e.fn()));
  EXPECT_TRUE(e.payloads.empty());
  // Capital scheme: announced in lower case, normalised.
  EXPECT_TRUE(state.handle_cli_arguments({"p", "  CLOUDKIT-ICLOUD.COM.VESK.BRIMVALE://callback?x=\"1\"  "}, e.fn()));
  // Another host or no query: still announced (the listener ignores it).
  EXPECT_TRUE(state.handle_cli_arguments({"p", "cloudkit-icloud.com.vesk.brimvale://other"}, e.fn()));
  ASSERT_EQ(e.payloads.size(), 2u);
  EXPECT_EQ(e.payloads[0], R"(["cloudkit-icloud.com.vesk.brimvale://callback?x=%221%22"])");
  EXPECT_EQ(e.payloads[1], R"(["cloudkit-icloud.com.vesk.brimvale://other"])");
  ASSERT_EQ(state.current().size(), 1u);
  EXPECT_EQ(state.current()[0].href(), "cloudkit-icloud.com.vesk.brimvale://other");
}

TEST(DeepLink, NoConfigurationMeansNoAnnouncement) {
  shell::DeepLinkState state(std::nullopt);
  Emitted e;
  EXPECT_FALSE(state.handle_cli_arguments({"p", "cloudkit-icloud.com.vesk.brimvale://callback"}, e.fn()));
  EXPECT_TRUE(e.payloads.empty());
  EXPECT_TRUE(state.current().empty());
}

TEST(DeepLink, EmitsWhileHoldingTheRecordLock) {
  auto state = configured_state();
  bool blocked_inside = false;
  std::future<std::size_t> reader;
  state.handle_cli_arguments({"p", "cloudkit-icloud.com.vesk.brimvale://callback"}, [&](const auto&) {
    reader = std::async(std::launch::async, [&] { return state.current().size(); });
    blocked_inside = reader.wait_for(100ms) == std::future_status::timeout;
  });
  EXPECT_TRUE(blocked_inside);
  EXPECT_EQ(reader.get(), 1u);
}

// The service inside an application built without a display: setup reads the configuration and
// the command line given to the builder (no URL there), and announcements go to the application's
// event listeners as JSON text and to the URL listeners as parsed URLs.
TEST(DeepLinkService, AnnouncesToApplicationListeners) {
  shell::Builder builder;
  builder.command_line({"/usr/bin/brimvale"});
  builder.service(std::make_unique<shell::DeepLinkService>());
  context::ApplicationContext ctx;
  ctx.config.identifier = "com.vesk.brimvale.dl-test";
  ctx.config.services["deep-link"] = {{"desktop", {{"schemes", {"cloudkit-icloud.com.vesk.brimvale"}}}}};
  auto app = builder.build(std::move(ctx)).value();
  const auto handle = app.handle();
  auto* service = handle.service_as<shell::DeepLinkService>("deep-link");
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(service->state());
  ASSERT_TRUE(service->state()->config());
  EXPECT_TRUE(service->state()->current().empty());
  std::vector<std::string> seen;
  handle.listen_any(std::string(shell::kDeepLinkEvent), [&](const shell::Event& e) { seen.push_back(e.payload); });
  std::vector<std::string> parsed;
  bool record_locked = false;
  std::future<std::size_t> reader;  // outlives the announcement, which holds the lock it waits for
  service->on_new_url([&](const std::vector<shell::url::Url>& urls) {
    for (const auto& url : urls) parsed.push_back(url.href());
    // The listener runs inside the announcement, with the current-URL record locked.
    reader = std::async(std::launch::async, [&] { return service->state()->current().size(); });
    record_locked = reader.wait_for(50ms) == std::future_status::timeout;
  });
  EXPECT_TRUE(service->handle_cli_arguments(handle, {"p", "cloudkit-icloud.com.vesk.brimvale://callback?ckWebAuthToken=x"}));
  EXPECT_FALSE(service->handle_cli_arguments(handle, {"p", "https://example.com/"}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], R"(["cloudkit-icloud.com.vesk.brimvale://callback?ckWebAuthToken=x"])");
  EXPECT_EQ(parsed, std::vector<std::string>{"cloudkit-icloud.com.vesk.brimvale://callback?ckWebAuthToken=x"});
  EXPECT_TRUE(record_locked);
  EXPECT_EQ(reader.get(), 1u);
}

// A first start with a callback URL announces it while the application is built, before any
// listener exists; nothing fails.
TEST(DeepLinkService, FirstStartWithUrlRecordsIt) {
  shell::Builder builder;
  builder.command_line({"/usr/bin/brimvale", "cloudkit-icloud.com.vesk.brimvale://callback?ckWebAuthToken=early"});
  builder.service(std::make_unique<shell::DeepLinkService>());
  context::ApplicationContext ctx;
  ctx.config.services["deep-link"] = {{"desktop", {{"schemes", {"cloudkit-icloud.com.vesk.brimvale"}}}}};
  auto app = builder.build(std::move(ctx)).value();
  auto* service = app.handle().service_as<shell::DeepLinkService>("deep-link");
  ASSERT_NE(service, nullptr);
  const auto current = service->state()->current();
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(current[0].href(), "cloudkit-icloud.com.vesk.brimvale://callback?ckWebAuthToken=early");
}

}  // namespace
