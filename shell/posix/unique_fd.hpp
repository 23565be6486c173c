// An owned file descriptor: closed exactly once, by its last owner, on every path out. Move-only.
#pragma once

#include <unistd.h>

#include <utility>

namespace shell {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes over `fd` (a negative value holds nothing, so a failed call's -1 can be taken as it is).
  explicit UniqueFd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { close(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Closes the descriptor held, if any, and takes over `fd`.
  void reset(int fd = -1) noexcept {
    close();
    fd_ = fd < 0 ? -1 : fd;
  }
  // Closes now. close(2)'s result (0 when nothing was held): for a written file, the last write's
  // error may only show here.
  int close() noexcept { return fd_ < 0 ? 0 : ::close(std::exchange(fd_, -1)); }

 private:
  int fd_ = -1;
};

}  // namespace shell
