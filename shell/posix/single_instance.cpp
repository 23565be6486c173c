#include "single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "app_core.hpp"
#include "runtime_file.hpp"

namespace shell {

namespace single_instance {

namespace {

bool fill_sockaddr(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

int64_t ms_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : std::min<int64_t>(left.count(), INT_MAX);
}

// Sends all of `data` on a non-blocking socket before `deadline`.
bool send_until(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    pollfd p{fd, POLLOUT, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(ms_until(deadline)));
    if (rc == 0) return false;
    if (rc < 0 && errno != EINTR) return false;
  }
  return true;
}

}  // namespace

bool peer_allowed(uid_t peer_uid, uid_t own_uid) { return peer_uid == own_uid; }

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return cred.uid;
}

std::optional<std::string> runtime_dir(const char* xdg_runtime_dir, uid_t uid, const std::string& tmp_base) {
  if (xdg_runtime_dir != nullptr && xdg_runtime_dir[0] == '/') return std::string(xdg_runtime_dir);
  const std::string path = tmp_base + "/brimvale-" + std::to_string(uid);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  // O_NOFOLLOW refuses a symbolic link in the last component; the checks are made on the
  // opened directory itself, so nothing can be swapped in between.
  const UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::nullopt;
  struct stat st {};
  bool ok = ::fstat(dir.get(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
  if (ok && (st.st_mode & 077) != 0) ok = ::fchmod(dir.get(), 0700) == 0;
  if (!ok) return std::nullopt;
  return path;
}

std::string current_dir() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE || buf.size() > (1u << 20)) return std::string();
    buf.resize(buf.size() * 2);
  }
}

// ---------------------------------------------------------------- Primary

Primary::Primary(UniqueFd lock, UniqueFd listen, std::string socket_path)
    : lock_(std::move(lock)), listen_(std::move(listen)), socket_path_(std::move(socket_path)) {}

Primary::~Primary() { release(); }

void Primary::close_socket() {
  if (listen_) {
    listen_.reset();
    ::unlink(socket_path_.c_str());
  }
}

void Primary::release() {
  close_socket();
  lock_.reset();  // closing the last descriptor releases the flock
}

// ---------------------------------------------------------------- acquire

Acquired acquire(const std::string& dir, std::string_view identifier, std::string_view message,
                 std::chrono::milliseconds reply_timeout) {
  Acquired out;
  const std::string base = dir + "/" + std::string(identifier);
  const std::string lock_path = base + "-sim";
  const std::string socket_path = base + "-siw";

  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return out;  // Ordinary
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
    out.role = Acquired::Role::First;
    UniqueFd listen;
    sockaddr_un addr{};
    if (fill_sockaddr(socket_path, addr)) {
      // We hold the lock, so any socket file left here belongs to a copy that is gone.
      struct stat st {};
      if (::lstat(socket_path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(socket_path.c_str());
      listen.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (listen) {
        if (::bind(listen.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listen.get(), 16) != 0) {
          listen.reset();
          ::unlink(socket_path.c_str());
        }
      }
    }
    // Without a socket the lock is still kept: later copies then run as ordinary copies.
    out.primary = std::make_unique<Primary>(std::move(lock), std::move(listen), socket_path);
    return out;
  }
  const int lock_errno = errno;
  lock.reset();
  if (lock_errno != EWOULDBLOCK) return out;  // Ordinary

  sockaddr_un addr{};
  if (!fill_sockaddr(socket_path, addr)) return out;
  // The connection ends with this function, whichever way it returns.
  const UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!connection) return out;
  const int fd = connection.get();
  const auto deadline = std::chrono::steady_clock::now() + reply_timeout;
  // A receiver that does not accept (its queue full) makes connect wait; the send time-out
  // bounds that wait.
  const auto bound = std::chrono::duration_cast<std::chrono::microseconds>(reply_timeout);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(bound.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(bound.count() % 1000000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR && ms_until(deadline) > 0);
  if (rc != 0) return out;  // no receiver: carry on as an ordinary copy
  // The hand-over carries the sign-in callback's token: give it only to a copy of our own user.
  const auto listener = peer_uid(fd);
  if (!listener || !peer_allowed(*listener, ::getuid())) return out;
  // Found: the hand-over is synchronous. The reply byte comes after the running copy's callback
  // has returned; a dropped message ends the connection without one. Either way, and also when
  // no answer comes in time, this copy has reached the running copy and is done.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (send_until(fd, message, deadline) && ::shutdown(fd, SHUT_WR) == 0) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(ms_until(deadline)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      char reply = 0;
      if (::recv(fd, &reply, 1, 0) < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      break;
    }
  }
  out.role = Acquired::Role::HandedOver;
  return out;
}

// ---------------------------------------------------------------- Receiver

struct Receiver::Shared {
  std::mutex mutex;
  bool stopping = false;
  // Written to wake the receiver: a delivery has finished, or it must stop. Closed with the last
  // reference, so a delivery that finishes after the receiver has gone writes to nothing reused.
  UniqueFd wake_read, wake_write;
  void wake() const {
    const char b = 1;
    [[maybe_unused]] auto n = ::write(wake_write.get(), &b, 1);
  }
};

namespace {

using Clock = std::chrono::steady_clock;

// Completion of one posted delivery: `done` when the task has run or was destroyed unrun.
struct Completion {
  std::shared_ptr<Receiver::Shared> shared;
  bool done = false;
  bool ran = false;
};

struct CompletionToken {
  std::shared_ptr<Completion> completion;
  explicit CompletionToken(std::shared_ptr<Completion> c) : completion(std::move(c)) {}
  CompletionToken(const CompletionToken&) = delete;
  CompletionToken& operator=(const CompletionToken&) = delete;
  void finish(bool ran) const {
    {
      std::lock_guard lock(completion->shared->mutex);
      completion->done = true;
      completion->ran = completion->ran || ran;
    }
    completion->shared->wake();
  }
  ~CompletionToken() { finish(false); }
};

// While the process is out of file descriptors, accepting is retried this often.
constexpr std::chrono::milliseconds kAcceptPause{250};

UniqueFd open_spare() { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

}  // namespace

struct Receiver::Connection {
  UniqueFd fd;
  Clock::time_point accepted;
  std::string data;
  bool heard = false;  // some byte has arrived
  bool overlong = false;
  bool uses_spare = false;
  std::shared_ptr<Completion> completion;  // set once the message is handed to the loop

  bool reading() const { return fd && !completion; }
  // When a message that is still being sent is given up.
  Clock::time_point deadline() const { return accepted + kReadTimeout; }
  // From when on the connection counts as silent, and may be dropped to make room.
  Clock::time_point silent_from() const { return heard ? Clock::time_point::max() : accepted + kSilentGrace; }
};

Receiver::Receiver(int listen_fd, Post post, Deliver deliver, uid_t own_uid)
    : listen_fd_(listen_fd),
      post_(std::move(post)),
      deliver_(std::move(deliver)),
      own_uid_(own_uid),
      shared_(std::make_shared<Shared>()) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  shared_->wake_read.reset(wake[0]);
  shared_->wake_write.reset(wake[1]);
  ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
  // Kept open so that, out of descriptors, one can be given up to take a waiting connection.
  // Taken here, before anything else of the process can use the last one up.
  spare_ = open_spare();
  thread_ = std::thread([this] { run(); });
}

Receiver::~Receiver() { stop(); }

void Receiver::stop() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->wake();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void Receiver::run() {
  std::vector<Connection> conns;
  UniqueFd& spare = spare_;
  Clock::time_point accept_paused_until{};

  auto close_conn = [&](Connection& c) {
    c.fd.reset();
    if (c.uses_spare && !spare) spare = open_spare();
  };
  auto reading_count = [&] {
    return static_cast<std::size_t>(std::count_if(conns.begin(), conns.end(), [](const Connection& c) { return c.reading(); }));
  };

  enum class Read { More, End, Error };
  // Reads what is there. End: the sender has closed its side, the message is whole.
  auto read_some = [&](Connection& c) {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN ? Read::More : Read::Error;
      }
      if (n == 0) return Read::End;
      c.heard = true;
      if (!c.overlong) {
        c.data.append(buf, static_cast<std::size_t>(n));
        if (c.data.size() > kMaxMessage) {
          c.overlong = true;
          std::string().swap(c.data);
        }
      }
    }
  };

  // The message is complete (or over-long): hand it to the loop. False when there is nothing
  // to hand on; the connection is then closed without a reply.
  auto hand_on = [&](Connection& c) {
    std::optional<HandOver> message;
    if (c.overlong) {
      message.emplace();  // shows the window; texts this long are no hand-over of ours
    } else {
      message = decode_message(c.data);
      std::string().swap(c.data);
    }
    if (!message) return false;
    c.completion = std::make_shared<Completion>();
    c.completion->shared = shared_;
    auto token = std::make_shared<CompletionToken>(c.completion);
    auto hand_over = std::make_shared<HandOver>(std::move(*message));
    Deliver deliver = deliver_;
    const bool posted = post_([deliver, hand_over, token] {
      deliver(std::move(*hand_over));
      token->finish(true);
    });
    token.reset();  // the posted task holds the only reference now
    return posted;
  };

  // Takes what has arrived on a connection being read: a whole message goes to the loop; a
  // connection that failed, or whose message is not complete at its deadline, is closed.
  auto serve = [&](Connection& c, Clock::time_point now) {
    const Read r = read_some(c);
    bool finished = r != Read::More;
    bool complete = r == Read::End;
    if (!finished && now >= c.deadline()) {
      // Still sending at its deadline: an over-long message still shows the window.
      finished = true;
      complete = c.overlong;
    }
    if (finished && (!complete || !hand_on(c))) close_conn(c);
  };

  // Frees a place for a new connection. Everything that has arrived is read first: a message
  // whose bytes wait in its socket, the end included, is whole and gives up its place to the
  // loop, and a sender with bytes waiting is not silent. Then the connection silent the longest
  // is dropped. False when every place holds a message still arriving in time.
  auto make_room = [&](Clock::time_point now) {
    for (auto& c : conns) {
      if (c.reading()) serve(c, now);
    }
    if (reading_count() < kMaxConnections) return true;
    // The connections are in the order they were accepted.
    const auto silent = std::find_if(conns.begin(), conns.end(),
                                     [&](const Connection& c) { return c.reading() && c.silent_from() <= now; });
    if (silent == conns.end()) return false;
    close_conn(*silent);
    return true;
  };
  auto erase_closed = [&] { std::erase_if(conns, [](const Connection& c) { return !c.fd; }); };

  for (;;) {
    const auto now = Clock::now();
    // With every place taken, the next connection waits until one can be made.
    Clock::time_point room_at = now;
    if (reading_count() >= kMaxConnections) {
      room_at = Clock::time_point::max();
      for (const auto& c : conns) {
        if (c.reading()) room_at = std::min(room_at, c.silent_from());
      }
    }
    const bool accepting = now >= accept_paused_until && now >= room_at;
    std::vector<pollfd> fds;
    fds.push_back({shared_->wake_read.get(), POLLIN, 0});
    fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
    Clock::time_point next = Clock::time_point::max();
    if (!accepting) next = std::max(accept_paused_until, room_at);
    for (const auto& c : conns) {
      fds.push_back({c.reading() ? c.fd.get() : -1, POLLIN, 0});
      if (c.reading()) next = std::min(next, c.deadline());
    }
    const int timeout = next == Clock::time_point::max() ? -1 : static_cast<int>(ms_until(next));
    const int rc = ::poll(fds.data(), fds.size(), timeout);
    if (rc < 0 && errno != EINTR) break;

    if (rc > 0 && fds[0].revents != 0) {
      char drain[64];
      while (::read(shared_->wake_read.get(), drain, sizeof drain) > 0) {
      }
    }
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->stopping) break;
    }

    // Finished deliveries: reply and close.
    for (auto& c : conns) {
      if (!c.completion || !c.fd) continue;
      bool done, ran;
      {
        std::lock_guard lock(shared_->mutex);
        done = c.completion->done;
        ran = c.completion->ran;
      }
      if (!done) continue;
      if (ran) {
        const char reply = 1;
        [[maybe_unused]] auto n = ::send(c.fd.get(), &reply, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      close_conn(c);
    }

    // Incoming data and deadlines of the connections being read.
    const auto after = Clock::now();
    for (std::size_t i = 0; i < conns.size(); ++i) {
      auto& c = conns[i];
      if (c.reading() && (fds[2 + i].revents != 0 || after >= c.deadline())) serve(c, after);
    }
    erase_closed();

    if (!(accepting && fds[1].revents != 0)) {
      if (fds[1].revents & (POLLERR | POLLNVAL)) break;
      continue;
    }
    // New connections, while there is a place for them.
    for (;;) {
      if (reading_count() >= kMaxConnections && !make_room(Clock::now())) break;
      UniqueFd fd(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      bool uses_spare = false;
      if (!fd && (errno == EMFILE || errno == ENFILE) && spare) {
        // Out of descriptors: the waiting connection would keep the socket readable, and the
        // loop would spin. Give up the spare to take it.
        spare.reset();
        fd.reset(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        uses_spare = bool(fd);
        if (!uses_spare) spare = open_spare();
      }
      if (!fd) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          // Out of descriptors or memory with no spare left: try again a little later.
          accept_paused_until = Clock::now() + kAcceptPause;
          if (!spare) spare = open_spare();
        }
        break;
      }
      const auto uid = peer_uid(fd.get());
      if (!uid || !peer_allowed(*uid, own_uid_)) {  // another user: closed without effect
        fd.reset();
        if (uses_spare) spare = open_spare();
        continue;
      }
      Connection& c = conns.emplace_back();
      c.fd = std::move(fd);
      c.accepted = Clock::now();
      c.uses_spare = uses_spare;
      // A second copy sends at once: its message may be whole already.
      serve(c, c.accepted);
    }
    erase_closed();
  }
  conns.clear();
  spare.reset();
}

}  // namespace single_instance

// ---------------------------------------------------------------- service

struct SingleInstanceService::Impl {
  std::unique_ptr<single_instance::Primary> primary;
  std::unique_ptr<single_instance::Receiver> receiver;
};

SingleInstanceService::SingleInstanceService(Callback on_second_instance)
    : callback_(std::move(on_second_instance)), impl_(std::make_unique<Impl>()) {}

SingleInstanceService::~SingleInstanceService() { cleanup(); }

Status SingleInstanceService::setup(const AppHandle& app) {
  std::string identifier = app.context().config.identifier;
  if (identifier.empty()) identifier = std::string(context::kIdentifier);
  const auto dir = runtime_file::user_dir();
  if (!dir) return {};  // no private place for the objects: an ordinary copy
  const std::string message = single_instance::encode_message(single_instance::current_dir(), app.command_line());
  auto acquired = single_instance::acquire(*dir, identifier, message);
  switch (acquired.role) {
    case single_instance::Acquired::Role::HandedOver:
      app.cleanup_and_exit(0);
    case single_instance::Acquired::Role::Ordinary:
      return {};
    case single_instance::Acquired::Role::First:
      break;
  }
  impl_->primary = std::move(acquired.primary);
  if (impl_->primary->listen_fd() < 0) return {};
  // The receiver holds the application weakly: the service itself belongs to the application.
  std::weak_ptr<AppCore> weak = app.core();
  auto post = [weak](std::function<void()> task) {
    auto core = weak.lock();
    return core && backend_post(*core, std::move(task)).ok();
  };
  auto deliver = [weak, callback = callback_](single_instance::HandOver h) {
    auto core = weak.lock();
    if (core && callback) callback(AppHandle(core), std::move(h.args), std::move(h.cwd));
  };
  try {
    impl_->receiver =
        std::make_unique<single_instance::Receiver>(impl_->primary->listen_fd(), post, deliver, ::getuid());
  } catch (const std::exception&) {
    impl_->receiver.reset();  // no thread: later copies find no receiver and run as ordinary copies
    impl_->primary->close_socket();
  }
  return {};
}

void SingleInstanceService::cleanup() {
  if (!impl_) return;
  if (impl_->receiver) {
    impl_->receiver->stop();
    impl_->receiver.reset();
  }
  if (impl_->primary) {
    impl_->primary->release();
    impl_->primary.reset();
  }
}

}  // namespace shell
