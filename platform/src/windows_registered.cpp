// Registered window messages: one number per case-insensitive name for every process of a
// machine root, kept in <root>/run/window-messages (docs/named-objects.md).
#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "kernel_objects_internal.h"
#include "os/os.h"
#include "platform/errors.h"
#include "platform/machine_root.h"
#include "platform/windows.h"
#include "root_access.h"

namespace platform {
namespace {

// Numbers are given by line index from kFirstMessage, so the file holds at most kMessageCount
// names: index 0 gets kFirstMessage and index 0x3FFF the last number.
constexpr uint32_t kFirstMessage = 0xC000;
constexpr uint32_t kMessageCount = 0x4000;

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The line form of a name: bytes outside [A-Za-z0-9._-] as %XX, so a line never breaks.
std::string escaped(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '_' || c == '-';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      // A space (0x20) becomes "%20" and '%' itself becomes "%25", so unescaped() reads every
      // written line back byte for byte.
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string unescaped(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // A '%' without two hex digits after it is kept as it is. Only escaped() writes lines, and it
    // never leaves one like that.
    if (line[i] == '%' && i + 2 < line.size() && hexValue(line[i + 1]) >= 0 &&
        hexValue(line[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(line[i + 1]) * 16 + hexValue(line[i + 2]));
      i += 2;
    } else {
      out += line[i];
    }
  }
  return out;
}

// Looks the name up in the root's file under an exclusive lock, appending it when new.
uint32_t lookUp(const std::filesystem::path& file, const std::string& key, std::string_view name) {
  int fd = os::openAppendFile(file);
  if (fd < 0) {
    setLastError(err::kAccessDenied);
    return 0;
  }
  std::size_t size = 0;
  // Access is applied only while the file is still empty, that is, by the process that writes its
  // first line.
  if (os::regularFileSize(fd, &size) && size == 0) platform::detail::applyAccess(fd);
  uint32_t result = 0;
  std::string content;
  // The exclusive lock is held until the close. The read, the search and the append are therefore
  // one step across processes, so two processes never give one number to two names.
  if (os::lockFileExclusive(fd) && os::readWholeFile(fd, &content)) {
    uint32_t index = 0;
    std::size_t pos = 0;
    for (;;) {
      std::size_t end = content.find('\n', pos);
      if (end == std::string::npos) break;  // a line cut short by a writer that died
      // Lines are unescaped and lowered before the compare, so "Foo" and "FOO" share one number.
      if (lowered(unescaped(std::string_view(content).substr(pos, end - pos))) == key) {
        result = kFirstMessage + index;
        break;
      }
      ++index;
      pos = end + 1;
    }
    if (result == 0) {
      if (index >= kMessageCount) {
        setLastError(err::kNotEnoughMemory);
      } else {
        // A cut last line is closed with a newline first. For content "a\nb", "a" is index 0 and
        // "b" is cut; the new name gets its own line and index 2.
        std::string line = pos < content.size() ? "\n" : "";
        line += escaped(name) + "\n";
        if (pos < content.size()) ++index;  // the cut line keeps its number, unused
        if (index < kMessageCount && os::writeWholeBuffer(fd, line)) {
          result = kFirstMessage + index;
        } else {
          // Running out of numbers, including when the cut line took the last one, is reported as
          // kNotEnoughMemory; a failed write is reported as kCantWrite.
          setLastError(index < kMessageCount ? err::kCantWrite : err::kNotEnoughMemory);
        }
      }
    }
  } else {
    setLastError(err::kCantRead);
  }
  os::closeFile(fd);
  return result;
}

}  // namespace

uint32_t registerWindowMessage(std::string_view name) {
  if (name.empty()) {
    setLastError(err::kInvalidParameter);
    return 0;
  }
  if (const uint32_t error = detail::rootError()) {
    setLastError(error);
    return 0;
  }
  // The cache key starts with the file's path, so switching roots never returns another root's
  // numbers. Failures are not cached, so a later call tries the file again.
  static std::mutex cacheMutex;
  static std::map<std::string, uint32_t> cache;  // root + '\0' + lowered name
  const std::filesystem::path file = runDirectory() / "window-messages";
  const std::string key = lowered(name);
  const std::string cacheKey = file.string() + '\0' + key;
  // The lock is held across lookUp(), so threads of one process also reach the file one at a time.
  std::lock_guard lock(cacheMutex);
  if (auto it = cache.find(cacheKey); it != cache.end()) return it->second;
  uint32_t number = lookUp(file, key, name);
  if (number != 0) cache.emplace(cacheKey, number);
  return number;
}

}  // namespace platform
