/*
 * Implements the token channel as one mutex-guarded queue that both ends share through a
 * shared_ptr: each send pushes a text and wakes the receiver, and the receiver pops texts under
 * the same lock. The core counts live senders, so a waiting receive can tell "nothing yet" from
 * "nothing ever". The receiver's flag lets a send fail once the receiver is gone. Each end gives
 * up its share in drop(), which runs on move-assignment and destruction. A moved-from end holds no
 * core, so dropping it does nothing.
 */
#include "token_channel.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace app {

struct ChannelCore {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> queue;
  // Only the TokenSender constructor counts up; the defaulted move constructor carries a share
  // over without changing the count.
  int senders = 0;
  bool receiver_alive = true;
};

TokenSender::TokenSender(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {
  if (core_) {
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
}

TokenSender& TokenSender::operator=(TokenSender&& other) noexcept {
  if (this != &other) {
    drop();
    core_ = std::move(other.core_);
  }
  return *this;
}

TokenSender::~TokenSender() { drop(); }

void TokenSender::drop() {
  if (!core_) return;
  {
    std::lock_guard lock(core_->mutex);
    --core_->senders;
  }
  // When this was the last sender, the wake-up lets a waiting recv_until see senders == 0.
  core_->cv.notify_all();
  core_.reset();
}

bool TokenSender::send(std::string text) const {
  if (!core_) return false;
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->receiver_alive) return false;
    core_->queue.push_back(std::move(text));
  }
  core_->cv.notify_all();
  return true;
}

TokenReceiver& TokenReceiver::operator=(TokenReceiver&& other) noexcept {
  if (this != &other) {
    drop();
    core_ = std::move(other.core_);
  }
  return *this;
}

TokenReceiver::~TokenReceiver() { drop(); }

void TokenReceiver::drop() {
  if (!core_) return;
  {
    std::lock_guard lock(core_->mutex);
    core_->receiver_alive = false;
    // No end can receive these texts any more, so they are freed now rather than when the last
    // sender goes.
    core_->queue.clear();
  }
  core_.reset();
}

TokenReceiver::Outcome TokenReceiver::recv_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!core_) return {Status::Disconnected, {}};
  std::unique_lock lock(core_->mutex);
  auto ready = [&] { return !core_->queue.empty() || core_->senders == 0; };
  if (deadline) {
    if (!core_->cv.wait_until(lock, *deadline, ready)) return {Status::Timeout, {}};
  } else {
    core_->cv.wait(lock, ready);
  }
  if (core_->queue.empty()) return {Status::Disconnected, {}};
  std::string text = std::move(core_->queue.front());
  core_->queue.pop_front();
  return {Status::Received, std::move(text)};
}

std::pair<TokenSender, TokenReceiver> token_channel() {
  auto core = std::make_shared<ChannelCore>();
  TokenSender sender(core);
  return {std::move(sender), TokenReceiver(std::move(core))};
}

}  // namespace app
