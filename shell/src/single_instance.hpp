// The single-instance service "single-instance":
//   - a lock file "<identifier>-sim" held with flock(2) by the first copy;
//   - a Unix stream socket "<identifier>-siw" on which the first copy receives hand-overs;
// both in $XDG_RUNTIME_DIR, or, when that is unset or not absolute, in a private per-user
// directory /tmp/brimvale-<uid> (mode 0700, owned by us, not a symbolic link).
//
// Hand-over: the second copy connects, sends "cwd|arg0|arg1…" and one NUL byte, and waits for a
// one-byte reply that the first copy sends only after `on_second_instance` has returned on the
// event loop; then the second copy runs the shell's clean-up and exits with code 0. A copy that
// finds the lock held but no socket that accepts a connection carries on as an ordinary copy
// without a receiver of its own.
//
// The pieces are separate so that tests need no GTK: the message codec, the peer check, the
// directory choice, and `acquire` / `Receiver`, which take a directory and functions in place
// of the application handle.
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

#include "shell/shell.hpp"

namespace shell {

namespace single_instance {

// Largest hand-over message accepted, NUL included; a longer one is dropped unanswered.
inline constexpr std::size_t kMaxMessage = 64 * 1024;
// A connection that sends nothing for this long is dropped, so one stuck client cannot block
// the receiver.
inline constexpr std::chrono::milliseconds kReadTimeout{5000};

struct HandOver {
  std::string cwd;
  std::vector<std::string> args;
  bool operator==(const HandOver&) const = default;
};

// "cwd|a0|a1…" followed by one NUL byte. The texts are sent as they are (bytes).
std::string encode_message(std::string_view cwd, const std::vector<std::string>& args);

// Reads `data` up to its first NUL (all of it when there is none), decodes it as UTF-8 with
// U+FFFD for each invalid sequence, splits it at every "|": the first piece is the working
// directory, the others, in order, the argument list.
HandOver decode_message(std::string_view data);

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

// This process's working directory ("" when it cannot be determined) and its command line from
// /proc/self/cmdline (program path first).
std::string current_dir();
std::vector<std::string> own_command_line();

// The first copy's hold on the lock and its listening socket.
class Primary {
 public:
  Primary(int lock_fd, int listen_fd, std::string socket_path);
  ~Primary();
  Primary(const Primary&) = delete;
  Primary& operator=(const Primary&) = delete;
  int listen_fd() const { return listen_fd_; }
  const std::string& socket_path() const { return socket_path_; }
  // Closes the socket and removes its file; the lock stays. Idempotent.
  void close_socket();
  // Closes the socket and removes its file, then releases the lock. Idempotent.
  void release();

 private:
  int lock_fd_;
  int listen_fd_;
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
// `message` and waits for the reply (or the end of the connection), then returns HandedOver; if no
// socket accepts, returns Ordinary.
Acquired acquire(const std::string& dir, std::string_view identifier, std::string_view message);

// Accepts hand-overs on a listening socket, on a thread of its own. For each connection: the
// peer's uid is checked (another user's connection is closed without effect), the message is read
// up to its NUL (at most kMaxMessage bytes; a longer one, one without a NUL and one that stalls are
// dropped), decoded, handed to `post` wrapped in a task that calls `deliver`; the receiver waits
// until that task has run (or was dropped), then replies one byte and closes the connection.
class Receiver {
 public:
  // Runs `task` on the event loop; false when it cannot be posted (then no reply is sent).
  using Post = std::function<bool(std::function<void()> task)>;
  using Deliver = std::function<void(HandOver)>;

  Receiver(int listen_fd, Post post, Deliver deliver, uid_t own_uid);
  ~Receiver();  // stops and joins the thread
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  void stop();

  struct Shared;  // stop flag and the wake-up for waiting deliveries

 private:
  void run();
  void serve(int fd);

  int listen_fd_;
  int wake_fds_[2] = {-1, -1};
  Post post_;
  Deliver deliver_;
  uid_t own_uid_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace single_instance

// The service. `on_second_instance` runs on the event-loop thread once per hand-over.
class SingleInstanceService : public Service {
 public:
  using Callback = std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)>;

  explicit SingleInstanceService(Callback on_second_instance);
  ~SingleInstanceService() override;

  std::string_view name() const override { return "single-instance"; }
  // First copy: keeps the lock and starts the receiver. Second copy: hands over and calls
  // app.cleanup_and_exit(0). No receiver found: returns as an ordinary copy.
  void setup(const AppHandle& app) override;
  // Stops the receiver, removes the socket file and releases the lock.
  void cleanup() override;

 private:
  Callback callback_;
  std::unique_ptr<single_instance::Primary> primary_;
  std::unique_ptr<single_instance::Receiver> receiver_;
};

}  // namespace shell
