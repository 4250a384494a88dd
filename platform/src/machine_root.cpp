#include "platform/machine_root.h"

#include <grp.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include "sharing_group.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

std::mutex g_rootMutex;
fs::path g_root;  // empty until first use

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
  std::error_code ec;
  if (!fs::create_directories(dir, ec)) return;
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

}  // namespace

std::optional<gid_t> detail::sharingGroup() {
  const char* name = std::getenv("VELTRANE_GROUP");
  if (!name || !*name) return std::nullopt;
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  if (::getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return found->gr_gid;
}

fs::path machineRoot() {
  std::lock_guard lock(g_rootMutex);
  if (g_root.empty()) {
    const char* env = std::getenv("VELTRANE_ROOT");
    g_root = fs::absolute(env && *env ? fs::path(env) : defaultRoot()).lexically_normal();
    makePrivateDirectory(g_root);
  }
  return g_root;
}

void setMachineRoot(const fs::path& root) {
  std::lock_guard lock(g_rootMutex);
  g_root = fs::absolute(root).lexically_normal();
  makePrivateDirectory(g_root);
  ::setenv("VELTRANE_ROOT", g_root.c_str(), 1);
}

fs::path runDirectory() {
  fs::path dir = machineRoot() / "run";
  makePrivateDirectory(dir);
  return dir;
}

fs::path objectDirectory() {
  fs::path dir = runDirectory() / "objects";
  makePrivateDirectory(dir);
  return dir;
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
