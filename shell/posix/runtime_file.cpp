/*
 * Replaces a named file in the per-user runtime directory with new content by writing
 * "<name>.new-<pid>" and renaming it over the target, so the target holds either the old or the
 * new content. Before each write, temporary files left behind by processes that no longer run are
 * removed. On success the target's path is returned; otherwise nullopt.
 */
#include "runtime_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>

#include "single_instance.hpp"
#include "unique_fd.hpp"

namespace shell::runtime_file {

namespace {

constexpr std::string_view kTempInfix = ".new-";

std::string temp_prefix(std::string_view name) { return std::string(name) + std::string(kTempInfix); }

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Removes "<name>.new-<pid>" files whose writer no longer runs.
void remove_abandoned(const std::string& dir, std::string_view name) {
  const std::unique_ptr<DIR, CloseDir> listing(::opendir(dir.c_str()));
  if (!listing) return;
  DIR* d = listing.get();
  const std::string prefix = temp_prefix(name);
  const pid_t own = ::getpid();
  while (const dirent* entry = ::readdir(d)) {
    const std::string_view file = entry->d_name;
    if (!file.starts_with(prefix)) continue;
    const std::string_view digits = file.substr(prefix.size());
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // Only a suffix that is entirely a positive pid other than this process's counts: "a.new-12x"
    // and "a.new-0" are kept.
    if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0 || pid == own) continue;
    // Signal 0 only probes the pid; EPERM means it still runs under another user, so only ESRCH
    // removes the file.
    if (::kill(pid, 0) != 0 && errno == ESRCH) ::unlinkat(::dirfd(d), entry->d_name, 0);
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted write is retried, and a short write continues with the bytes that remain.
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string> user_dir() { return single_instance::runtime_dir(std::getenv("XDG_RUNTIME_DIR"), ::getuid()); }

std::optional<std::string> replace(const std::string& dir, std::string_view name, std::string_view data) {
  remove_abandoned(dir, name);
  const std::string path = dir + "/" + std::string(name);
  const std::string temp = dir + "/" + temp_prefix(name) + std::to_string(::getpid());
  // A file of this copy's own name is one of an earlier process that had the same id.
  ::unlink(temp.c_str());
  // O_EXCL with O_NOFOLLOW fails on any file or link already at the temporary path, and 0600
  // leaves it to the owner alone.
  UniqueFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::nullopt;
  const bool written = write_all(file.get(), data);
  // On any failure the temporary file is removed and the target is left as it was.
  if (file.close() != 0 || !written || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return std::nullopt;
  }
  return path;
}

std::optional<std::string> put(std::string_view name, std::string_view data) {
  const auto dir = user_dir();
  return dir ? replace(*dir, name, data) : std::nullopt;
}

}  // namespace shell::runtime_file
