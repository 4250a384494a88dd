// Users, groups and the access of the machine root's files and directories.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "os/os.h"

namespace platform::os {
namespace {

// Only OwnerAndGroup gets the group mode; any other Sharing value gets the owner-only mode.
mode_t modeOf(Sharing sharing, mode_t ownerOnly, mode_t withGroup) {
  return sharing == Sharing::OwnerAndGroup ? withGroup : ownerOnly;
}

}  // namespace

uint32_t effectiveUserId() { return static_cast<uint32_t>(::geteuid()); }
uint32_t realUserId() { return static_cast<uint32_t>(::getuid()); }

// The effective group is checked first, then the supplementary list. getgroups(0) gives the count,
// and the second call may fill fewer, so the vector is cut to what it returned; any failure counts
// as not in the group.
bool processInGroup(uint32_t groupId) {
  const auto group = static_cast<gid_t>(groupId);
  if (::getegid() == group) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  if (got <= 0) return false;
  groups.resize(static_cast<std::size_t>(got));
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

// Uses a fixed 16 KiB buffer. An unknown name, an error or an entry too big for the buffer returns
// false and leaves groupId untouched.
bool groupNamed(const std::string& name, uint32_t* groupId) {
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return false;
  }
  *groupId = static_cast<uint32_t>(found->gr_gid);
  return true;
}

// Returns an empty string for an unknown user or a failed lookup.
std::string userNameOf(uint32_t userId) {
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(static_cast<uid_t>(userId), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      !found) {
    return {};
  }
  return found->pw_name;
}

// Falls back to the primary group alone when the user has no name. When 64 entries are too few,
// getgrouplist reports the needed count, so one resized retry follows; if that fails too, the
// fallback is kept.
Identity identityOf(uint32_t userId, uint32_t groupId) {
  Identity who{userId, groupId, {groupId}};
  const std::string name = userNameOf(userId);
  if (name.empty()) return who;
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  if (::getgrouplist(name.c_str(), static_cast<gid_t>(groupId), groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(name.c_str(), static_cast<gid_t>(groupId), groups.data(), &count) < 0)
      return who;
  }
  groups.resize(static_cast<std::size_t>(count));
  who.groups.assign(groups.begin(), groups.end());
  return who;
}

// The order matters: groups must be changed while the process still may, before setresuid gives up
// its user. Only the first 256 groups are applied.
bool takeIdentity(const Identity& who) {
  gid_t groups[256];
  const std::size_t count = std::min<std::size_t>(who.groups.size(), 256);
  for (std::size_t i = 0; i < count; ++i) groups[i] = static_cast<gid_t>(who.groups[i]);
  return ::setgroups(count, groups) == 0 &&
         ::setresgid(who.groupId, who.groupId, who.groupId) == 0 &&
         ::setresuid(who.userId, who.userId, who.userId) == 0;
}

bool mayWriteDirectory(const std::filesystem::path& directory) {
  return ::access(directory.c_str(), W_OK | X_OK) == 0;
}

// followLink picks stat, which describes a link's target, or lstat, which describes the link
// itself; out is untouched on failure.
bool pathFacts(const std::filesystem::path& path, bool followLink, PathFacts* out) {
  struct stat info {};
  if ((followLink ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0) return false;
  out->isDirectory = S_ISDIR(info.st_mode);
  out->ownerId = static_cast<uint32_t>(info.st_uid);
  out->groupId = static_cast<uint32_t>(info.st_gid);
  out->writableByGroup = (info.st_mode & S_IWGRP) != 0;
  out->writableByOthers = (info.st_mode & S_IWOTH) != 0;
  return true;
}

bool makePrivateDirectory(const std::filesystem::path& path) {
  return ::mkdir(path.c_str(), 0700) == 0;
}

bool setGroupOf(const std::filesystem::path& path, uint32_t groupId) {
  return ::chown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(groupId)) == 0;
}

bool setGroupOfFile(int fd, uint32_t groupId) {
  return ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(groupId)) == 0;
}

bool setDirectorySharing(const std::filesystem::path& path, Sharing sharing) {
  // Directories get 0700 or 02770, where the setgid bit makes new entries take the directory's
  // group; files get 0600 or 0660.
  return ::chmod(path.c_str(), modeOf(sharing, 0700, 02770)) == 0;
}

bool setFileSharing(const std::filesystem::path& path, Sharing sharing) {
  return ::chmod(path.c_str(), modeOf(sharing, 0600, 0660)) == 0;
}

bool setOpenFileSharing(int fd, Sharing sharing) {
  return ::fchmod(fd, modeOf(sharing, 0600, 0660)) == 0;
}

}  // namespace platform::os
