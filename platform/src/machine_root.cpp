#include "platform/machine_root.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

#include "os/os.h"
#include "platform/errors.h"
#include "platform/thread_safety.h"
#include "root_access.h"
#include "sharing_group.h"

namespace fs = std::filesystem;

#ifndef VELTRANE_MACHINE_CONFIG
#define VELTRANE_MACHINE_CONFIG "/etc/veltrane310/veltrane310.conf"
#endif

namespace platform {
namespace {

constexpr const char* kMachineConfigFile = VELTRANE_MACHINE_CONFIG;

sync::Mutex g_rootMutex;
fs::path g_root VT_GUARDED_BY(g_rootMutex);  // empty until first use
// Why the machine's configuration cannot name the root, when the root was to come from it.
std::string g_configProblem VT_GUARDED_BY(g_rootMutex);

// The machine's own choice of root, for every user of a till: /etc/veltrane310/veltrane310.conf,
// lines "root=DIR" (absolute) and optionally "group=GROUP" (the root's sharing group); '#'
// begins a comment. VELTRANE_CONFIG names another file: it can only choose a root, which
// VELTRANE_ROOT does anyway.
struct MachineConfig {
  bool present = false;  // the file exists
  fs::path file;
  fs::path root;
  std::string group;
  std::string problem;  // "" when the file is usable
};

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

MachineConfig readMachineConfig() {
  MachineConfig config;
  const char* named = std::getenv("VELTRANE_CONFIG");
  config.file = named && *named ? fs::path(named) : fs::path(kMachineConfigFile);
  std::ifstream in(config.file);
  if (!in) {
    const int error = errno;
    std::error_code ec;
    if (!fs::exists(config.file, ec) && !ec) return config;  // no machine-wide root
    config.present = true;
    config.problem = "cannot read " + config.file.string() + ": " + std::strerror(error);
    return config;
  }
  config.present = true;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string text = trimmed(line.substr(0, line.find('#')));
    if (text.empty()) continue;
    const auto equals = text.find('=');
    const std::string key = equals == std::string::npos ? text : trimmed(text.substr(0, equals));
    const std::string value = equals == std::string::npos ? "" : trimmed(text.substr(equals + 1));
    const std::string where = config.file.string() + " line " + std::to_string(number) + ": ";
    if (equals == std::string::npos || value.empty()) {
      config.problem = where + "\"" + text + "\" is not NAME=VALUE";
    } else if (key == "root") {
      if (value[0] != '/')
        config.problem = where + "root must be an absolute path, not \"" + value + "\"";
      config.root = fs::path(value).lexically_normal();
    } else if (key == "group") {
      config.group = value;
    } else {
      config.problem = where + "unknown setting \"" + key + "\" (root and group are known)";
    }
    if (!config.problem.empty()) return config;
  }
  if (config.root.empty()) config.problem = config.file.string() + " names no root (root=DIR)";
  return config;
}

// Read once: every call of one process sees the same machine.
const MachineConfig& machineConfig() {
  static const MachineConfig config = readMachineConfig();
  return config;
}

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
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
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
    fs::path chosen;
    if (env && *env) {
      chosen = env;
    } else if (const MachineConfig& config = machineConfig(); config.present) {
      // A broken configuration refuses every root rather than quietly using a private one.
      g_configProblem = config.problem;
      chosen = config.problem.empty() ? config.root : defaultRoot();
    } else {
      chosen = defaultRoot();
    }
    g_root = fs::absolute(chosen).lexically_normal();
  }
  return g_root;
}

std::string configProblem() {
  resolvedRoot();
  sync::LockGuard lock(g_rootMutex);
  return g_configProblem;
}

// The root's own problem, then that of its run and objects directories where they exist.
std::string rootProblem(const fs::path& root) {
  if (std::string problem = configProblem(); !problem.empty()) return problem;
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
  if (!name || !*name) {
    // The configuration's group belongs to its root, however that root was named (the services
    // it starts are given it as VELTRANE_ROOT).
    const MachineConfig& config = machineConfig();
    if (config.group.empty() || !config.problem.empty() || config.root != machineRoot()) {
      return std::nullopt;
    }
    name = config.group.c_str();
  }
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
  if (socket.is_absolute() &&
      !prepareSocketDirectory(socket.parent_path(), group, &shared, error)) {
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

std::optional<os::Identity> detail::rootOwnerIdentity() {
  if (os::effectiveUserId() != 0) return std::nullopt;
  os::PathFacts facts;
  if (!os::pathFacts(resolvedRoot(), true, &facts) || !facts.isDirectory || facts.ownerId == 0) {
    return std::nullopt;
  }
  // Only a root the superuser may use (shared with VELTRANE_GROUP): any other stays refused.
  if (!rootProblem(resolvedRoot()).empty()) return std::nullopt;
  return os::identityOf(facts.ownerId, facts.groupId);
}

bool actAsRootOwner(std::string* error) {
  const std::optional<os::Identity> owner = detail::rootOwnerIdentity();
  if (!owner) return true;
  if (os::takeIdentity(*owner)) return true;
  const int e = errno;
  const std::string name = os::userNameOf(owner->userId);
  *error = "cannot act as " + (name.empty() ? "uid " : name + ", uid ") +
           std::to_string(owner->userId) + ", the owner of the machine root " +
           resolvedRoot().string() + ": " + std::strerror(e);
  return false;
}

void setMachineRoot(const fs::path& root) {
  sync::LockGuard lock(g_rootMutex);
  g_root = fs::absolute(root).lexically_normal();
  g_configProblem.clear();
  os::setEnvironment("VELTRANE_ROOT", g_root.string());
}

bool createMachineRoot() {
  const fs::path root = resolvedRoot();
  if (!configProblem().empty()) return false;  // no private root in place of the machine's
  std::error_code ec;
  if (!fs::exists(root, ec)) {
    fs::create_directories(root.parent_path(), ec);
    makePrivateDirectory(root);
  }
  return machineRootProblem().empty();
}

std::string machineRootProblem() {
  const fs::path root = resolvedRoot();
  if (std::string problem = configProblem(); !problem.empty()) {
    return "the machine's configuration is unusable: " + problem +
           " (set it right, or name a root with --root or VELTRANE_ROOT)";
  }
  std::string problem = rootProblem(root);
  if (problem.empty()) return {};
  os::PathFacts facts;
  if (!os::pathFacts(root, true, &facts) && errno == ENOENT) {
    // The nearest directory that is there decides whether starting a service can make it.
    fs::path above = root.parent_path();
    std::error_code ec;
    while (above.has_relative_path() && !fs::exists(above, ec)) above = above.parent_path();
    if (!os::mayWriteDirectory(above)) {
      return "there is no machine root at " + root.string() + ", and you (uid " +
             std::to_string(os::effectiveUserId()) + ") cannot make it: " + above.string() +
             " is not writable for you. Ask the administrator to set it up (docs/install.md), "
             "or use a directory of your own (--root or VELTRANE_ROOT)";
    }
    return "there is no machine root at " + root.string() +
           " (starting the Spooler service makes one: vtspool start)";
  }
  return "the machine root " + root.string() + " is refused: " + problem +
         ". Use a directory of your own (--root or VELTRANE_ROOT)";
}

uint32_t detail::rootError() {
  const fs::path root = resolvedRoot();
  if (!configProblem().empty()) return err::kInvalidData;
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
  const bool absolute =
      text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
  if (!absolute) return fs::path(std::string(windowsPath));

  const fs::path drive =
      machineRoot() /
      std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(text[0]))));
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
  const fs::path file =
      os::fileOfModuleContaining(reinterpret_cast<const void*>(&libraryDirectory));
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
