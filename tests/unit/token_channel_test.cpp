// The sign-in's token channel (src/token_channel.*).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "token_channel.hpp"

namespace {

using namespace std::chrono_literals;
using app::TokenReceiver;

TEST(TokenChannel, QueuedTextIsReceivedFirst) {
  auto [tx, rx] = app::token_channel();
  EXPECT_TRUE(tx.send("a"));
  EXPECT_TRUE(tx.send("b"));
  auto first = rx.recv_until(std::chrono::steady_clock::now());
  EXPECT_EQ(first.status, TokenReceiver::Status::Received);
  EXPECT_EQ(first.text, "a");
  EXPECT_EQ(rx.recv_until(std::nullopt).text, "b");
}

TEST(TokenChannel, TimeoutAtDeadline) {
  auto [tx, rx] = app::token_channel();
  const auto start = std::chrono::steady_clock::now();
  auto outcome = rx.recv_until(start + 100ms);
  EXPECT_EQ(outcome.status, TokenReceiver::Status::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST(TokenChannel, TextSentBeforeDropComesBeforeDisconnection) {
  auto [tx, rx] = app::token_channel();
  tx.send("last");
  { app::TokenSender gone = std::move(tx); }
  EXPECT_EQ(rx.recv_until(std::nullopt).text, "last");
  EXPECT_EQ(rx.recv_until(std::nullopt).status, TokenReceiver::Status::Disconnected);
}

TEST(TokenChannel, DisconnectionWakesWaitingReceiver) {
  auto [tx, rx] = app::token_channel();
  std::thread dropper([sender = std::move(tx)]() mutable {
    std::this_thread::sleep_for(50ms);
    app::TokenSender gone = std::move(sender);
  });
  EXPECT_EQ(rx.recv_until(std::nullopt).status, TokenReceiver::Status::Disconnected);
  dropper.join();
}

TEST(TokenChannel, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = app::token_channel();
  { TokenReceiver gone = std::move(rx); }
  EXPECT_FALSE(tx.send("lost"));
  EXPECT_FALSE(app::TokenSender().send("x"));
}

}  // namespace
