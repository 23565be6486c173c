// The single instance's hand-over message (shell/src/hand_over.*), the same on every platform.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hand_over.hpp"

namespace {

namespace si = shell::single_instance;

const std::string kFffd = "\xEF\xBF\xBD";

TEST(HandOverMessage, EncodesEachTextWithItsNul) {
  EXPECT_EQ(si::encode_message("/home/u", {"/usr/bin/brimvale", "x y"}),
            std::string("/home/u\0/usr/bin/brimvale\0x y\0", 30));
  EXPECT_EQ(si::encode_message("", {}), std::string("\0", 1));
}

TEST(HandOverMessage, DecodesTextsBetweenNuls) {
  auto h = si::decode_message(std::string("/w\0/bin/brimvale\0a\0b\0", 21));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->cwd, "/w");
  EXPECT_EQ(h->args, (std::vector<std::string>{"/bin/brimvale", "a", "b"}));
  // Empty texts stay.
  auto empty = si::decode_message(std::string("\0p\0\0\0", 5));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->cwd, "");
  EXPECT_EQ(empty->args, (std::vector<std::string>{"p", "", ""}));
  auto only_cwd = si::decode_message(std::string("/w\0", 3));
  ASSERT_TRUE(only_cwd);
  EXPECT_EQ(only_cwd->cwd, "/w");
  EXPECT_TRUE(only_cwd->args.empty());
}

TEST(HandOverMessage, EmptyOrCutOffMessageIsNone) {
  EXPECT_FALSE(si::decode_message(""));
  EXPECT_FALSE(si::decode_message("/w"));
  EXPECT_FALSE(si::decode_message(std::string("/w\0p", 4)));
}

TEST(HandOverMessage, InvalidUtf8BecomesReplacement) {
  auto h = si::decode_message(std::string("/w\xFF\0p\0a\xE3\x81\0\xC3\xA4\0", 13));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->cwd, "/w" + kFffd);
  EXPECT_EQ(h->args, (std::vector<std::string>{"p", "a" + kFffd, "\xC3\xA4"}));
}

TEST(HandOverMessage, RoundTripKeepsEveryText) {
  const std::vector<std::vector<std::string>> cases = {
      {"/home/ü", "/usr/bin/brimvale", "cloudkit-icloud.com.vesk.brimvale://callback?ckWebAuthToken=a"},
      {"/tmp/a|b", "/usr/bin/brimvale", "cloudkit-icloud.com.vesk.brimvale://callback?ckWebAuthToken=a|b"},
      {"|", "|", "||", ""},
      {""},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> args(c.begin() + 1, c.end());
    EXPECT_EQ(si::decode_message(si::encode_message(c[0], args)), (si::HandOver{c[0], args})) << c[0];
  }
}

}  // namespace
