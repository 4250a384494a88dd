#include "platform/machine_root.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "os/os.h"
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
  return fs::temp_directory_path() / ("veltrane-" + std::to_string(os::realUserId()));
}

// Gives the directory to the group, when there is one, or leaves it its owner's alone; whether
// the group has it.
bool shareDirectory(const fs::path& dir, const std::optional<uint32_t>& group) {
  const bool shared = group && os::setGroupOf(dir, *group);
  // Not checked: the root's checks refuse a directory whose mode is left wrong.
  static_cast<void>(
      os::setDirectorySharing(dir, shared ? os::Sharing::OwnerAndGroup : os::Sharing::OwnerOnly));
  return shared;
}

// Owner only; with a sharing group, that group too (set-group-id, so what is made inside
// belongs to the group as well). Never every local user.
void makePrivateDirectory(const fs::path& dir) {
  if (os::makePrivateDirectory(dir)) shareDirectory(dir, detail::sharingGroup());
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Another user's directory may serve when it is the sharing group's and this process belongs to
// that group: only members (and the superuser) can give a directory to a group.
bool sharedWithUs(const os::PathFacts& facts) {
  const std::optional<uint32_t> group = detail::sharingGroup();
  return group && facts.groupId == *group &&
         (os::effectiveUserId() == 0 || os::processInGroup(*group));
}

// Why dir may not serve as a directory of this user's root, or "" when it may. The root itself
// may be reached through a symbolic link; the directories inside it may not.
std::string directoryProblem(const fs::path& dir, bool followLink) {
  os::PathFacts facts;
  if (!os::pathFacts(dir, followLink, &facts)) {
    if (errno == ENOENT) return dir.string() + " does not exist";
    return dir.string() + ": " + std::strerror(errno);
  }
  if (!facts.isDirectory) return dir.string() + " is not a directory";
  if (facts.ownerId != os::effectiveUserId() && !sharedWithUs(facts)) {
    return dir.string() + " belongs to another user (uid " + std::to_string(facts.ownerId) + ")";
  }
  if (facts.writableByOthers) return dir.string() + " can be written by every user";
  const std::optional<uint32_t> group = detail::sharingGroup();
  if (facts.writableByGroup && (!group || facts.groupId != *group)) {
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
    os::PathFacts facts;
    if (!os::pathFacts(dir, false, &facts) && errno == ENOENT) break;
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
bool prepareSocketDirectory(const fs::path& dir, const std::optional<uint32_t>& group, bool* shared,
                            std::string* error) {
  makePrivateDirectory(dir);
  os::PathFacts facts;
  if (!os::pathFacts(dir, false, &facts) || !facts.isDirectory ||
      facts.ownerId != os::effectiveUserId()) {
    *error = "cannot use " + dir.string() + " for the socket: it is missing or not this user's";
    return false;
  }
  *shared = shareDirectory(dir, group);
  return true;
}

}  // namespace

std::optional<uint32_t> detail::sharingGroup() {
  const char* name = std::getenv("VELTRANE_GROUP");
  if (!name || !*name) return std::nullopt;
  // A numeric id names the group whether or not the group database knows it.
  unsigned id = 0;
  const char* end = name + std::strlen(name);
  if (auto [last, ec] = std::from_chars(name, end, id); ec == std::errc() && last == end) {
    return static_cast<uint32_t>(id);
  }
  uint32_t group = 0;
  if (!os::groupNamed(name, &group)) return std::nullopt;
  return group;
}

std::optional<unsigned> machineRootGroup() {
  const std::optional<uint32_t> group = detail::sharingGroup();
  if (!group) return std::nullopt;
  return static_cast<unsigned>(*group);
}

bool peerAdministersRoot(const PeerCredentials& peer) {
  return peer.uid == os::effectiveUserId() || peer.uid == 0;
}

bool peerMayUseRoot(int socketFd, PeerCredentials* peer) {
  os::SocketPeer socketPeer;
  if (!os::socketPeer(socketFd, &socketPeer)) return false;
  const PeerCredentials who{socketPeer.processId, socketPeer.userId, socketPeer.groupId};
  if (peer) *peer = who;
  if (peerAdministersRoot(who)) return true;
  const std::optional<uint32_t> group = detail::sharingGroup();
  if (!group) return false;
  if (socketPeer.groupId == *group) return true;
  // The peer's supplementary groups as they were when it connected.
  std::vector<uint32_t> groups;
  if (!os::socketPeerGroups(socketFd, &groups)) return false;
  return std::find(groups.begin(), groups.end(), *group) != groups.end();
}

void shareWithRootGroup(int fd) {
  const std::optional<uint32_t> group = detail::sharingGroup();
  const bool shared = group && os::setGroupOfFile(fd, *group);
  // A mode that cannot be set leaves the file as it was made: owner only.
  static_cast<void>(
      os::setOpenFileSharing(fd, shared ? os::Sharing::OwnerAndGroup : os::Sharing::OwnerOnly));
}

int listenOnRootSocket(const fs::path& socket, std::string* error) {
  const std::string path = socket.string();
  if (!os::fitsLocalSocket(socket)) {
    *error = "the socket path is too long: " + path;
    return -1;
  }
  const std::optional<uint32_t> group = detail::sharingGroup();
  bool shared = group.has_value();
  // A relative name lives in the working directory, which its caller has prepared.
  if (socket.is_absolute() && !prepareSocketDirectory(socket.parent_path(), group, &shared, error)) {
    return -1;
  }

  // A socket an earlier run left behind goes; no file there is no failure.
  static_cast<void>(os::removeFile(socket));
  // Owner only from the start: no moment in which others could connect.
  const int fd = os::bindLocalSocket(socket);
  bool ok = fd >= 0;
  if (ok && shared && os::setGroupOf(socket, *group)) {
    ok = os::setFileSharing(socket, os::Sharing::OwnerAndGroup);
  }
  ok = ok && os::listenOnSocket(fd, 64);
  if (!ok) {
    *error = "cannot listen on " + path + ": " + std::strerror(errno);
    if (fd >= 0) os::closeFile(fd);
    return -1;
  }
  return fd;
}

fs::path machineRoot() { return resolvedRoot(); }

void setMachineRoot(const fs::path& root) {
  sync::LockGuard lock(g_rootMutex);
  g_root = fs::absolute(root).lexically_normal();
  os::setEnvironment("VELTRANE_ROOT", g_root.string());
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
  os::PathFacts facts;
  if (!os::pathFacts(root, true, &facts) && errno == ENOENT) {
    return "there is no machine root at " + root.string() +
           " (starting the Spooler service makes one: vtspool start)";
  }
  return "the machine root " + root.string() + " is refused: " + problem +
         ". Use a directory of your own (--root or VELTRANE_ROOT)";
}

uint32_t detail::rootError() {
  const fs::path root = resolvedRoot();
  if (rootProblem(root).empty()) return err::kSuccess;
  os::PathFacts facts;
  return !os::pathFacts(root, true, &facts) && errno == ENOENT ? err::kPathNotFound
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

fs::path hostPathForWriting(std::string_view windowsPath, std::string* problem) {
  if (std::string why = machineRootProblem(); !why.empty()) {
    *problem = std::move(why);
    return {};
  }
  fs::path path = hostPath(windowsPath);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) {
    *problem = "cannot make " + path.parent_path().string() + ": " + ec.message();
    return {};
  }
  return path;
}

namespace {

// <prefix>/lib, the directory the platform library was loaded from.
fs::path libraryDirectory() {
  const fs::path file = os::fileOfModuleContaining(reinterpret_cast<const void*>(&libraryDirectory));
  if (file.empty()) return {};
  return fs::canonical(file).parent_path();
}

}  // namespace

// The build tree has no libexec/ and no lib/veltrane310, so its own layout is the fallback.
fs::path programDirectory() {
  const fs::path lib = libraryDirectory();
  if (lib.empty()) return fs::current_path();
  std::error_code ec;
  const fs::path installed = lib.parent_path() / "libexec" / "veltrane310";
  if (fs::is_directory(installed, ec)) return installed;
  return lib.parent_path() / "bin";
}

fs::path privateLibraryDirectory() {
  const fs::path lib = libraryDirectory();
  if (lib.empty()) return fs::current_path();
  std::error_code ec;
  const fs::path installed = lib / "veltrane310";
  if (fs::is_directory(installed, ec)) return installed;
  return lib;
}

}  // namespace platform
