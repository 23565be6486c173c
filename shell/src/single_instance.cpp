/*
 * Keeps one running copy per user and identifier on Linux. acquire either takes an flock and binds
 * a Unix socket (First), passes an encoded working directory and command line to the running copy
 * and waits for its reply byte (HandedOver), or falls back to Ordinary. The first copy's Receiver
 * thread polls the listening socket and a wake pipe. For each connection it checks the peer's uid,
 * reads one NUL-terminated message, and posts its delivery to the event loop. It then blocks until
 * that task has run or was destroyed. Primary owns the lock and socket descriptors, while Receiver
 * only borrows the socket, so the receiver must stop before the Primary releases them.
 */
#include "single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "app_core.hpp"
#include "shell/url.hpp"

namespace shell {

namespace single_instance {

namespace {

// Resetting fd to -1 makes a second call a no-op, which is what keeps close_socket and release
// idempotent.
void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

bool fill_sockaddr(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path and its NUL. On Linux it is 108 bytes, so a 107-character path
  // fits and a 108-character one is refused.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // With MSG_NOSIGNAL, a peer that has closed gives an EPIPE error instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A partial send leaves the rest in data for the next round of the loop.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int64_t ms_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // The value is clamped at 0 so that poll never gets a negative timeout, which would mean waiting
  // for ever. With 0, poll returns at once and the read ends as stalled.
  return left.count() < 0 ? 0 : left.count();
}

}  // namespace

// For example, cwd "/w" with args {"app","x"} gives "/w|app|x" followed by one NUL byte.
std::string encode_message(std::string_view cwd, const std::vector<std::string>& args) {
  std::string out(cwd);
  for (const auto& arg : args) {
    out += '|';
    out += arg;
  }
  out += '\0';
  return out;
}

HandOver decode_message(std::string_view data) {
  // Anything after the first NUL is ignored.
  const auto nul = data.find('\0');
  if (nul != std::string_view::npos) data = data.substr(0, nul);
  const std::string text = url::utf8_decode_lossy(data);
  HandOver out;
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    const auto bar = text.find('|', start);
    // For example, "/w|a|" gives cwd "/w" and args {"a",""}. Empty data gives an empty cwd and no
    // args.
    std::string piece = text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    if (first) {
      out.cwd = std::move(piece);
      first = false;
    } else {
      out.args.push_back(std::move(piece));
    }
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

// Only an exact uid match passes; no user, root included, is treated specially.
bool peer_allowed(uid_t peer_uid, uid_t own_uid) { return peer_uid == own_uid; }

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The length check rejects a credential structure that was only partly filled.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return cred.uid;
}

std::optional<std::string> runtime_dir(const char* xdg_runtime_dir, uid_t uid, const std::string& tmp_base) {
  // A non-empty absolute value is taken as it is, without the ownership and mode checks that the
  // fallback directory gets.
  if (xdg_runtime_dir != nullptr && xdg_runtime_dir[0] == '/') return std::string(xdg_runtime_dir);
  const std::string path = tmp_base + "/brimvale-" + std::to_string(uid);
  // EEXIST is accepted: an existing directory goes through the same checks below as a new one.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  // O_NOFOLLOW refuses a symbolic link in the last component; the checks are made on the
  // opened directory itself, so nothing can be swapped in between.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
  // Group and other bits are removed rather than refused. If fchmod fails, the result is nullopt.
  if (ok && (st.st_mode & 077) != 0) ok = ::fchmod(fd, 0700) == 0;
  ::close(fd);
  if (!ok) return std::nullopt;
  return path;
}

std::string current_dir() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    // The buffer doubles from PATH_MAX until it passes 1 MiB. Any error other than ERANGE, or a
    // buffer past that size, gives "".
    if (errno != ERANGE || buf.size() > (1u << 20)) return std::string();
    buf.resize(buf.size() * 2);
  }
}

std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // The file holds each argument followed by a NUL. An unreadable file gives empty data and so an
  // empty list.
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < data.size()) {
    auto nul = data.find('\0', start);
    if (nul == std::string::npos) nul = data.size();
    // Consecutive NULs give empty arguments, and the final NUL adds no extra empty one.
    args.emplace_back(data.substr(start, nul - start));
    start = nul + 1;
  }
  return args;
}

// ---------------------------------------------------------------- Primary

Primary::Primary(int lock_fd, int listen_fd, std::string socket_path)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), socket_path_(std::move(socket_path)) {}

// Destroying a Primary releases both the socket file and the lock.
Primary::~Primary() { release(); }

void Primary::close_socket() {
  // Unlinking happens only while the socket is open. A Primary whose bind failed removes nothing,
  // and a second call does nothing.
  if (listen_fd_ >= 0) {
    close_fd(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
}

void Primary::release() {
  close_socket();
  // The socket file is removed while the lock is still held. If the lock went first, a copy taking
  // it next could bind a new socket file that this unlink would then delete.
  close_fd(lock_fd_);  // closing the last descriptor releases the flock
}

// ---------------------------------------------------------------- acquire

Acquired acquire(const std::string& dir, std::string_view identifier, std::string_view message) {
  Acquired out;
  const std::string base = dir + "/" + std::string(identifier);
  const std::string lock_path = base + "-sim";
  const std::string socket_path = base + "-siw";

  // O_NOFOLLOW refuses a symbolic link as the lock file. Any open failure leaves the default role,
  // Ordinary.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return out;  // Ordinary
  // LOCK_NB fails at once with EWOULDBLOCK, instead of waiting, when another copy holds the lock.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
    out.role = Acquired::Role::First;
    int listen_fd = -1;
    sockaddr_un addr{};
    if (fill_sockaddr(socket_path, addr)) {
      // We hold the lock, so any socket file left here belongs to a copy that is gone.
      struct stat st {};
      // A directory in the way is left alone. The bind then fails, and this copy keeps the lock
      // without a socket.
      if (::lstat(socket_path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(socket_path.c_str());
      listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (listen_fd >= 0) {
        // Any failure among bind, chmod to 0600 or listen (backlog 16) closes the socket and
        // removes its file.
        if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(listen_fd, 16) != 0) {
          close_fd(listen_fd);
          ::unlink(socket_path.c_str());
        }
      }
    }
    // Without a socket the lock is still kept: later copies then run as ordinary copies.
    out.primary = std::make_unique<Primary>(lock_fd, listen_fd, socket_path);
    return out;
  }
  // errno is saved before close can change it.
  const int lock_errno = errno;
  ::close(lock_fd);
  // Only "held by another copy" goes on to a hand-over; any other flock error means Ordinary.
  if (lock_errno != EWOULDBLOCK) return out;  // Ordinary

  sockaddr_un addr{};
  if (!fill_sockaddr(socket_path, addr)) return out;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  // A refused connection, for example a stale file or a holder without a socket, means Ordinary.
  if (rc != 0) {
    ::close(fd);
    return out;  // no receiver: carry on as an ordinary copy
  }
  // The hand-over carries the sign-in callback's token: give it only to a copy of our own user.
  const auto listener = peer_uid(fd);
  // The message is never sent to a listener that is not of our own uid, or whose uid cannot be
  // read.
  if (!listener || !peer_allowed(*listener, ::getuid())) {
    ::close(fd);
    return out;
  }
  // Found: the hand-over is synchronous. The reply byte comes after the running copy's callback
  // has returned; a dropped message ends the connection without one. Either way this copy is done.
  if (send_all(fd, message)) {
    char reply = 0;
    // recv returns 1 for the reply byte and 0 when the connection ends. Either result ends the
    // wait, and only EINTR is retried.
    while (::recv(fd, &reply, 1, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(fd);
  // This is also reached when send_all failed.
  out.role = Acquired::Role::HandedOver;
  return out;
}

// ---------------------------------------------------------------- Receiver

struct Receiver::Shared {
  // The mutex guards stopping and the done and ran flags of every Completion. The cv wakes serve
  // when its delivery finishes or a stop begins.
  std::mutex mutex;
  std::condition_variable cv;
  bool stopping = false;
};

namespace {

// Completion of one posted delivery: `done` when the task has run or was destroyed unrun.
struct Completion {
  // Shared ownership keeps the mutex valid even if a task still queued on the event loop is
  // destroyed after the Receiver.
  std::shared_ptr<Receiver::Shared> shared;
  bool done = false;
  bool ran = false;
};

struct CompletionToken {
  std::shared_ptr<Completion> completion;
  explicit CompletionToken(std::shared_ptr<Completion> c) : completion(std::move(c)) {}
  // Copying is disabled so that only one destructor call, through the owning shared_ptr, ever runs
  // finish(false).
  CompletionToken(const CompletionToken&) = delete;
  CompletionToken& operator=(const CompletionToken&) = delete;
  void finish(bool ran) const {
    {
      std::lock_guard lock(completion->shared->mutex);
      completion->done = true;
      // ran stays true once it is set, so the destructor's finish(false) after finish(true) does
      // not clear it.
      completion->ran = completion->ran || ran;
    }
    completion->shared->cv.notify_all();
  }
  // This runs when the last owner drops the token: after the task ran, or when the event loop
  // discards the task unrun. It marks done with ran false, which unblocks serve without a reply.
  ~CompletionToken() { finish(false); }
};

}  // namespace

Receiver::Receiver(int listen_fd, Post post, Deliver deliver, uid_t own_uid)
    : listen_fd_(listen_fd),
      post_(std::move(post)),
      deliver_(std::move(deliver)),
      own_uid_(own_uid),
      shared_(std::make_shared<Shared>()) {
  // The pipe lets stop wake the poll in both run and serve. O_NONBLOCK keeps the write in stop
  // from ever blocking.
  if (::pipe2(wake_fds_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  try {
    // The thread is started last, after every member it reads has been set.
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    // Only the pipe is closed here; listen_fd is borrowed from Primary.
    close_fd(wake_fds_[0]);
    close_fd(wake_fds_[1]);
    throw;
  }
}

Receiver::~Receiver() {
  stop();
  close_fd(wake_fds_[0]);
  close_fd(wake_fds_[1]);
}

void Receiver::stop() {
  {
    std::lock_guard lock(shared_->mutex);
    // stopping is set under the mutex so that the wait predicate in serve cannot miss it.
    shared_->stopping = true;
  }
  shared_->cv.notify_all();
  if (wake_fds_[1] >= 0) {
    const char b = 1;
    // The byte is never read, so every later poll in run or serve finds the pipe readable. A full
    // pipe means the wake-up is already pending, so the write's result is ignored.
    [[maybe_unused]] auto n = ::write(wake_fds_[1], &b, 1);
  }
  if (thread_.joinable()) {
    // Joining its own thread would throw std::system_error (resource_deadlock_would_occur), so a
    // stop called from the receiver thread detaches instead.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void Receiver::run() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    // There is no timeout; only a connection or the wake pipe ends the wait.
    const int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is checked first, so a stop wins over a pending connection.
    if (fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    // Connections are served one at a time. Others wait in the listen backlog, bounded by the
    // 5-second read limit in serve.
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept, for example a client that already left, is ignored.
    if (fd < 0) continue;
    serve(fd);
    ::close(fd);
    std::lock_guard lock(shared_->mutex);
    // Checked after each connection, in case stop arrived while it was being served.
    if (shared_->stopping) return;
  }
}

void Receiver::serve(int fd) {
  const auto uid = peer_uid(fd);
  // The connection itself is closed by run.
  if (!uid || !peer_allowed(*uid, own_uid_)) return;  // another user: closed without effect

  // Read up to the NUL, within the size bound and the time bound.
  std::string data;
  const auto deadline = std::chrono::steady_clock::now() + kReadTimeout;
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    // Watching the wake pipe here lets stop interrupt a slow sender.
    const int rc = ::poll(fds, 2, static_cast<int>(ms_until(deadline)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (rc == 0 || fds[1].revents != 0) return;  // stalled, or stopping
    // poll has reported the socket readable, so MSG_DONTWAIT only guards against a spurious
    // wake-up, which gives EAGAIN and is retried.
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    if (n == 0) return;  // ended without its NUL: incomplete, dropped
    const auto old = data.size();
    data.append(buf, static_cast<std::size_t>(n));
    // Only the newly appended bytes are searched for the NUL.
    const auto nul = data.find('\0', old);
    if (nul != std::string::npos) {
      // For example, a NUL at index 65535 makes 65536 bytes, exactly kMaxMessage, which is
      // accepted; one byte more is dropped.
      if (nul + 1 > kMaxMessage) return;
      // Bytes after the NUL are discarded.
      data.resize(nul + 1);
      break;
    }
    // Reaching 64 KiB without a NUL drops the message.
    if (data.size() >= kMaxMessage) return;  // oversized: dropped
  }

  auto completion = std::make_shared<Completion>();
  completion->shared = shared_;
  auto token = std::make_shared<CompletionToken>(completion);
  auto hand_over = std::make_shared<HandOver>(decode_message(data));
  Deliver deliver = deliver_;
  // std::function needs a copyable callable, so the HandOver and the token go in shared_ptrs.
  // deliver is copied so the task does not reference the Receiver.
  const bool posted = post_([deliver, hand_over, token] {
    deliver(std::move(*hand_over));
    token->finish(true);
  });
  // Once the task's copy is the only owner, destroying the task unrun fires the token's destructor
  // and marks done.
  token.reset();  // the posted task holds the only reference now
  if (!posted) return;
  bool ran = false;
  {
    std::unique_lock lock(shared_->mutex);
    // stopping also ends the wait, so stop never hangs on an event loop that will not run the
    // task.
    shared_->cv.wait(lock, [&] { return completion->done || shared_->stopping; });
    ran = completion->ran;
  }
  // The reply goes out only when deliver actually ran. Otherwise the connection just closes, which
  // the second copy also treats as the end.
  if (ran) {
    const char reply = 1;
    send_all(fd, std::string_view(&reply, 1));
  }
}

}  // namespace single_instance

// ---------------------------------------------------------------- service

SingleInstanceService::SingleInstanceService(Callback on_second_instance)
    : callback_(std::move(on_second_instance)) {}

SingleInstanceService::~SingleInstanceService() { cleanup(); }

void SingleInstanceService::setup(const AppHandle& app) {
  std::string identifier = app.context().config.identifier;
  // An empty configured identifier falls back to context::kIdentifier.
  if (identifier.empty()) identifier = std::string(context::kIdentifier);
  const auto dir = single_instance::runtime_dir(std::getenv("XDG_RUNTIME_DIR"), ::getuid());
  if (!dir) return;  // no private place for the objects: an ordinary copy
  const std::string message =
      single_instance::encode_message(single_instance::current_dir(), single_instance::own_command_line());
  auto acquired = single_instance::acquire(*dir, identifier, message);
  switch (acquired.role) {
    case single_instance::Acquired::Role::HandedOver:
      // If cleanup_and_exit returns, control falls through to the return of the Ordinary case.
      app.cleanup_and_exit(0);
    case single_instance::Acquired::Role::Ordinary:
      return;
    case single_instance::Acquired::Role::First:
      break;
  }
  primary_ = std::move(acquired.primary);
  // A First copy whose socket failed keeps the lock but runs no receiver.
  if (primary_->listen_fd() < 0) return;
  // The receiver holds the application weakly: the service itself belongs to the application.
  std::weak_ptr<detail::AppCore> weak = app.core();
  auto post = [weak](std::function<void()> task) {
    auto core = weak.lock();
    // Once the application has ended, post gives false, so serve sends no reply.
    return core ? AppHandle(core).post(std::move(task)) : false;
  };
  // The callback is copied into the lambda, so delivery does not depend on the service object.
  auto deliver = [weak, callback = callback_](single_instance::HandOver h) {
    auto core = weak.lock();
    if (core && callback) callback(AppHandle(core), std::move(h.args), std::move(h.cwd));
  };
  try {
    // The receiver borrows the descriptor of primary_, so primary_ must outlive receiver_.
    receiver_ = std::make_unique<single_instance::Receiver>(primary_->listen_fd(), post, deliver, ::getuid());
  } catch (const std::exception&) {
    receiver_.reset();  // no thread: later copies find no receiver and run as ordinary copies
    // The socket is closed and its file removed, but the lock is kept.
    primary_->close_socket();
  }
}

void SingleInstanceService::cleanup() {
  if (receiver_) {
    // The receiver is stopped first, because its thread polls listen_fd, which release closes.
    receiver_->stop();
    receiver_.reset();
  }
  if (primary_) {
    primary_->release();
    primary_.reset();
  }
}

}  // namespace shell
