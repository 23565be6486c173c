// The desktop host's handlers (src/host.*) where they need no display. The window operations,
// the tray icon and the exit path with a running event loop are covered by the end-to-end tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "auth.hpp"
#include "callback.hpp"
#include "host.hpp"
#include "shell/services.hpp"

namespace {

const std::string kUrl = "cloudkit-icloud.com.vesk.brimvale://callback?ckWebAuthToken=tok";

shell::App build_headless_app(std::shared_ptr<app::AuthCallbackState> state, bool with_deep_link = true) {
  shell::Builder builder;
  builder.manage(std::move(state));
  if (with_deep_link) builder.service(std::make_unique<shell::DeepLinkService>());
  context::ApplicationContext ctx;
  ctx.config.identifier = "com.vesk.brimvale.host-test";
  ctx.config.services["deep-link"] = {{"desktop", {{"schemes", {std::string(context::kUrlScheme)}}}}};
  return builder.build(std::move(ctx)).value();
}

TEST(OnMainWindowEvent, CloseRequestIsRefused) {
  shell::CloseRequestApi api;
  shell::WindowEvent event;
  event.kind = shell::WindowEvent::Kind::CloseRequested;
  event.close_request = &api;
  app::on_main_window_event(shell::Window(), event);  // minimise of a gone window: ignored
  EXPECT_TRUE(api.prevented());
}

TEST(OnMainWindowEvent, OtherEventsDoNothing) {
  for (auto kind : {shell::WindowEvent::Kind::Focused, shell::WindowEvent::Kind::Destroyed}) {
    shell::CloseRequestApi api;
    shell::WindowEvent event;
    event.kind = kind;
    event.close_request = &api;
    app::on_main_window_event(shell::Window(), event);
    EXPECT_FALSE(api.prevented());
  }
}

TEST(OnSecondInstance, AnnouncesTheCallbackUrlToTheListener) {
  auto state = std::make_shared<app::AuthCallbackState>();
  auto application = build_headless_app(state);
  const auto handle = application.handle();
  std::vector<std::string> payloads;
  handle.listen_any(std::string(shell::kDeepLinkEvent), [&](const shell::Event& e) { payloads.push_back(e.payload); });

  app::on_second_instance(handle, {"/usr/bin/brimvale"}, "/home/u");
  app::on_second_instance(handle, {"/usr/bin/brimvale", kUrl, "extra"}, "/home/u");
  app::on_second_instance(handle, {"/usr/bin/brimvale", "https://example.com/"}, "");
  app::on_second_instance(handle, {"/usr/bin/brimvale", "cloudkit-icloud.com.vesk.brimvale://callback?a", "b"}, "");
  EXPECT_TRUE(payloads.empty());

  app::on_second_instance(handle, {"/usr/bin/brimvale", "CLOUDKIT-ICLOUD.COM.VESK.BRIMVALE://callback?ckWebAuthToken=tok"}, "/");
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0], "[\"" + kUrl + "\"]");
}

TEST(OnSecondInstance, DeliversTheTokenToAWaitingSignIn) {
  auto state = std::make_shared<app::AuthCallbackState>();
  auto application = build_headless_app(state);
  const auto handle = application.handle();
  // The listener that setup_app registers, with a show step that counts.
  int shows = 0;
  auto* deep_link = handle.service_as<shell::DeepLinkService>("deep-link");
  ASSERT_NE(deep_link, nullptr);
  deep_link->on_new_url([&, weak = std::weak_ptr(handle.core())](const std::vector<shell::url::Url>& urls) {
    app::handle_open_url(shell::AppHandle(weak.lock()), urls, [&](const shell::AppHandle&) { ++shows; });
  });
  auto [tx, rx] = app::token_channel();
  {
    auto guard = state->lock();
    guard.pending_sender() = std::move(tx);
  }
  app::on_second_instance(handle, {"/usr/bin/brimvale", kUrl}, "/");
  EXPECT_EQ(shows, 1);
  auto got = rx.recv_until(std::nullopt);
  EXPECT_EQ(got.status, app::TokenReceiver::Status::Received);
  EXPECT_EQ(got.text, "tok");
}

TEST(OnSecondInstance, WithoutUrlSchemeServiceOnlyShows) {
  auto application = build_headless_app(std::make_shared<app::AuthCallbackState>(), false);
  std::vector<std::string> payloads;
  application.handle().listen_any(std::string(shell::kDeepLinkEvent),
                                  [&](const shell::Event& e) { payloads.push_back(e.payload); });
  app::on_second_instance(application.handle(), {"/usr/bin/brimvale", kUrl}, "/");
  EXPECT_TRUE(payloads.empty());
}

TEST(SetupAppDeathTest, MissingDefaultWindowIconIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto application = build_headless_app(std::make_shared<app::AuthCallbackState>());
        (void)app::setup_app(application);
      },
      ::testing::ExitedWithCode(101), "no default window icon");
}

TEST(TrayTexts, Constants) {
  EXPECT_EQ(app::kShowItemText, "Brimvaleを表示");
  EXPECT_EQ(app::kQuitItemText, "終了");
  EXPECT_EQ(app::kShowItemText.size(), 17u);
  EXPECT_EQ(app::kQuitItemText.size(), 6u);
  EXPECT_EQ(app::kShowItemId, "show");
  EXPECT_EQ(app::kQuitItemId, "quit");
  EXPECT_EQ(app::kTrayId, "main");
  EXPECT_EQ(app::kTrayTooltip, "Brimvale");
}

}  // namespace
