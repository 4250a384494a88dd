#include "platform/machine_root.h"

#include <grp.h>

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <span>
#include <system_error>
#include <vector>

#include "platform/errors.h"
#include "root_access.h"
#include "sharing_group.h"
#include "platform/thread_safety.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

sync::Mutex g_rootMutex;
fs::path g_root VT_GUARDED_BY(g_rootMutex);  // empty until first use

fs::path defaultRoot() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state) {
    return fs::path(state) / "veltrane";
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return fs::path(home) / ".local" / "state" / "veltrane";
  }
  return fs::temp_directory_path() / ("veltrane-" + std::to_string(getuid()));
}

// Owner only; with a sharing group, that group too (set-group-id, so what is made inside
// belongs to the group as well). Never every local user.
void makePrivateDirectory(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0) return;
  const std::optional<gid_t> group = detail::sharingGroup();
  if (group && ::chown(dir.c_str(), static_cast<uid_t>(-1), *group) == 0) {
    ::chmod(dir.c_str(), 02770);
  } else {
    ::chmod(dir.c_str(), 0700);
  }
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool inGroups(gid_t group, std::span<const gid_t> groups) {
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

// Whether this process is a member of the group (its own, or a supplementary one).
bool processInGroup(gid_t group) {
  if (::getegid() == group) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  return got > 0 && inGroups(group, std::span(groups.data(), static_cast<std::size_t>(got)));
}

// Another user's directory may serve when it is the sharing group's and this process belongs to
// that group: only members (and the superuser) can give a directory to a group.
bool sharedWithUs(const struct stat& info) {
  const std::optional<gid_t> group = detail::sharingGroup();
  return group && info.st_gid == *group && (::geteuid() == 0 || processInGroup(*group));
}

// Why dir may not serve as a directory of this user's root, or "" when it may. The root itself
// may be reached through a symbolic link; the directories inside it may not.
std::string directoryProblem(const fs::path& dir, bool followLink) {
  struct stat info {};
  if ((followLink ? ::stat(dir.c_str(), &info) : ::lstat(dir.c_str(), &info)) != 0) {
    if (errno == ENOENT) return dir.string() + " does not exist";
    return dir.string() + ": " + std::strerror(errno);
  }
  if (!S_ISDIR(info.st_mode)) return dir.string() + " is not a directory";
  if (info.st_uid != ::geteuid() && !sharedWithUs(info)) {
    return dir.string() + " belongs to another user (uid " + std::to_string(info.st_uid) + ")";
  }
  if (info.st_mode & S_IWOTH) return dir.string() + " can be written by every user";
  const std::optional<gid_t> group = detail::sharingGroup();
  if ((info.st_mode & S_IWGRP) && (!group || info.st_gid != *group)) {
    return dir.string() + " can be written by its group, which is not VELTRANE_GROUP";
  }
  return {};
}

fs::path resolvedRoot() {
  sync::LockGuard lock(g_rootMutex);
  if (g_root.empty()) {
    const char* env = std::getenv("VELTRANE_ROOT");
    g_root = fs::absolute(env && *env ? fs::path(env) : defaultRoot()).lexically_normal();
  }
  return g_root;
}

// The root's own problem, then that of its run and objects directories where they exist.
std::string rootProblem(const fs::path& root) {
  if (std::string problem = directoryProblem(root, true); !problem.empty()) return problem;
  for (const fs::path& dir : {root / "run", root / "run" / "objects"}) {
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0 && errno == ENOENT) break;
    if (std::string problem = directoryProblem(dir, false); !problem.empty()) return problem;
  }
  return {};
}

// A directory of the root, made when missing, once the root is found usable.
fs::path directoryOfRoot(const fs::path& dir) {
  if (rootProblem(resolvedRoot()).empty()) makePrivateDirectory(dir);
  return dir;
}

// The directory of a service's socket as the root's own directories are; one made by an older
// run is set right. *shared: whether the group was given it.
bool prepareSocketDirectory(const fs::path& dir, const std::optional<gid_t>& group, bool* shared,
                            std::string* error) {
  makePrivateDirectory(dir);
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    *error = "cannot use " + dir.string() + " for the socket: it is missing or not this user's";
    return false;
  }
  *shared = group && ::chown(dir.c_str(), static_cast<uid_t>(-1), *group) == 0;
  ::chmod(dir.c_str(), *shared ? 02770 : 0700);
  return true;
}

}  // namespace

std::optional<gid_t> detail::sharingGroup() {
  const char* name = std::getenv("VELTRANE_GROUP");
  if (!name || !*name) return std::nullopt;
  // A numeric id names the group whether or not the group database knows it.
  unsigned id = 0;
  const char* end = name + std::strlen(name);
  if (auto [last, ec] = std::from_chars(name, end, id); ec == std::errc() && last == end) {
    return static_cast<gid_t>(id);
  }
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  if (::getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return found->gr_gid;
}

std::optional<unsigned> machineRootGroup() {
  const std::optional<gid_t> group = detail::sharingGroup();
  if (!group) return std::nullopt;
  return static_cast<unsigned>(*group);
}

bool peerAdministersRoot(const PeerCredentials& peer) {
  return peer.uid == ::geteuid() || peer.uid == 0;
}

bool peerMayUseRoot(int socketFd, PeerCredentials* peer) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  const PeerCredentials who{credentials.pid, credentials.uid, credentials.gid};
  if (peer) *peer = who;
  if (peerAdministersRoot(who)) return true;
  const std::optional<gid_t> group = detail::sharingGroup();
  if (!group) return false;
  if (credentials.gid == *group) return true;
  // The peer's supplementary groups as they were when it connected.
  std::vector<gid_t> groups(64);
  socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) != 0) {
    if (errno != ERANGE) return false;
    groups.resize(size / sizeof(gid_t));
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) != 0) return false;
  }
  return inGroups(*group, std::span(groups.data(), size / sizeof(gid_t)));
}

void shareWithRootGroup(int fd) {
  mode_t mode = 0600;
  const std::optional<gid_t> group = detail::sharingGroup();
  if (group && ::fchown(fd, static_cast<uid_t>(-1), *group) == 0) mode = 0660;
  ::fchmod(fd, mode);
}

int listenOnRootSocket(const fs::path& socket, std::string* error) {
  const std::string path = socket.string();
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) {
    *error = "the socket path is too long: " + path;
    return -1;
  }
  const std::optional<gid_t> group = detail::sharingGroup();
  bool shared = group.has_value();
  // A relative name lives in the working directory, which its caller has prepared.
  if (socket.is_absolute() && !prepareSocketDirectory(socket.parent_path(), group, &shared, error)) {
    return -1;
  }

  ::unlink(path.c_str());
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Owner only (0600) from the start: no moment in which others could connect.
  const mode_t old = ::umask(0177);
  bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::umask(old);
  if (ok && shared && ::chown(path.c_str(), static_cast<uid_t>(-1), *group) == 0) {
    ok = ::chmod(path.c_str(), 0660) == 0;
  }
  ok = ok && ::listen(fd, 64) == 0;
  if (!ok) {
    *error = "cannot listen on " + path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

fs::path machineRoot() { return resolvedRoot(); }

void setMachineRoot(const fs::path& root) {
  sync::LockGuard lock(g_rootMutex);
  g_root = fs::absolute(root).lexically_normal();
  ::setenv("VELTRANE_ROOT", g_root.c_str(), 1);
}

bool createMachineRoot() {
  const fs::path root = resolvedRoot();
  std::error_code ec;
  if (!fs::exists(root, ec)) {
    fs::create_directories(root.parent_path(), ec);
    makePrivateDirectory(root);
  }
  return machineRootProblem().empty();
}

std::string machineRootProblem() {
  const fs::path root = resolvedRoot();
  std::string problem = rootProblem(root);
  if (problem.empty()) return {};
  struct stat info {};
  if (::stat(root.c_str(), &info) != 0 && errno == ENOENT) {
    return "there is no machine root at " + root.string() +
           " (starting the Spooler service makes one: vtspool start)";
  }
  return "the machine root " + root.string() + " is refused: " + problem +
         ". Use a directory of your own (--root or VELTRANE_ROOT)";
}

uint32_t detail::rootError() {
  const fs::path root = resolvedRoot();
  if (rootProblem(root).empty()) return err::kSuccess;
  struct stat info {};
  return ::stat(root.c_str(), &info) != 0 && errno == ENOENT ? err::kPathNotFound
                                                             : err::kAccessDenied;
}

fs::path runDirectory() { return directoryOfRoot(machineRoot() / "run"); }

fs::path objectDirectory() {
  runDirectory();
  return directoryOfRoot(machineRoot() / "run" / "objects");
}

std::string systemDirectory() { return "C:\\WINNT\\system32"; }

fs::path hostPath(std::string_view windowsPath) {
  std::string text(windowsPath);
  std::replace(text.begin(), text.end(), '/', '\\');
  const bool absolute = text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) &&
                        text[1] == ':';
  if (!absolute) return fs::path(std::string(windowsPath));

  const fs::path drive =
      machineRoot() / std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(text[0]))));
  fs::path result = drive;
  std::size_t pos = 2;
  while (pos < text.size()) {
    std::size_t next = text.find('\\', pos);
    if (next == std::string::npos) next = text.size();
    std::string part = text.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // As on Windows, ".." stops at the drive's root: no path leaves its drive.
      if (result != drive) result = result.parent_path();
      continue;
    }
    // Windows names are case-insensitive: reuse an entry that exists under another case.
    std::error_code ec;
    fs::path chosen = result / part;
    if (!fs::exists(chosen, ec)) {
      for (const auto& entry : fs::directory_iterator(result, ec)) {
        if (equalsNoCase(entry.path().filename().string(), part)) {
          chosen = entry.path();
          break;
        }
      }
    }
    result = chosen;
  }
  return result;
}

fs::path programDirectory() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&programDirectory), &info) && info.dli_fname) {
    fs::path lib = fs::canonical(info.dli_fname);
    return lib.parent_path().parent_path() / "bin";
  }
  return fs::current_path();
}

}  // namespace platform
