// What the sign-in tests share: callback URLs as the URL-scheme service announces them, and a
// look at the pending sign-in.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth.hpp"
#include "shell/url.hpp"

namespace sign_in_support {

inline const std::string kFffd = "\xEF\xBF\xBD";
inline const std::string kPrefix = "cloudkit-icloud.com.vesk.brimvale://callback?";

inline bool has_pending(app::AuthCallbackState& state) {
  auto guard = state.lock();
  return guard.pending_sender().has_value();
}

// Absolute URLs, parsed as the URL-scheme service announces them.
inline std::vector<shell::url::Url> parsed(const std::vector<std::string>& texts) {
  std::vector<shell::url::Url> urls;
  for (const auto& text : texts) {
    auto url = shell::url::Url::parse(text);
    EXPECT_TRUE(url) << text;
    if (url) urls.push_back(std::move(*url));
  }
  return urls;
}

inline std::vector<shell::url::Url> callback_urls(const std::string& token) {
  return parsed({kPrefix + "ckWebAuthToken=" + token});
}

}  // namespace sign_in_support
