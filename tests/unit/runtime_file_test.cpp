// The files a running copy keeps in the user's private runtime directory (shell/posix/runtime_file):
// replaced whole at one fixed name, with nothing left behind by writers that were killed.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "env_guard.hpp"
#include "runtime_file.hpp"
#include "temp_dir.hpp"

namespace {

namespace rf = shell::runtime_file;

constexpr const char* kName = "com.vesk.brimvale.desktop-tray.png";

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The id of a process that has ended and been reaped: no process runs with it now.
pid_t ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(RuntimeFile, WritesThePrivateFileAtItsFixedName) {
  TempDir dir;
  const std::string data("\x89PNG\r\n\x1a\n\0binary", 16);
  const auto path = rf::replace(dir.path(), kName, data);
  ASSERT_EQ(path, std::optional<std::string>(dir.path() + "/" + kName));
  EXPECT_EQ(read(*path), data);
  struct stat st {};
  ASSERT_EQ(::lstat(path->c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{kName}) << "no temporary file stays";
}

TEST(RuntimeFile, EachStartReplacesTheFileAndNothingPilesUp) {
  TempDir dir;
  for (const std::string data : {"first start", "second", "a third, longer than the others"}) {
    ASSERT_TRUE(rf::replace(dir.path(), kName, data));
    EXPECT_EQ(read(dir.path() + "/" + kName), data);
  }
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{kName});
}

TEST(RuntimeFile, ASymbolicLinkAtTheNameIsReplacedNotFollowed) {
  TempDir dir;
  TempDir elsewhere;
  const std::string target = elsewhere.path() + "/target";
  write(target, "not ours to change");
  const std::string path = dir.path() + "/" + kName;
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  // One at this copy's own temporary name too (left by an earlier process with the same id).
  const std::string temp = path + ".new-" + std::to_string(::getpid());
  ASSERT_EQ(::symlink(target.c_str(), temp.c_str()), 0);

  ASSERT_TRUE(rf::replace(dir.path(), kName, "icon"));
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read(path), "icon");
  EXPECT_EQ(read(target), "not ours to change");
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{kName});
}

TEST(RuntimeFile, TemporaryFilesOfKilledWritersAreRemovedThoseOfRunningOnesStay) {
  TempDir dir;
  const std::string prefix = std::string(kName) + ".new-";
  const std::string killed = prefix + std::to_string(ended_pid());
  const std::string running = prefix + std::to_string(::getppid());
  // Not written by this code: other names, and suffixes that are no process id.
  const std::set<std::string> foreign = {"other-file.new-1", prefix + "12ab", prefix, prefix + "-5",
                                         "com.vesk.brimvale.desktop-sim"};
  for (const auto& name : foreign) write(dir.path() + "/" + name, "x");
  write(dir.path() + "/" + killed, "half an ima");
  write(dir.path() + "/" + running, "being written");

  ASSERT_TRUE(rf::replace(dir.path(), kName, "icon"));
  std::set<std::string> expected = foreign;
  expected.insert(kName);
  expected.insert(running);
  EXPECT_EQ(entries(dir.path()), expected);
  EXPECT_EQ(read(dir.path() + "/" + running), "being written");
}

TEST(RuntimeFile, AFileThatCannotBePutInPlaceIsNoFileAndLeavesNothing) {
  TempDir dir;
  EXPECT_EQ(rf::replace(dir.path() + "/missing", kName, "icon"), std::nullopt);
  // A directory at the name: the rename fails, for root too.
  const std::string occupied = dir.path() + "/" + kName;
  ASSERT_EQ(::mkdir(occupied.c_str(), 0700), 0);
  EXPECT_EQ(rf::replace(dir.path(), kName, "icon"), std::nullopt);
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{kName});
  EXPECT_TRUE(entries(occupied).empty());
}

TEST(RuntimeFile, UserDirIsTheSessionsRuntimeDir) {
  EnvGuard runtime("XDG_RUNTIME_DIR");
  runtime.set("/run/user/4242");
  EXPECT_EQ(rf::user_dir(), std::optional<std::string>("/run/user/4242"));
}

}  // namespace
