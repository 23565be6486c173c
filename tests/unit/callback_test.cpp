// The sign-in callback's side (src/callback.*): the token of a callback URL and the listener that
// hands it to the waiting sign-in, with the URLs as the URL-scheme service announces them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "callback.hpp"
#include "sign_in_support.hpp"

namespace {

using namespace sign_in_support;
using app::AuthCallbackState;
using app::TokenReceiver;

struct OpenUrlCase {
  const char* name;
  std::vector<std::string> urls;
  std::optional<std::string> token;  // nullopt: nothing delivered, window not shown
};

void PrintTo(const OpenUrlCase& c, std::ostream* os) { *os << c.name; }

class HandleOpenUrl : public ::testing::TestWithParam<OpenUrlCase> {};

TEST_P(HandleOpenUrl, Table) {
  const auto& c = GetParam();
  auto state = std::make_shared<AuthCallbackState>();
  auto [tx, rx] = app::token_channel();
  {
    auto guard = state->lock();
    guard.pending_sender() = std::move(tx);
  }
  int shows = 0;
  app::handle_open_url(state.get(), parsed(c.urls), [&] { ++shows; });
  auto got = rx.recv_until(std::chrono::steady_clock::now());
  if (c.token) {
    ASSERT_EQ(got.status, TokenReceiver::Status::Received);
    EXPECT_EQ(got.text, *c.token);
    EXPECT_EQ(shows, 1);
    EXPECT_FALSE(has_pending(*state));
    // The sending end was dropped after the send.
    EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now()).status, TokenReceiver::Status::Disconnected);
  } else {
    EXPECT_EQ(got.status, TokenReceiver::Status::Timeout);
    EXPECT_EQ(shows, 0);
    EXPECT_TRUE(has_pending(*state));  // the sign-in keeps waiting
  }
}

std::vector<std::string> one(const std::string& url) { return {url}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, HandleOpenUrl,
    ::testing::Values(
        OpenUrlCase{"TokenOnly", one(kPrefix + "ckWebAuthToken=abc"), "abc"},
        OpenUrlCase{"TokenFirstPair", one(kPrefix + "ckWebAuthToken=abc&x=1"), "abc"},
        OpenUrlCase{"TokenLaterPair", one(kPrefix + "a=1&&b&ckWebAuthToken=abc&c=2"), "abc"},
        OpenUrlCase{"FirstPairDecides", one(kPrefix + "ckWebAuthToken=one&ckWebAuthToken=two"), "one"},
        OpenUrlCase{"EmptyValue", one(kPrefix + "ckWebAuthToken=&ckWebAuthToken=later"), std::nullopt},
        OpenUrlCase{"NoEquals", one(kPrefix + "ckWebAuthToken&ckWebAuthToken=later"), std::nullopt},
        OpenUrlCase{"NoQuery", one("cloudkit-icloud.com.vesk.brimvale://callback"), std::nullopt},
        OpenUrlCase{"OtherName", one(kPrefix + "token=abc"), std::nullopt},
        OpenUrlCase{"NameIsCaseSensitive", one(kPrefix + "ckwebauthtoken=abc"), std::nullopt},
        OpenUrlCase{"PercentEncodedName", one(kPrefix + "ckWeb%41uthToken=abc"), "abc"},
        OpenUrlCase{"PlusAndPercent2B", one(kPrefix + "ckWebAuthToken=a+b%2Bc"), "a b+c"},
        OpenUrlCase{"PercentEncodedUtf8", one(kPrefix + "ckWebAuthToken=%E3%81%82"), "\xE3\x81\x82"},
        OpenUrlCase{"InvalidUtf8", one(kPrefix + "ckWebAuthToken=a%FFb%E3%81"), "a" + kFffd + "b" + kFffd},
        OpenUrlCase{"RawNonAsciiInUrl", one(kPrefix + "ckWebAuthToken=\xC3\xA4"), "\xC3\xA4"},
        OpenUrlCase{"CapitalScheme", one("CLOUDKIT-ICLOUD.COM.VESK.BRIMVALE://callback?ckWebAuthToken=t"), "t"},
        OpenUrlCase{"OtherHost", one("cloudkit-icloud.com.vesk.brimvale://other?ckWebAuthToken=t"), std::nullopt},
        OpenUrlCase{"HostIsCaseSensitive", one("cloudkit-icloud.com.vesk.brimvale://CALLBACK?ckWebAuthToken=t"), std::nullopt},
        OpenUrlCase{"NoHostOpaque", one("cloudkit-icloud.com.vesk.brimvale:callback?ckWebAuthToken=t"), std::nullopt},
        OpenUrlCase{"OtherScheme", one("https://callback/?ckWebAuthToken=t"), std::nullopt},
        OpenUrlCase{"PortPathFragmentUserinfo",
                    one("cloudkit-icloud.com.vesk.brimvale://u:p@callback:8080/some/path?ckWebAuthToken=t#frag"), "t"},
        OpenUrlCase{"TokenInFragmentOnly", one("cloudkit-icloud.com.vesk.brimvale://callback?x=1#ckWebAuthToken=t"), std::nullopt},
        OpenUrlCase{"NoUrls", {}, std::nullopt},
        OpenUrlCase{"NonMatchingThenMatching", {"https://example.com/", kPrefix + "ckWebAuthToken=second"}, "second"}),
    [](const ::testing::TestParamInfo<OpenUrlCase>& info) { return std::string(info.param.name); });

TEST(HandleOpenUrlUrls, TwoCallbacksFirstDeliversSecondDropped) {
  auto state = std::make_shared<AuthCallbackState>();
  auto [tx, rx] = app::token_channel();
  {
    auto guard = state->lock();
    guard.pending_sender() = std::move(tx);
  }
  int shows = 0;
  app::handle_open_url(state.get(), parsed({kPrefix + "ckWebAuthToken=first", kPrefix + "ckWebAuthToken=second"}),
                       [&] { ++shows; });
  EXPECT_EQ(shows, 1);
  EXPECT_EQ(rx.recv_until(std::nullopt).text, "first");
  EXPECT_EQ(rx.recv_until(std::nullopt).status, TokenReceiver::Status::Disconnected);
}

TEST(HandleOpenUrlUrls, NoWaitingSignIn) {
  AuthCallbackState state;
  int shows = 0;
  app::handle_open_url(&state, callback_urls("t"), [&] { ++shows; });
  EXPECT_EQ(shows, 0);
  EXPECT_FALSE(has_pending(state));
}

TEST(HandleOpenUrlUrls, ShowsEvenWhenTheSendFails) {
  AuthCallbackState state;
  {
    auto [tx, rx] = app::token_channel();
    auto guard = state.lock();
    guard.pending_sender() = std::move(tx);
  }  // the receiving end is gone
  int shows = 0;
  app::handle_open_url(&state, callback_urls("t"), [&] { ++shows; });
  EXPECT_EQ(shows, 1);
  EXPECT_FALSE(has_pending(state));
}

TEST(CallbackToken, Rules) {
  auto token = [](const std::string& text) { return app::callback_token(*shell::url::Url::parse(text)); };
  EXPECT_EQ(token(kPrefix + "ckWebAuthToken=x"), std::optional<std::string>("x"));
  EXPECT_EQ(token(kPrefix + "ckWebAuthToken="), std::nullopt);
  EXPECT_EQ(token("cloudkit-icloud.com.vesk.brimvale://callback"), std::nullopt);
  EXPECT_EQ(token("cloudkit-icloud.com.vesk.brimvale://callback/?ckWebAuthToken=p"), std::optional<std::string>("p"));
}

// handle_open_url itself, with a real application handle: the state comes from the managed
// state, the show step gets the handle.
TEST(HandleOpenUrlListener, UsesManagedStateAndShowStep) {
  shell::Builder builder;
  auto state = std::make_shared<AuthCallbackState>();
  builder.manage(state);
  auto application = builder.build(context::ApplicationContext{}).value();
  const auto handle = application.handle();
  auto [tx, rx] = app::token_channel();
  {
    auto guard = state->lock();
    guard.pending_sender() = std::move(tx);
  }
  int shows = 0;
  app::handle_open_url(handle, callback_urls("via-listener"), [&](const shell::AppHandle& h) {
    EXPECT_EQ(h, handle);
    ++shows;
  });
  EXPECT_EQ(shows, 1);
  EXPECT_EQ(rx.recv_until(std::nullopt).text, "via-listener");
  // Without a show step the token still reaches a waiting sign-in, and nothing fails.
  auto [tx2, rx2] = app::token_channel();
  state->lock().pending_sender() = std::move(tx2);
  app::handle_open_url(handle, callback_urls("nobody"), {});
  EXPECT_EQ(rx2.recv_until(std::nullopt).text, "nobody");
}

}  // namespace
