// The hand-over receiver fed arbitrary bytes over real Unix sockets (abstract address, this
// process only). The first input byte chooses how: bits 2-3 give the number of connections that
// send at once (1-4), each one its share of the remaining bytes; bit 0 puts a run of filler in
// front of each share that brings the message up to 64 bytes below the size bound; bit 1 sends
// the shares interleaved in small pieces (of 1 + bits 5-7 bytes) instead of whole; bit 4 keeps
// an idle connection open alongside, which sends nothing.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz_support.hpp"
#include "single_instance.hpp"

namespace {

using fuzz::require;
namespace si = shell::single_instance;
using Clock = std::chrono::steady_clock;

struct Fixture {
  sockaddr_un addr{};
  socklen_t addr_len = 0;
  int listen_fd = -1;
  std::mutex mutex;
  std::vector<si::HandOver> delivered;
  std::optional<si::Receiver> receiver;

  Fixture() {
    addr.sun_family = AF_UNIX;
    const std::string name = "brimvale-fuzz-receiver-" + std::to_string(::getpid());
    std::memcpy(addr.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: abstract
    addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    require(listen_fd >= 0 && ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), addr_len) == 0 &&
                ::listen(listen_fd, 16) == 0,
            "the test socket listens");
    // The event loop: tasks run at once on the receiver's thread.
    receiver.emplace(
        listen_fd, [](std::function<void()> task) { task(); return true; },
        [this](si::HandOver h) {
          std::lock_guard lock(mutex);
          delivered.push_back(std::move(h));
        },
        ::getuid());
  }

  std::size_t deliveries() {
    std::lock_guard lock(mutex);
    return delivered.size();
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture;  // lives until the process ends, thread included
  return *f;
}

// libFuzzer's timer interrupts system calls: each one is retried on EINTR.
int connect_to(const Fixture& f) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  require(fd >= 0, "a socket");
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&f.addr), f.addr_len);
  } while (rc != 0 && errno == EINTR);
  require(rc == 0, "connects");
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// 1: the reply byte; 0: closed without one. The receiver answers at once once the sending side
// is closed (deliveries run on its own thread here); `deadline` only bounds a hang.
int reply(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    require(ready == 1, "the receiver answers or closes in time");
    char b = 0;
    const ssize_t n = ::recv(fd, &b, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 1) return 1;
    require(n == 0 || errno == ECONNRESET, "the connection ends cleanly");
    return 0;
  }
}

// What the receiver does with a whole message: longer than the bound, a hand-over without texts
// (it still shows the window); else the decoded texts when the last one has its NUL; else nothing.
std::optional<si::HandOver> expected(const std::string& message) {
  if (message.size() > si::kMaxMessage) return si::HandOver{};
  return si::decode_message(message);
}

bool before(const si::HandOver& a, const si::HandOver& b) { return std::tie(a.cwd, a.args) < std::tie(b.cwd, b.args); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Fixture& f = fixture();
  const std::uint8_t mode = data[0];
  const std::string filler((mode & 1) ? si::kMaxMessage - 64 : 0, 'a');
  const bool pieces = mode & 2;
  const std::size_t count = 1 + ((mode >> 2) & 3);
  const bool with_idle = mode & 16;
  const std::size_t piece = 1 + (mode >> 5);
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);

  std::vector<std::string> shares;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t from = rest.size() * i / count, to = rest.size() * (i + 1) / count;
    shares.emplace_back(rest.substr(from, to - from));
  }
  {
    std::lock_guard lock(f.mutex);
    f.delivered.clear();
  }

  // The outcome is fixed only for connections whose whole message is out well before the
  // receiver gives up on them (kReadTimeout after accepting, which is after connecting).
  const auto start = Clock::now();
  const int idle = with_idle ? connect_to(f) : -1;
  std::vector<int> fds;
  for (std::size_t i = 0; i < count; ++i) fds.push_back(connect_to(f));
  bool sent = true;
  for (const int fd : fds) sent = send_all(fd, filler) && sent;
  const std::size_t step = pieces ? piece : rest.size();
  for (std::size_t at = 0; at < shares.back().size(); at += step) {  // the last share is the longest
    for (std::size_t i = 0; i < count; ++i) {
      if (at < shares[i].size()) sent = send_all(fds[i], std::string_view(shares[i]).substr(at, step)) && sent;
    }
  }
  for (const int fd : fds) ::shutdown(fd, SHUT_WR);
  const bool in_time = Clock::now() - start < si::kReadTimeout / 2;
  if (in_time) require(sent, "the receiver takes every byte of a connection in time");

  // Each connection's answer; a reply comes only after that connection's delivery.
  const auto reply_deadline = Clock::now() + std::chrono::seconds(15);
  std::vector<int> answers;
  std::size_t replies = 0;
  for (const int fd : fds) {
    answers.push_back(reply(fd, reply_deadline));
    ::close(fd);
    replies += answers.back();
    require(f.deliveries() >= replies, "a reply comes after the delivery");
  }

  // Connections are served side by side: the idle one is still open, not given up for the others.
  if (idle >= 0) {
    char b;
    ssize_t n;
    do {
      n = ::recv(idle, &b, 1, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    const int error = errno;
    if (Clock::now() - start < si::kReadTimeout / 2) require(n < 0 && error == EAGAIN, "an idle connection stays open");
    ::close(idle);
  }
  if (!in_time) return 0;

  // Exactly the connections whose message the rules take get a reply, and exactly their messages
  // are delivered, each once.
  std::vector<si::HandOver> wanted;
  for (std::size_t i = 0; i < count; ++i) {
    const auto message = expected(filler + shares[i]);
    require(answers[i] == (message ? 1 : 0), "a reply comes exactly for a message the receiver takes");
    if (message) wanted.push_back(*message);
  }
  std::lock_guard lock(f.mutex);
  std::vector<si::HandOver> got = f.delivered;
  std::sort(wanted.begin(), wanted.end(), before);
  std::sort(got.begin(), got.end(), before);
  require(got == wanted, "the deliveries are the taken messages, decoded, each once");
  return 0;
}
