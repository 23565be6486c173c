// The sign-in's token channel: an unbounded channel of texts with one receiving end and any
// number of sending ends. Sending never waits; receiving waits for a text, a deadline or the
// last sending end to go. Any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace app {

struct ChannelCore;  // the queue and the counts of live ends, shared by the ends

// Sending end: unbounded, never waits. Move-only; destroying it drops it.
class TokenSender {
 public:
  TokenSender() = default;
  explicit TokenSender(std::shared_ptr<ChannelCore> core);
  TokenSender(TokenSender&& other) noexcept = default;
  TokenSender& operator=(TokenSender&& other) noexcept;
  TokenSender(const TokenSender&) = delete;
  TokenSender& operator=(const TokenSender&) = delete;
  ~TokenSender();
  // False when the receiving end is gone (the text is then discarded).
  bool send(std::string text) const;
  explicit operator bool() const { return static_cast<bool>(core_); }

 private:
  void drop();
  std::shared_ptr<ChannelCore> core_;
};

// Receiving end. Move-only; destroying it makes every later send fail.
class TokenReceiver {
 public:
  enum class Status { Received, Timeout, Disconnected };
  struct Outcome {
    Status status;
    std::string text;  // when Received
  };

  TokenReceiver() = default;
  explicit TokenReceiver(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {}
  TokenReceiver(TokenReceiver&& other) noexcept = default;
  TokenReceiver& operator=(TokenReceiver&& other) noexcept;
  TokenReceiver(const TokenReceiver&) = delete;
  TokenReceiver& operator=(const TokenReceiver&) = delete;
  ~TokenReceiver();

  // The next queued text; else waits until one is sent, until `deadline` (Timeout; nullopt:
  // no deadline), or until no sending end is left and nothing is queued (Disconnected).
  Outcome recv_until(std::optional<std::chrono::steady_clock::time_point> deadline);
  explicit operator bool() const { return static_cast<bool>(core_); }

 private:
  void drop();
  std::shared_ptr<ChannelCore> core_;
};

std::pair<TokenSender, TokenReceiver> token_channel();

}  // namespace app
