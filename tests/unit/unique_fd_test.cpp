// The descriptor owner of the single instance and the runtime files (shell/posix/unique_fd.hpp):
// each descriptor is closed exactly once, by its last owner.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "unique_fd.hpp"

namespace {

using shell::UniqueFd;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

UniqueFd open_null() { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

// An owner that was moved from closes nothing: once the new owner has closed the descriptor, its
// number can be another file's (a connection the receiver has just accepted, say).
TEST(UniqueFd, AMovedFromOwnerDoesNotCloseTheNumberAgain) {
  const std::pair<const char*, std::function<UniqueFd(UniqueFd&)>> moves[] = {
      {"construction", [](UniqueFd& from) { return UniqueFd(std::move(from)); }},
      {"assignment",
       [](UniqueFd& from) {
         UniqueFd to;
         to = std::move(from);
         return to;
       }},
  };
  for (const auto& [name, move] : moves) {
    SCOPED_TRACE(name);
    UniqueFd from = open_null();
    ASSERT_TRUE(from);
    const int number = from.get();
    UniqueFd to = move(from);
    EXPECT_FALSE(from);
    EXPECT_EQ(to.get(), number);
    to.reset();
    EXPECT_FALSE(is_open(number));

    // Another file at the same number.
    const UniqueFd other = open_null();
    ASSERT_EQ(::dup2(other.get(), number), number);
    const UniqueFd reused(number);
    EXPECT_EQ(from.close(), 0);
    from = UniqueFd();
    EXPECT_TRUE(is_open(number)) << "the moved-from owner closed a descriptor it no longer owned";
  }
}

// Whatever an owner is given in place of its descriptor, the old one is closed.
TEST(UniqueFd, ReplacingTheDescriptorClosesTheOldOne) {
  UniqueFd held = open_null();
  ASSERT_TRUE(held);
  const int first = held.get();
  held = open_null();
  ASSERT_TRUE(held);
  EXPECT_FALSE(is_open(first)) << "move assignment";
  const int second = held.get();
  held.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  EXPECT_FALSE(is_open(second)) << "reset";
  const int third = held.get();
  { const UniqueFd gone = std::move(held); }
  EXPECT_FALSE(is_open(third)) << "the last owner's end";
}

}  // namespace
