// The single-instance service (shell/src/single_instance.*) and the URL-scheme service's
// one-argument rule (shell/src/deep_link.*), without GTK: temp directories, a fake event loop and
// real Unix sockets.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <latch>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "deep_link.hpp"
#include "env_guard.hpp"
#include "runtime_file.hpp"
#include "single_instance.hpp"
#include "temp_dir.hpp"

namespace {

namespace si = shell::single_instance;
using namespace std::chrono_literals;


// A stand-in for the event loop: one thread that runs posted tasks in order.
class FakeLoop {
 public:
  FakeLoop() : thread_([this] { run(); }) {}
  ~FakeLoop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_all();
    return true;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.erase(tasks_.begin());
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> tasks_;
  bool stop_ = false;
  std::thread thread_;
};

// Records deliveries.
struct Inbox {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<si::HandOver> received;
  void add(si::HandOver h) {
    {
      std::lock_guard lock(mutex);
      received.push_back(std::move(h));
    }
    cv.notify_all();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return received.size();
  }
};

// A receiver on the first copy's socket whose tasks run on `loop` and whose hand-overs land in
// `inbox`; `own_uid` is the user it believes it runs as.
std::unique_ptr<si::Receiver> receive_into(const si::Acquired& first, FakeLoop& loop, Inbox& inbox,
                                           uid_t own_uid = ::getuid()) {
  return std::make_unique<si::Receiver>(
      first.primary->listen_fd(), [&loop](std::function<void()> task) { return loop.post(std::move(task)); },
      [&inbox](si::HandOver h) { inbox.add(std::move(h)); }, own_uid);
}

constexpr auto kBudget = 60s;  // for waits on the receiver; a loaded machine needs far less

// A connection to the receiver; -1 when none is made. While the receiver's queue is full, connect
// waits for a place, and a send for room in the socket, each at most kBudget.
int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval bound{std::chrono::duration_cast<std::chrono::seconds>(kBudget).count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_raw(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;  // the receiver may have dropped us
    off += static_cast<std::size_t>(n);
  }
}

// A whole message: its bytes, then the end of the sending side.
void send_message(int fd, const std::string& data) {
  send_raw(fd, data);
  ::shutdown(fd, SHUT_WR);
}

// What the receiver answered: 1 = the reply byte, 0 = closed without reply, -1 = error/timeout.
int read_reply(int fd, std::chrono::milliseconds timeout = 5000ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b = 0;
  const ssize_t n = ::recv(fd, &b, 1, 0);
  if (n == 1) return 1;
  if (n == 0) return 0;
  if (errno == ECONNRESET) return 0;
  return -1;
}

constexpr const char* kId = "com.vesk.brimvale.test";

// The socket of the copy that holds `id` in `dir`.
std::string socket_path(const TempDir& dir, const std::string& id = kId) { return dir.path() + "/" + id + "-siw"; }

// A first copy with its receiver running: tasks run on `loop`, hand-overs land in `inbox`;
// `own_uid` is the user the receiver believes it runs as. No receiver when the copy is not first.
struct RunningFirstCopy {
  explicit RunningFirstCopy(uid_t own_uid = ::getuid())
      : first(si::acquire(dir.path(), kId, "unused")),
        receiver(first.role == si::Acquired::Role::First ? receive_into(first, loop, inbox, own_uid) : nullptr) {}

  // A second copy's start with `message`: how it ended.
  si::Acquired::Role second_start(const std::string& message) const { return si::acquire(dir.path(), kId, message).role; }
  std::string socket() const { return socket_path(dir); }

  TempDir dir;
  si::Acquired first;
  FakeLoop loop;
  Inbox inbox;
  std::unique_ptr<si::Receiver> receiver;
};

// ---------------------------------------------------------------- peer check

TEST(PeerCheck, OnlyOwnUser) {
  EXPECT_TRUE(si::peer_allowed(1000, 1000));
  EXPECT_FALSE(si::peer_allowed(1001, 1000));
  EXPECT_FALSE(si::peer_allowed(0, 1000));
  EXPECT_FALSE(si::peer_allowed(1000, 0));
}

TEST(PeerCheck, ReadsPeerUidOfSocket) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_EQ(si::peer_uid(sv[0]), std::optional<uid_t>(::getuid()));
  ::close(sv[0]);
  ::close(sv[1]);
  EXPECT_EQ(si::peer_uid(-1), std::nullopt);
}

TEST(RuntimeDir, UsesAbsoluteXdgRuntimeDir) {
  EXPECT_EQ(si::runtime_dir("/run/user/1000", 1000), std::optional<std::string>("/run/user/1000"));
}

TEST(RuntimeDir, FallbackIsPrivateDirectory) {
  TempDir tmp;
  const uid_t uid = ::getuid();
  const std::string expected = tmp.path() + "/brimvale-" + std::to_string(uid);
  for (const char* xdg : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
    auto dir = si::runtime_dir(xdg, uid, tmp.path());
    ASSERT_EQ(dir, std::optional<std::string>(expected));
    struct stat st {};
    ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // Group/other bits that someone added are removed again.
  ::chmod(expected.c_str(), 0755);
  ASSERT_TRUE(si::runtime_dir(nullptr, uid, tmp.path()));
  struct stat st {};
  ::lstat(expected.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(RuntimeDir, RefusesSymlinkAndForeignOwner) {
  TempDir tmp;
  const uid_t uid = ::getuid();
  TempDir target;
  const std::string link = tmp.path() + "/brimvale-" + std::to_string(uid);
  ASSERT_EQ(::symlink(target.path().c_str(), link.c_str()), 0);
  EXPECT_EQ(si::runtime_dir(nullptr, uid, tmp.path()), std::nullopt);
  // A directory that belongs to another user (here: the directory we create is ours, the uid
  // asked for is another).
  EXPECT_EQ(si::runtime_dir(nullptr, uid + 4242, tmp.path()), std::nullopt);
}

TEST(CurrentDir, IsThisProcessWorkingDirectory) {
  EXPECT_EQ(si::current_dir(), std::filesystem::current_path().string());
}

// ---------------------------------------------------------------- lock and socket

TEST(Acquire, FirstCopyHoldsLockAndSocket) {
  TempDir dir;
  auto first = si::acquire(dir.path(), kId, "unused");
  ASSERT_EQ(first.role, si::Acquired::Role::First);
  ASSERT_TRUE(first.primary);
  EXPECT_GE(first.primary->listen_fd(), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(socket_path(dir).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0077, 0u);
  ASSERT_EQ(::lstat((dir.path() + "/" + kId + "-sim").c_str(), &st), 0);
  // Released: the socket file is gone and the next copy is first again.
  first.primary->release();
  EXPECT_NE(::lstat(socket_path(dir).c_str(), &st), 0);
  auto again = si::acquire(dir.path(), kId, "unused");
  EXPECT_EQ(again.role, si::Acquired::Role::First);
}

TEST(Acquire, StaleSocketFileIsReplaced) {
  TempDir dir;
  const std::string sock = socket_path(dir);
  {
    // A socket file left by a copy that is gone: bound, then closed.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto first = si::acquire(dir.path(), kId, "unused");
  ASSERT_EQ(first.role, si::Acquired::Role::First);
  ASSERT_GE(first.primary->listen_fd(), 0);
  int client = connect_to(sock);
  EXPECT_GE(client, 0);
  if (client >= 0) ::close(client);
}

TEST(Acquire, LockHeldWithoutReceiverMeansOrdinaryCopy) {
  TempDir dir;
  // Someone holds the lock but has no socket.
  const std::string lock_path = dir.path() + "/" + kId + "-sim";
  int holder = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  auto second = si::acquire(dir.path(), kId, "msg");
  EXPECT_EQ(second.role, si::Acquired::Role::Ordinary);
  EXPECT_FALSE(second.primary);
  // A socket file nobody listens on changes nothing.
  const std::string sock = socket_path(dir);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  EXPECT_EQ(si::acquire(dir.path(), kId, "msg").role, si::Acquired::Role::Ordinary);
  ::close(holder);
}

TEST(Acquire, UnusableDirectoryMeansOrdinaryCopy) {
  EXPECT_EQ(si::acquire("/nonexistent/brimvale-dir", kId, "msg").role, si::Acquired::Role::Ordinary);
}

// ---------------------------------------------------------------- hand-over

TEST(HandOver, SecondCopyReturnsOnlyAfterCallbackReturned) {
  TempDir dir;
  auto first = si::acquire(dir.path(), kId, "unused");
  ASSERT_EQ(first.role, si::Acquired::Role::First);
  FakeLoop loop;
  Inbox inbox;
  std::atomic<bool> callback_returned{false};
  si::Receiver receiver(
      first.primary->listen_fd(), [&](std::function<void()> task) { return loop.post(std::move(task)); },
      [&](si::HandOver h) {
        std::this_thread::sleep_for(300ms);  // a slow on_second_instance
        inbox.add(std::move(h));
        callback_returned = true;
      },
      ::getuid());

  const auto message = si::encode_message("/home/u", {"/usr/bin/brimvale", "cloudkit-icloud.com.vesk.brimvale://callback?ckWebAuthToken=t"});
  const auto start = std::chrono::steady_clock::now();
  auto second = si::acquire(dir.path(), kId, message);
  EXPECT_EQ(second.role, si::Acquired::Role::HandedOver);
  EXPECT_TRUE(callback_returned.load());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  ASSERT_EQ(inbox.count(), 1u);
  EXPECT_EQ(inbox.received[0].cwd, "/home/u");
  EXPECT_EQ(inbox.received[0].args,
            (std::vector<std::string>{"/usr/bin/brimvale", "cloudkit-icloud.com.vesk.brimvale://callback?ckWebAuthToken=t"}));

  // Any number of hand-overs.
  EXPECT_EQ(si::acquire(dir.path(), kId, si::encode_message("/", {"p"})).role, si::Acquired::Role::HandedOver);
  EXPECT_EQ(inbox.count(), 2u);
}

// The running copy's answer as a second copy reads it: one byte, 1, then the end of the
// connection, written only once the delivery has run on the loop. The delivery is held open while
// a later hand-over passes through the receiver's thread, so that a reply written any time before
// the delivery returns has arrived by the check.
TEST(HandOver, ReplyByteComesOnlyAfterTheDeliveryHasRun) {
  TempDir dir;
  auto first = si::acquire(dir.path(), kId, "unused");
  ASSERT_EQ(first.role, si::Acquired::Role::First);
  const std::vector<std::string> held_args = {"/usr/bin/brimvale", "cloudkit-icloud.com.vesk.brimvale://callback?ckWebAuthToken=h"};
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t posted = 0;
  bool entered = false, released = false, returned = false;
  FakeLoop loop;  // one thread: while the held delivery runs, later ones wait behind it
  si::Receiver receiver(
      first.primary->listen_fd(),
      [&](std::function<void()> task) {
        {
          std::lock_guard lock(mutex);
          ++posted;
        }
        changed.notify_all();
        return loop.post(std::move(task));
      },
      [&](si::HandOver h) {
        if (h.args != held_args) return;
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, kBudget, [&] { return released; });
        returned = true;
      },
      ::getuid());
  const auto wait_for = [&](const auto& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kBudget, done);
  };
  const auto release = [&] {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    changed.notify_all();
  };
  // However the test ends, the loop's thread is not left waiting in the delivery.
  struct ReleaseAtEnd {
    std::function<void()> release;
    ~ReleaseAtEnd() { release(); }
  } release_at_end{release};

  const int held = connect_to(socket_path(dir));
  ASSERT_GE(held, 0);
  send_message(held, si::encode_message("/home/u", held_args));
  ASSERT_TRUE(wait_for([&] { return entered; })) << "the hand-over was not delivered";
  // A later second copy: once the receiver has posted its message, it is through with the held one.
  const int later = connect_to(socket_path(dir));
  ASSERT_GE(later, 0);
  send_message(later, si::encode_message("/", {"p"}));
  const bool later_posted = wait_for([&] { return posted >= 2; });
  char byte = 0;
  errno = 0;
  const ssize_t early = ::recv(held, &byte, 1, MSG_DONTWAIT);
  const int early_errno = errno;
  release();
  EXPECT_TRUE(later_posted) << "the later hand-over was not posted";
  EXPECT_EQ(early, -1) << "the reply came while the delivery was still running";
  EXPECT_EQ(early_errno, EAGAIN);

  for (const int fd : {held, later}) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBudget).count())), 1) << "no reply";
    byte = 0;
    ASSERT_EQ(::recv(fd, &byte, 1, 0), 1) << "the connection ended without a reply";
    EXPECT_EQ(byte, '\x01');
    if (fd == held) {
      std::lock_guard lock(mutex);
      EXPECT_TRUE(returned) << "the reply came before the delivery had returned";
    }
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "more than the one reply byte";
    ::close(fd);
  }
}

TEST(HandOver, OtherUserIsRefusedWithoutEffect) {
  // The receiver believes it runs as another user, so our connection is a foreign one.
  RunningFirstCopy copy(::getuid() + 1);
  ASSERT_EQ(copy.first.role, si::Acquired::Role::First);
  int fd = connect_to(copy.socket());
  ASSERT_GE(fd, 0);
  send_message(fd, si::encode_message("/", {"p", "x"}));
  EXPECT_EQ(read_reply(fd), 0);  // closed, no reply
  ::close(fd);
  EXPECT_EQ(copy.inbox.count(), 0u);
}

// A hand-over longer than the receiver takes still shows the window: it arrives without texts,
// so nothing of it is announced, and the second copy gets its reply.
TEST(HandOver, OverlongMessageStillShowsTheWindow) {
  RunningFirstCopy copy;
  ASSERT_EQ(copy.first.role, si::Acquired::Role::First);

  const std::string url = "cloudkit-icloud.com.vesk.brimvale://callback?ckWebAuthToken=";
  // One byte more than the bound: delivered without texts.
  const std::string over = si::encode_message("/", {"p", url + std::string(si::kMaxMessage - 4 - url.size(), 'a')});
  ASSERT_EQ(over.size(), si::kMaxMessage + 1);
  EXPECT_EQ(copy.second_start(over), si::Acquired::Role::HandedOver);
  ASSERT_EQ(copy.inbox.count(), 1u);
  EXPECT_EQ(copy.inbox.received[0], si::HandOver{});

  // Far over the bound (more than a socket buffer holds): the same.
  const std::string huge = si::encode_message("/", {"p", url + std::string(4 * 1024 * 1024, 'a')});
  EXPECT_EQ(copy.second_start(huge), si::Acquired::Role::HandedOver);
  ASSERT_EQ(copy.inbox.count(), 2u);
  EXPECT_EQ(copy.inbox.received[1], si::HandOver{});

  // Exactly at the bound: taken whole.
  const std::string fits = si::encode_message("/", {"p", url + std::string(si::kMaxMessage - 5 - url.size(), 'a')});
  ASSERT_EQ(fits.size(), si::kMaxMessage);
  EXPECT_EQ(copy.second_start(fits), si::Acquired::Role::HandedOver);
  ASSERT_EQ(copy.inbox.count(), 3u);
  ASSERT_EQ(copy.inbox.received[2].args.size(), 2u);
  EXPECT_EQ(copy.inbox.received[2].args[1].size(), si::kMaxMessage - 5);
}

TEST(HandOver, CutOffOrEmptyMessageIsDropped) {
  RunningFirstCopy copy;
  ASSERT_EQ(copy.first.role, si::Acquired::Role::First);
  for (const std::string& data : {std::string("/\0p\0x", 5), std::string()}) {
    int fd = connect_to(copy.socket());
    ASSERT_GE(fd, 0);
    send_message(fd, data);
    EXPECT_EQ(read_reply(fd), 0);
    ::close(fd);
  }
  EXPECT_EQ(copy.inbox.count(), 0u);
}

// A working directory and a callback URL that hold "|" arrive as they were given.
TEST(HandOver, BarsInTextsArriveWhole) {
  RunningFirstCopy copy;
  ASSERT_EQ(copy.first.role, si::Acquired::Role::First);
  const std::vector<std::string> args = {"/usr/bin/brimvale",
                                         "cloudkit-icloud.com.vesk.brimvale://callback?ckWebAuthToken=a|b"};
  EXPECT_EQ(copy.second_start(si::encode_message("/home/u/x|y", args)), si::Acquired::Role::HandedOver);
  ASSERT_EQ(copy.inbox.count(), 1u);
  EXPECT_EQ(copy.inbox.received[0], (si::HandOver{"/home/u/x|y", args}));
}

// Connections that never send anything do not hold up a real hand-over, and are not dropped for
// it either: the receiver serves them side by side.
TEST(HandOver, IdleConnectionsDoNotDelayAHandOver) {
  RunningFirstCopy copy;
  ASSERT_EQ(copy.first.role, si::Acquired::Role::First);
  const std::string sock = copy.socket();
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(connect_to(sock));
    ASSERT_GE(idle.back(), 0);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(copy.second_start(si::encode_message("/", {"p"})), si::Acquired::Role::HandedOver);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(copy.inbox.count(), 1u);
  // Had the receiver waited for the idle ones, it would have given each up at its deadline.
  EXPECT_LT(took, si::kReadTimeout);
  for (int fd : idle) {
    char b;
    errno = 0;
    EXPECT_EQ(::recv(fd, &b, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN) << "an idle connection was closed";
    ::close(fd);
  }
}

// More connections than the receiver keeps: the oldest idle ones make room, hand-overs go on.
TEST(HandOver, ConnectionFloodLeavesRoomForAHandOver) {
  RunningFirstCopy copy;
  ASSERT_EQ(copy.first.role, si::Acquired::Role::First);
  const std::string sock = copy.socket();
  std::vector<int> idle;
  for (std::size_t i = 0; i < si::kMaxConnections + 8; ++i) {
    const int fd = connect_to(sock);
    if (fd >= 0) idle.push_back(fd);
  }
  EXPECT_EQ(copy.second_start(si::encode_message("/", {"p"})), si::Acquired::Role::HandedOver);
  EXPECT_EQ(copy.inbox.count(), 1u);
  for (int fd : idle) ::close(fd);
}

// ---------------------------------------------------------------- many second copies at once

// A second copy's message, told apart by `n`.
std::string numbered_message(int n) {
  return si::encode_message("/home/u", {"/usr/bin/brimvale", "cloudkit-icloud.com.vesk.brimvale://callback?ckWebAuthToken=t" + std::to_string(n)});
}

// The delivered hand-overs are the given messages, decoded, each exactly once.
void expect_delivered_once(Inbox& inbox, const std::vector<std::string>& messages) {
  const auto order = [](const si::HandOver& a, const si::HandOver& b) { return std::tie(a.cwd, a.args) < std::tie(b.cwd, b.args); };
  std::vector<si::HandOver> wanted;
  for (const auto& m : messages) wanted.push_back(*si::decode_message(m));
  std::vector<si::HandOver> got;
  {
    std::lock_guard lock(inbox.mutex);
    got = inbox.received;
  }
  std::sort(wanted.begin(), wanted.end(), order);
  std::sort(got.begin(), got.end(), order);
  EXPECT_EQ(got, wanted);
}

// Far more second copies at once than the receiver reads at a time: every one is answered and its
// message delivered exactly once.
TEST(HandOver, SecondStartsAtOnceAreEachAnsweredAndDeliveredOnce) {
  for (const int starts : {100, 200}) {
    SCOPED_TRACE(std::to_string(starts) + " second starts");
    RunningFirstCopy copy;
    ASSERT_EQ(copy.first.role, si::Acquired::Role::First);
    std::vector<std::string> messages;
    for (int i = 0; i < starts; ++i) messages.push_back(numbered_message(i));
    std::vector<int> answers(messages.size(), -1);
    std::latch go(1);
    std::vector<std::thread> copies;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      copies.emplace_back([&, i] {
        go.wait();
        const int fd = connect_to(copy.socket());
        if (fd < 0) return;
        send_message(fd, messages[i]);
        answers[i] = read_reply(fd, kBudget);
        ::close(fd);
      });
    }
    go.count_down();
    for (auto& t : copies) t.join();
    for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], 1) << "second start " << i << " was not answered";
    expect_delivered_once(copy.inbox, messages);
  }
}

// An event loop that the test holds: posted tasks wait until `open`, and the post numbered
// `stall_at` keeps the receiver's thread until `resume`, so that connections queue up meanwhile,
// as they do when the machine is busy.
class HeldLoop {
 public:
  explicit HeldLoop(std::size_t stall_at) : stall_at_(stall_at) {}
  bool post(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    if (open_) {
      loop_.post(std::move(task));
    } else {
      held_.push_back(std::move(task));
    }
    ++posted_;
    cv_.notify_all();
    if (posted_ == stall_at_) cv_.wait_for(lock, kBudget, [&] { return resumed_; });
    return true;
  }
  // Waits until `done(posts so far)` holds, checked on every post and every `wake`; false when
  // that takes longer than the budget.
  bool wait(const std::function<bool(std::size_t)>& done) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kBudget, [&] { return done(posted_); });
  }
  bool wait_posted(std::size_t n) {
    return wait([n](std::size_t posted) { return posted >= n; });
  }
  void wake() {
    std::lock_guard lock(mutex_);
    cv_.notify_all();
  }
  void resume() {
    std::lock_guard lock(mutex_);
    resumed_ = true;
    cv_.notify_all();
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    for (auto& task : held_) loop_.post(std::move(task));
    held_.clear();
  }

 private:
  FakeLoop loop_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> held_;
  std::size_t posted_ = 0;
  const std::size_t stall_at_;
  bool resumed_ = false;
  bool open_ = false;
};

// A first copy whose receiver posts to a HeldLoop.
struct HeldFirstCopy {
  explicit HeldFirstCopy(std::size_t stall_at)
      : first(si::acquire(dir.path(), kId, "unused")),
        loop(stall_at),
        receiver(first.primary->listen_fd(), [this](std::function<void()> task) { return loop.post(std::move(task)); },
                 [this](si::HandOver h) { inbox.add(std::move(h)); }, ::getuid()) {}
  ~HeldFirstCopy() { loop.resume(); }  // before the receiver stops: its thread may wait there
  std::string socket() const { return socket_path(dir); }

  TempDir dir;
  si::Acquired first;
  HeldLoop loop;
  Inbox inbox;
  si::Receiver receiver;
};

// Sends each message whole on a connection of its own; the connections, in the same order.
std::vector<int> send_each(const std::string& socket, const std::vector<std::string>& messages) {
  std::vector<int> fds;
  for (const auto& m : messages) {
    fds.push_back(connect_to(socket));
    send_message(fds.back(), m);
  }
  return fds;
}

// Each connection gets its reply byte; all of them are closed.
void expect_answered(const std::vector<int>& fds) {
  for (std::size_t i = 0; i < fds.size(); ++i) {
    EXPECT_EQ(read_reply(fds[i], kBudget), 1) << "connection " << i << " was not answered";
    ::close(fds[i]);
  }
}

// While the loop holds many hand-overs, a burst of whole messages lands in the receiver's queue at
// once, behind a connection that sends nothing: no whole message is dropped to make room.
TEST(HandOver, WholeMessagesWaitingInTheQueueAreNotDroppedForRoom) {
  const std::size_t held = si::kMaxConnections - 1;
  HeldFirstCopy copy(held);
  std::vector<std::string> messages;
  for (std::size_t i = 0; i < held + 8; ++i) messages.push_back(numbered_message(static_cast<int>(i)));

  // Hand-overs for the loop, until the receiver's thread stalls on the last of them.
  auto fds = send_each(copy.socket(), {messages.begin(), messages.begin() + held});
  ASSERT_TRUE(copy.loop.wait_posted(held));
  // Meanwhile one connection that sends nothing, then the burst, all queued.
  const int silent = connect_to(copy.socket());
  ASSERT_GE(silent, 0);
  const auto burst = send_each(copy.socket(), {messages.begin() + held, messages.end()});
  fds.insert(fds.end(), burst.begin(), burst.end());
  // The receiver is through with the burst once it has posted all of it, or has given up the
  // silent connection to make room for it.
  std::atomic<bool> silent_ended{false};
  std::thread watch([&] {
    pollfd p{silent, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBudget).count()));
    silent_ended = true;
    copy.loop.wake();
  });
  copy.loop.resume();
  EXPECT_TRUE(copy.loop.wait([&](std::size_t posted) { return silent_ended || posted == messages.size(); }));
  ::shutdown(silent, SHUT_RDWR);  // lets the watch go
  watch.join();
  ::close(silent);
  copy.loop.open();
  expect_answered(fds);
  expect_delivered_once(copy.inbox, messages);
}

// Every place taken by a message still arriving in time: a further second copy waits for a place
// rather than push one of them out.
TEST(HandOver, MessagesStillArrivingKeepTheirPlaces) {
  RunningFirstCopy copy;
  ASSERT_EQ(copy.first.role, si::Acquired::Role::First);
  std::vector<std::string> messages;
  for (std::size_t i = 0; i <= si::kMaxConnections; ++i) messages.push_back(numbered_message(static_cast<int>(i)));
  std::vector<int> fds;
  // The working directory of each; the rest follows once all places are taken.
  const auto split = messages[0].find('\0') + 1;
  for (std::size_t i = 0; i < si::kMaxConnections; ++i) {
    fds.push_back(connect_to(copy.socket()));
    send_raw(fds.back(), messages[i].substr(0, split));
  }
  const auto late = send_each(copy.socket(), {messages.back()});
  for (std::size_t i = 0; i < si::kMaxConnections; ++i) send_message(fds[i], messages[i].substr(split));
  fds.push_back(late[0]);
  expect_answered(fds);
  expect_delivered_once(copy.inbox, messages);
}

// Bytes waiting unread in a connection's socket count: of the connections silent past their grace,
// the one whose whole message has just arrived is not the one dropped to make room.
TEST(HandOver, AConnectionWithBytesWaitingIsNotTakenForSilent) {
  HeldFirstCopy copy(1);
  copy.loop.open();  // tasks run at once; only the first post keeps the receiver's thread
  std::vector<int> silent;
  for (std::size_t i = 0; i < si::kMaxConnections; ++i) {
    silent.push_back(connect_to(copy.socket()));
    ASSERT_GE(silent.back(), 0);
  }
  const std::vector<std::string> messages = {numbered_message(0), numbered_message(1), numbered_message(2)};
  // Its message waits in the queue until the oldest silent connection has passed its grace and is
  // dropped for it; then its post keeps the receiver's thread, right after taking it.
  auto fds = send_each(copy.socket(), {messages[0]});
  ASSERT_TRUE(copy.loop.wait_posted(1));
  EXPECT_EQ(read_reply(silent[0], kBudget), 0);
  ::close(silent[0]);
  // Every other silent connection was taken before, so after this wait each is past its grace:
  // a wait for the clock, not for another thread.
  std::this_thread::sleep_for(si::kSilentGrace);
  // The oldest of them sends its whole message, which waits unread; then a silent connection
  // that takes the last place, and a message that needs one, queue.
  send_message(silent[1], messages[1]);
  fds.push_back(silent[1]);
  const int late_silent = connect_to(copy.socket());
  fds.push_back(send_each(copy.socket(), {messages[2]})[0]);
  copy.loop.resume();
  expect_answered(fds);
  expect_delivered_once(copy.inbox, messages);
  for (std::size_t i = 2; i < silent.size(); ++i) ::close(silent[i]);
  ::close(late_silent);
}

// A running copy that takes the connection but never answers does not keep the second copy
// waiting for ever: it ends as handed over once its wait runs out.
TEST(HandOver, SecondCopyWaitsForItsReplyWithinABound) {
  TempDir dir;
  auto first = si::acquire(dir.path(), kId, "unused");
  ASSERT_EQ(first.role, si::Acquired::Role::First);
  // No receiver: the test's own peer accepts and reads, and answers only when the test ends.
  std::promise<int> accepted;
  std::thread peer([&] { accepted.set_value(::accept4(first.primary->listen_fd(), nullptr, nullptr, SOCK_CLOEXEC)); });
  auto second = std::async(std::launch::async, [&] {
    return si::acquire(dir.path(), kId, si::encode_message("/", {"p"}), 1000ms).role;
  });
  const bool ended = second.wait_for(20s) == std::future_status::ready;
  peer.join();
  const int fd = accepted.get_future().get();
  if (fd >= 0) ::close(fd);  // lets a second copy that still waits go
  EXPECT_TRUE(ended) << "the second copy still waited for its reply";
  EXPECT_EQ(second.get(), si::Acquired::Role::HandedOver);
}

// CPU time (user + system) that process `pid` has used so far, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Waits for one byte on `fd`; false when none comes within `budget`.
bool wait_byte(int fd, std::chrono::milliseconds budget) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(budget.count())) != 1) return false;
  char b;
  return ::read(fd, &b, 1) == 1;
}

// A running copy that is out of file descriptors neither spins on connections it cannot accept
// nor loses a second start. The running copy is a child process whose descriptors are used up.
TEST(HandOver, OutOfDescriptorsNeitherSpinsNorLosesAHandOver) {
  TempDir dir;
  int ready[2], delivered[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(delivered, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto first = si::acquire(dir.path(), kId, "unused");
    if (first.role != si::Acquired::Role::First) ::_exit(3);
    FakeLoop loop;
    si::Receiver receiver(
        first.primary->listen_fd(), [&](std::function<void()> task) { return loop.post(std::move(task)); },
        [&](si::HandOver) { [[maybe_unused]] auto n = ::write(delivered[1], "d", 1); }, ::getuid());
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
    }
    [[maybe_unused]] auto n = ::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  ::close(delivered[1]);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  ASSERT_TRUE(wait_byte(ready[0], 30s)) << "the running copy did not start";

  // Two connections that send nothing: at most one can be taken now, the other waits.
  const std::string sock = socket_path(dir);
  const int a = connect_to(sock);
  const int b = connect_to(sock);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const long ticks_before = cpu_ticks(pid);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);  // the window over which CPU time is measured
  const long ticks = cpu_ticks(pid) - ticks_before;
  const double wall_ticks =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * static_cast<double>(::sysconf(_SC_CLK_TCK));
  EXPECT_LT(static_cast<double>(ticks), wall_ticks / 4) << "the receiver spins while out of descriptors";
  ::close(a);
  ::close(b);

  // A real second start still reaches the running copy.
  EXPECT_EQ(si::acquire(dir.path(), kId, si::encode_message("/", {"p"}), 20s).role, si::Acquired::Role::HandedOver);
  EXPECT_TRUE(wait_byte(delivered[0], 20s)) << "the hand-over was lost";
  ::close(ready[0]);
  ::close(delivered[0]);
}

TEST(HandOver, NoReplyWhenTheLoopIsGone) {
  TempDir dir;
  auto first = si::acquire(dir.path(), kId, "unused");
  Inbox inbox;
  si::Receiver receiver(
      first.primary->listen_fd(), [](std::function<void()>) { return false; },
      [&](si::HandOver h) { inbox.add(std::move(h)); }, ::getuid());
  int fd = connect_to(socket_path(dir));
  send_message(fd, si::encode_message("/", {"p"}));
  EXPECT_EQ(read_reply(fd), 0);
  ::close(fd);
  EXPECT_EQ(inbox.count(), 0u);
}

TEST(HandOver, StopWhileWaitingForTheLoopDoesNotHang) {
  TempDir dir;
  auto first = si::acquire(dir.path(), kId, "unused");
  std::vector<std::function<void()>> never_run;  // a loop that never runs its tasks
  std::mutex m;
  auto receiver = std::make_unique<si::Receiver>(
      first.primary->listen_fd(),
      [&](std::function<void()> task) {
        std::lock_guard lock(m);
        never_run.push_back(std::move(task));
        return true;
      },
      [](si::HandOver) {}, ::getuid());
  int fd = connect_to(socket_path(dir));
  send_message(fd, si::encode_message("/", {"p"}));
  // Stop only once the receiver really waits on its posted delivery.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    {
      std::lock_guard lock(m);
      if (!never_run.empty()) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the hand-over was never posted";
    std::this_thread::sleep_for(5ms);
  }
  auto stopped = std::async(std::launch::async, [&] { receiver.reset(); });
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(read_reply(fd), 0);
  ::close(fd);
  std::lock_guard lock(m);
  never_run.clear();
}

// The whole road without GTK: a second copy's hand-over reaches the URL-scheme service, which
// announces the URL with the lock of its record held.
TEST(HandOver, ReachesTheUrlSchemeService) {
  TempDir dir;
  auto first = si::acquire(dir.path(), kId, "unused");
  FakeLoop loop;
  shell::DeepLinkState state(shell::DeepLinkConfig{{"cloudkit-icloud.com.vesk.brimvale"}});
  std::vector<std::string> payloads;
  si::Receiver receiver(
      first.primary->listen_fd(), [&](std::function<void()> task) { return loop.post(std::move(task)); },
      [&](si::HandOver h) {
        state.handle_cli_arguments(h.args, [&](const auto& urls) { payloads.push_back(shell::new_url_payload(urls).dump()); });
      },
      ::getuid());
  EXPECT_EQ(si::acquire(dir.path(), kId,
                        si::encode_message("/w", {"/usr/bin/brimvale", "CLOUDKIT-ICLOUD.COM.VESK.BRIMVALE://callback?ckWebAuthToken=a%2Bb"}))
                .role,
            si::Acquired::Role::HandedOver);
  // A "|" inside the one argument (and in the folder) keeps it one argument.
  EXPECT_EQ(si::acquire(dir.path(), kId,
                        si::encode_message("/w|x", {"/usr/bin/brimvale", "cloudkit-icloud.com.vesk.brimvale://callback?a|b"}))
                .role,
            si::Acquired::Role::HandedOver);
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0], "[\"cloudkit-icloud.com.vesk.brimvale://callback?ckWebAuthToken=a%2Bb\"]");
  EXPECT_EQ(payloads[1], "[\"cloudkit-icloud.com.vesk.brimvale://callback?a|b\"]");
}

// ---------------------------------------------------------------- the service in an application

const std::vector<std::string> kCommandLine = {"/usr/bin/brimvale", "cloudkit-icloud.com.vesk.brimvale://x|y"};

shell::App build_app_with_single_instance(const std::string& identifier,
                                          shell::SingleInstanceService::Callback callback) {
  shell::Builder builder;
  builder.command_line(kCommandLine);
  builder.service(std::make_unique<shell::SingleInstanceService>(std::move(callback)));
  context::ApplicationContext ctx;
  ctx.config.identifier = identifier;
  return builder.build(std::move(ctx)).value();
}

// The second copy hands over inside build() and ends with exit code 0 (run in a child process).
// The child is forked while this process has no other thread, and waits until the receiver runs:
// a fork taken while the receiver's threads run can copy an allocator lock in its held state.
TEST(SingleInstanceService, SecondCopyHandsOverAndExitsWithZero) {
  TempDir dir;
  const std::string id = "com.vesk.brimvale.svc-test";
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(go[1]);
    char byte = 0;
    if (::read(go[0], &byte, 1) != 1) ::_exit(3);
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    ::chdir("/");
    try {
      build_app_with_single_instance(id, [](const shell::AppHandle&, std::vector<std::string>, std::string) {});
    } catch (...) {
    }
    ::_exit(7);  // not reached when the hand-over happened
  }
  ::close(go[0]);
  struct Reap {
    pid_t pid;
    int go;
    ~Reap() {
      if (go >= 0) ::close(go);  // a child still waiting to start ends (exit code 3)
      if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
  } reap{pid, go[1]};

  auto first = si::acquire(dir.path(), id, "unused");
  ASSERT_EQ(first.role, si::Acquired::Role::First);
  FakeLoop loop;
  Inbox inbox;
  const auto receiver = receive_into(first, loop, inbox);

  ASSERT_EQ(::write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  reap.pid = 0;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(inbox.count(), 1u);
  EXPECT_EQ(inbox.received[0].cwd, "/");
  // The builder's command line, each argument whole.
  EXPECT_EQ(inbox.received[0].args, kCommandLine);
}

TEST(SingleInstanceService, FirstCopyKeepsRunningAndCleansUp) {
  TempDir dir;
  const std::string id = "com.vesk.brimvale.svc-first";
  const EnvGuard runtime_dir("XDG_RUNTIME_DIR");
  runtime_dir.set(dir.path());
  {
    auto app = build_app_with_single_instance(id, [](const shell::AppHandle&, std::vector<std::string>, std::string) {});
    struct stat st {};
    EXPECT_EQ(::lstat(socket_path(dir, id).c_str(), &st), 0);
    // Another copy now finds the lock held.
    int fd = ::open((dir.path() + "/" + id + "-sim").c_str(), O_RDWR);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
    auto* service = dynamic_cast<shell::SingleInstanceService*>(app.handle().service("single-instance"));
    ASSERT_NE(service, nullptr);
    service->cleanup();
    EXPECT_NE(::lstat(socket_path(dir, id).c_str(), &st), 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
  }
}

// The tray's icon file and the single instance's lock and socket are in one folder, whatever
// XDG_RUNTIME_DIR holds: that is where a tray host and a second copy find them.
TEST(SingleInstanceService, TheTraysIconFileIsBesideTheLockAndTheSocket) {
  TempDir session;
  // Without a usable XDG_RUNTIME_DIR, the private fallback in /tmp: the names are this process's
  // own there, and removed again.
  const std::string fallback = "/tmp/brimvale-" + std::to_string(::getuid());
  const std::string id = "com.vesk.brimvale.svc-beside-" + std::to_string(::getpid());
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::string folder;
  };
  for (const Case& c : {Case{"set", session.path(), session.path()}, Case{"unset", std::nullopt, fallback},
                        Case{"empty", "", fallback}, Case{"relative", "run/user", fallback}}) {
    SCOPED_TRACE(c.name);
    const EnvGuard runtime_dir("XDG_RUNTIME_DIR");
    c.value ? runtime_dir.set(*c.value) : runtime_dir.unset();
    struct Remove {
      std::vector<std::string> paths;
      ~Remove() {
        for (const auto& p : paths) ::unlink(p.c_str());
      }
    } remove{{c.folder + "/" + id + "-sim", c.folder + "/" + id + "-tray.png"}};

    auto app = build_app_with_single_instance(id, [](const shell::AppHandle&, std::vector<std::string>, std::string) {});
    const auto icon = shell::runtime_file::put(id + "-tray.png", "icon");
    ASSERT_TRUE(icon);
    const std::string folder = std::filesystem::path(*icon).parent_path().string();
    EXPECT_EQ(folder, c.folder);
    struct stat st {};
    ASSERT_EQ(::lstat((folder + "/" + id + "-siw").c_str(), &st), 0) << "no hand-over socket beside the icon";
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(::lstat((folder + "/" + id + "-sim").c_str(), &st), 0) << "no lock beside the icon";
  }
}

}  // namespace
