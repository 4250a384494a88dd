// A machine root shared with a group (VELTRANE_GROUP, as the system root's units set it), and
// clients that run as other users: a member of the group, and someone outside it. The group is
// named by a numeric id no one uses, so no account or group is made on the machine. Taking
// another user's id needs the superuser; the tests skip without it.
#pragma once
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// Ids far above any account of the machine, distinct per test process (tests run in parallel).
inline gid_t sharedRootGroup() { return 3'000'000 + static_cast<gid_t>(::getpid() % 100'000) * 4; }
inline uid_t sharedRootMember() { return sharedRootGroup() + 1; }
inline uid_t sharedRootOutsider() { return sharedRootGroup() + 2; }

struct Identity {
  uid_t uid;
  std::vector<gid_t> groups;  // the first is the primary group
};

// Runs body in a child process as the identity; its exit status (100: the identity could not
// be taken, 200: the child did not exit).
template <typename Body>
int runAs(const Identity& who, Body body) {
  const pid_t child = ::fork();
  if (child == 0) {
    const std::vector<gid_t> extra(who.groups.begin() + 1, who.groups.end());
    if (::setgroups(extra.size(), extra.data()) != 0 || ::setgid(who.groups.front()) != 0 ||
        ::setuid(who.uid) != 0) {
      ::_exit(100);
    }
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// "" when the identity reaches every path (searches a directory, runs a program, reads any other
// file), else the first it cannot reach. A program of the build tree run as another user needs
// this: the tree may lie in a directory closed to them, such as root's home.
inline std::string unreachableFor(const Identity& who, const std::vector<std::filesystem::path>& paths) {
  std::vector<int> modes;
  for (const auto& path : paths) {
    struct stat info {};
    const bool searchOrRun = ::stat(path.c_str(), &info) == 0 &&
                             (S_ISDIR(info.st_mode) || (info.st_mode & 0111) != 0);
    modes.push_back(searchOrRun ? X_OK : R_OK);
  }
  const int code = runAs(who, [&] {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (::access(paths[i].c_str(), modes[i]) != 0) return static_cast<int>(std::min<std::size_t>(i + 1, 99));
    }
    return 0;
  });
  if (code == 0) return {};
  const std::string user = "user " + std::to_string(who.uid);
  if (code > 0 && code < 99) return paths[static_cast<std::size_t>(code - 1)].string() + " is out of reach of " + user;
  return "cannot tell what " + user + " reaches (status " + std::to_string(code) + ")";
}

// Sets VELTRANE_GROUP to sharedRootGroup() and gives it the root as the system units leave it
// (02770, the group's). "" when done, else why the test cannot run here.
inline std::string shareRoot(const std::filesystem::path& root) {
  if (::geteuid() != 0) return "taking another user's id in a client needs root";
  ::setenv("VELTRANE_GROUP", std::to_string(sharedRootGroup()).c_str(), 1);
  if (::chown(root.c_str(), static_cast<uid_t>(-1), sharedRootGroup()) != 0 ||
      ::chmod(root.c_str(), 02770) != 0) {
    return "cannot give " + root.string() + " to the group";
  }
  // Every directory above the root must let the clients through.
  for (auto dir = root.parent_path(); dir != dir.root_path(); dir = dir.parent_path()) {
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) {
      return dir.string() + " does not let other users through";
    }
  }
  return {};
}

}  // namespace testsupport
