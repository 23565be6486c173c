// The hand-over receiver fed arbitrary bytes over a real Unix socket (abstract address, this
// process only). The first input byte chooses how the bytes go out: in one piece or in small
// pieces, and whether they start with a run of filler that brings the rest up to the size bound.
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

#include "fuzz_support.hpp"
#include "single_instance.hpp"

namespace {

using fuzz::require;
namespace si = shell::single_instance;

struct Fixture {
  sockaddr_un addr{};
  socklen_t addr_len = 0;
  int listen_fd = -1;
  std::mutex mutex;
  std::optional<si::HandOver> delivered;
  std::optional<si::Receiver> receiver;

  Fixture() {
    addr.sun_family = AF_UNIX;
    const std::string name = "brimvale-fuzz-receiver-" + std::to_string(::getpid());
    std::memcpy(addr.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: abstract
    addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    require(listen_fd >= 0 && ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), addr_len) == 0 &&
                ::listen(listen_fd, 4) == 0,
            "the test socket listens");
    // The event loop: tasks run at once on the receiver's thread.
    receiver.emplace(
        listen_fd, [](std::function<void()> task) { task(); return true; },
        [this](si::HandOver h) {
          std::lock_guard lock(mutex);
          delivered = std::move(h);
        },
        ::getuid());
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture;  // lives until the process ends, thread included
  return *f;
}

bool send_all(int fd, std::string_view data, std::size_t piece) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), std::min(piece, data.size()), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the receiver may drop us early
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// 1: the reply byte; 0: closed without one. Waits at most 20 s: the receiver gives up on a
// stalled peer after 5 s, and this peer never stalls. (libFuzzer's timer interrupts system calls.)
int reply(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Fixture& f = fixture();
  const std::uint8_t mode = data[0];
  // The filler leaves 64 bytes below the bound: the rest decides on which side the NUL falls.
  const std::string filler((mode & 1) ? si::kMaxMessage - 64 : 0, 'a');
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);
  const std::size_t piece = (mode & 2) ? 1 + (mode >> 2) : rest.size() + 1;
  const std::string message = filler + std::string(rest);

  {
    std::lock_guard lock(f.mutex);
    f.delivered.reset();
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&f.addr), f.addr_len);
  } while (rc != 0 && errno == EINTR);
  require(fd >= 0 && rc == 0, "connects");
  if (send_all(fd, filler, filler.size() + 1)) send_all(fd, rest, piece);
  ::shutdown(fd, SHUT_WR);
  const int answer = reply(fd);
  ::close(fd);

  // A message is taken exactly when its NUL lies within the bound; then it is delivered once,
  // decoded as the codec decodes it, before the reply.
  const auto nul = message.find('\0');
  const bool taken = nul != std::string::npos && nul < si::kMaxMessage;
  std::lock_guard lock(f.mutex);
  require((answer == 1) == taken, "the reply comes exactly for a message within the bound");
  require(f.delivered.has_value() == taken, "a delivery happens exactly for a message within the bound");
  if (taken) require(*f.delivered == si::decode_message(message), "the delivery is the decoded message");
  return 0;
}
