// The POSIX transport of the single-instance service "single-instance":
//   - a lock file "<identifier>-sim" held with flock(2) by the first copy;
//   - a Unix stream socket "<identifier>-siw" on which the first copy receives hand-overs;
// both in $XDG_RUNTIME_DIR, or, when that is unset or not absolute, in a private per-user
// directory /tmp/brimvale-<uid> (mode 0700, owned by us, not a symbolic link).
//
// Hand-over: the second copy connects, sends its working directory and then each argument (program
// path first), each followed by one NUL byte, closes its sending side, and waits for a one-byte
// reply that the first copy sends only after `on_second_instance` has returned on the event loop;
// then the second copy runs the shell's clean-up and exits with code 0. NUL is the one byte that
// neither a path nor an argument can hold, so every text arrives whole, "|" included. A copy that
// finds the lock held but no socket that accepts a connection carries on as an ordinary copy
// without a receiver of its own.
//
// The pieces are separate so that tests need no display: the peer check, the directory choice,
// and `acquire` / `Receiver`, which take a directory and functions in place of the application
// handle. The message itself (hand_over.hpp) is the same on every platform.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hand_over.hpp"
#include "shell/services.hpp"
#include "unique_fd.hpp"

namespace shell {

namespace single_instance {

// Largest hand-over message whose texts are used. A longer one still shows the window: it is
// delivered as a hand-over without working directory and arguments.
inline constexpr std::size_t kMaxMessage = 64 * 1024;
// A connection whose message is not complete this long after it was accepted is dropped. Each
// connection has its own deadline; connections are served side by side.
inline constexpr std::chrono::milliseconds kReadTimeout{5000};
// Connections whose message is read at once. With all of them taken, new connections wait in the
// socket's queue (their second copies in connect) until one is free. Only a connection that has
// sent nothing for kSilentGrace is dropped to make room: a message that is still arriving within
// its deadline, or has arrived whole, is never given up for a newer one. A connection whose
// message is with the event loop holds no place: it only waits to be answered.
inline constexpr std::size_t kMaxConnections = 64;
// A second copy sends its message as soon as it has connected, but a busy machine can hold it up
// in between: a connection is taken for silent, and may make room, only this long after it was
// accepted.
inline constexpr std::chrono::milliseconds kSilentGrace{1000};
// How long a second copy waits for the running copy to take its message and answer. After it the
// second copy ends as handed over all the same: it has reached the running copy.
inline constexpr std::chrono::milliseconds kReplyTimeout{30000};

// The peer check: only our own user may hand over.
bool peer_allowed(uid_t peer_uid, uid_t own_uid);
// The connected peer's user id (SO_PEERCRED); nullopt when it cannot be read.
std::optional<uid_t> peer_uid(int fd);

// The directory for the lock file and the socket. `xdg_runtime_dir` is the environment value
// (nullptr when unset); an unset, empty or relative value means the fallback "<tmp_base>/brimvale-<uid>",
// which is created with mode 0700 if missing, and must be a real directory (not a symbolic link)
// owned by `uid` with no group or other permission bits (they are removed if set). nullopt when
// no usable directory exists.
std::optional<std::string> runtime_dir(const char* xdg_runtime_dir, uid_t uid,
                                       const std::string& tmp_base = "/tmp");

// This process's working directory ("" when it cannot be determined).
std::string current_dir();

// The first copy's hold on the lock and its listening socket.
class Primary {
 public:
  // `listen` may hold nothing: the lock is kept without a socket.
  Primary(UniqueFd lock, UniqueFd listen, std::string socket_path);
  ~Primary();
  Primary(const Primary&) = delete;
  Primary& operator=(const Primary&) = delete;
  // -1 once the socket is closed, or when there is none.
  int listen_fd() const { return listen_.get(); }
  const std::string& socket_path() const { return socket_path_; }
  // Closes the socket and removes its file; the lock stays. Idempotent.
  void close_socket();
  // Closes the socket and removes its file, then releases the lock. Idempotent.
  void release();

 private:
  UniqueFd lock_;
  UniqueFd listen_;
  std::string socket_path_;
};

struct Acquired {
  enum class Role {
    First,       // this copy holds the lock; `primary` is set
    HandedOver,  // the running copy has taken the message; this copy must exit with code 0
    Ordinary,    // lock held elsewhere but no receiver, or no usable directory: run on
  };
  Role role = Role::Ordinary;
  std::unique_ptr<Primary> primary;
};

// Takes the lock "<dir>/<identifier>-sim". Free: binds "<dir>/<identifier>-siw" (a stale socket
// file is removed first) and returns First. Held: connects to the socket; on success sends
// `message`, closes its sending side and waits for the reply (or the end of the connection, or
// `reply_timeout`), then returns HandedOver; if no socket accepts, returns Ordinary.
Acquired acquire(const std::string& dir, std::string_view identifier, std::string_view message,
                 std::chrono::milliseconds reply_timeout = kReplyTimeout);

// Accepts hand-overs on a listening socket, on a thread of its own, serving all open connections
// side by side. For each connection: the peer's uid is checked (another user's connection is
// closed without effect), the message is read to the end of the connection's sending side
// (within kReadTimeout; an incomplete one is dropped, one longer than kMaxMessage is delivered
// without texts), decoded, handed to `post` wrapped in a task that calls `deliver`; once that task
// has run (or was dropped) the receiver replies one byte and closes the connection. At most
// kMaxConnections messages are read at once (see there). Out of file descriptors, a spare one kept
// for the purpose takes the next connection, and accepting pauses briefly while none is left.
class Receiver {
 public:
  // Runs `task` on the event loop; false when it cannot be posted (then no reply is sent).
  using Post = std::function<bool(std::function<void()> task)>;
  using Deliver = std::function<void(HandOver)>;

  // `listen_fd` stays its owner's (Primary's); it must stay open until the receiver has stopped.
  Receiver(int listen_fd, Post post, Deliver deliver, uid_t own_uid);
  ~Receiver();  // stops and joins the thread
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  void stop();

  struct Shared;  // stop flag, finished deliveries and the receiver's wake-up

 private:
  struct Connection;
  void run();

  int listen_fd_;
  UniqueFd spare_;  // used by the thread only, once started
  Post post_;
  Deliver deliver_;
  uid_t own_uid_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace single_instance

}  // namespace shell
