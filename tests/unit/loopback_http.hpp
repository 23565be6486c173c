// Test helpers: a tiny scriptable HTTP/1.1 server on 127.0.0.1 and a child process whose first
// line of output is read (for the Python fakes in tests/fakes). Loopback only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace loopback {

// Returns a lowercased copy; each byte goes through unsigned char first because std::tolower is
// undefined for negative char values.
inline std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One request as the server read it.
struct Received {
  std::string method;
  std::string target;  // as on the request line
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // number of the TCP connection (1, 2, ...) it came on

  // Both names are lowercased before comparing, so lookup ignores case, and the first match in
  // arrival order wins; e.g. header("content-length") on a request that sent "Content-Length: 5"
  // returns "5".
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (lower(k) == lower(std::string(name))) return v;
    }
    return std::nullopt;
  }
  bool has_header(std::string_view name) const { return header(name).has_value(); }
};

// The accepted connection a handler answers on.
class Connection {
 public:
  // Takes ownership of fd; the destructor closes it, so a Connection must not be copied into a
  // second owner.
  explicit Connection(int fd) : fd_(fd) {}
  // Sends bytes; false when the peer is gone.
  bool send(std::string_view bytes) {
    // Loops because send may write fewer bytes than asked; MSG_NOSIGNAL makes a vanished peer
    // return an error here instead of raising SIGPIPE, which would end the whole test process.
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Closes the connection at once (the server would close it after the handler anyway).
  void close() {
    // Setting fd_ to -1 makes a second close(), such as the destructor's after an explicit one, do
    // nothing.
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_RDWR);
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Connection() { close(); }

 private:
  int fd_;
};

// A whole response with Content-Length and Connection: close.
inline std::string response(int status, std::string_view body = {},
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
  // The reason phrase is the fixed word "Status" for every code; e.g. response(404, "x") begins
  // "HTTP/1.1 404 Status\r\n".
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  // Content-Length counts the bytes of body, e.g. "hello" gives "Content-Length: 5", and the empty
  // line after Connection: close ends the head.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

class Server {
 public:
  using Handler = std::function<void(const Received&, Connection&)>;

  explicit Server(Handler handler) : handler_(std::move(handler)) {
    // SOCK_CLOEXEC keeps the listening socket out of programs started by fork and exec, such as
    // those Child runs.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname below reads back which one, so
    // parallel servers never collide.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      throw std::runtime_error("loopback server: bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once listen_fd_ and port_ are set, because accept_loop reads listen_fd_ at
    // once.
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  // Order matters: stopping_ first so accept_loop treats its failing accept as shutdown, shutdown
  // and close to wake the blocked accept4, join that thread so no worker can be added, then swap
  // the workers out under the lock and join them outside it, since each worker takes mutex_ to
  // log.
  ~Server() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    accept_thread_.join();
    std::list<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }

  std::uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view path) const { return base() + std::string(path); }

  // Returns a copy made under the lock, so callers can inspect it while workers still append.
  std::vector<Received> requests() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // Counts accepted connections, including ones closed before a full request arrived.
  int connections() const { return connections_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // Any accept failure ends the loop; only EINTR retries.
        if (stopping_) return;
        if (errno == EINTR) continue;
        return;
      }
      // Pre-increment from 0 numbers the first connection 1, matching Received::connection.
      const int number = ++connections_;
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd, number] { serve(fd, number); });
    }
  }

  // Reads one request (head, then a Content-Length body) and hands it to the handler.
  void serve(int fd, int number) {
    // conn owns fd, so every return below, including the early one when the peer closes mid-head,
    // closes the socket.
    Connection conn(fd);
    std::string data;
    char buf[65536];
    std::size_t head_end = std::string::npos;
    // Reads until the blank line ending the head; data may already hold body bytes past it.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
    }
    Received r;
    r.connection = number;
    const std::string head = data.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    // Method runs to the first space and target to the last one, so the version is dropped; e.g.
    // "GET /a b HTTP/1.1" gives target "/a b".
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.rfind(' ');
    r.method = request_line.substr(0, sp1);
    r.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    // Header lines begin after the request line's CRLF; a head that is only a request line yields
    // no headers.
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      const std::string line = head.substr(pos, end - pos);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        // Leading spaces of the value are dropped, trailing ones kept; lines without a colon are
        // skipped.
        value.erase(0, value.find_first_not_of(' '));
        r.headers.emplace_back(line.substr(0, colon), value);
      }
      // Skips the CRLF; on the last line end equals head.size(), so pos passes the end and the
      // loop stops.
      pos = end + 2;
    }
    std::size_t length = 0;
    // Without Content-Length the body is just what arrived with the head; with "Content-Length:
    // 10" and 4 bytes already read, the loop below reads until 10 bytes or the peer closes.
    if (auto cl = r.header("Content-Length")) length = std::stoul(*cl);
    // head_end + 4 skips the CRLFCRLF.
    r.body = data.substr(head_end + 4);
    while (r.body.size() < length) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      r.body.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      // Logged before the handler runs, so requests() shows it even if the handler never answers.
      log_.push_back(r);
    }
    handler_(r, conn);
  }

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the destructor's thread writes it while the accept thread reads it.
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread accept_thread_;
  // mutable so the const requests() can lock it; it guards workers_ and log_.
  mutable std::mutex mutex_;
  std::list<std::thread> workers_;
  std::vector<Received> log_;
};

// A port on 127.0.0.1 on which nothing listens (bound, then closed).
inline std::uint16_t unused_port() {
  // Binding to port 0 makes the kernel pick a free port; closing leaves nothing listening there.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A child process started with argv; its standard output's first line is read at start.
// Killed (SIGTERM, then waited for) when destroyed.
class Child {
 public:
  // Both pipe ends are close-on-exec, but the copy dup2 makes at fd 1 is not, so stdout is the
  // only pipe end the new program keeps.
  explicit Child(std::vector<std::string> argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    // execvp searches PATH; on failure _exit(127) ends the child without running the parent's
    // destructors or atexit handlers.
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      std::vector<char*> args;
      // a.data() yields the char* execvp needs; argv is this constructor's own copy, so the
      // pointers stay valid until exec.
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // With the write end closed here, read returns end of file once the child's stdout closes.
    out_fd_ = fds[0];
    // Read the first line, waiting at most 30 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char c;
    // Reads one byte at a time so nothing past the newline is consumed; end of file or an error
    // leaves started_ false with any partial line in first_line_.
    while (std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = ::read(out_fd_, &c, 1);
      if (n <= 0) break;
      if (c == '\n') {
        started_ = true;
        break;
      }
      first_line_.push_back(c);
    }
  }
  // SIGTERM then waitpid reaps the child, so no zombie remains; when fork failed pid_ is -1 and
  // nothing is signalled.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
  }
  bool started() const { return started_; }
  const std::string& first_line() const { return first_line_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool started_ = false;
  std::string first_line_;
};

}  // namespace loopback
