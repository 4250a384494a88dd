/*
 * Lists the driver and program files that a platform's flags select, and reads each file's size,
 * modification date and version strings for the File Information rows. PlatformFlagsFor turns an
 * operating system version into flags, and FileInfoPaths turns flags into Windows paths.
 * QueryFileInfo maps one of those paths to its host path, opens it and fills a FileInfo from fstat
 * and the file's version resource.
 */
#include "tray/file_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "platform/machine_root.h"
#include "platform/version_info.h"

namespace tray {

namespace {

// Owns one descriptor and closes it at scope end; a negative value is held but never closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

uint8_t PlatformFlagsFor(int platformId, unsigned major, unsigned minor, uint8_t current) {
  // Version 4.10 gives 5, while 4.0 gives 3.
  if (platformId == kPlatformWin9x) return major >= 4 && minor >= 10 ? 5 : 3;
  if (platformId == kPlatformNT && major == 4) return 0x30;
  if (platformId == kPlatformNT && major == 5) return 0x50;
  return current;
}

std::vector<std::string> FileInfoPaths(uint8_t flags, const std::string& s) {
  // Driver directory: bit 0x04 wins over 0x10. With s "C:\WINDOWS\SYSTEM", bit 0x04 gives
  // "C:\WINDOWS\SYSTEM32\Drivers"; this system's 0x30 has only 0x10 of the two, so d is s +
  // "\Drivers".
  const std::string d = flags & 0x04 ? s + "32\\Drivers" : flags & 0x10 ? s + "\\Drivers" : s;
  std::vector<std::string> out;
  auto add = [&](const std::string& dir, std::initializer_list<const char*> names) {
    for (const char* n : names) out.push_back(dir + "\\" + n);
  };
  // The first two drivers sit in s itself when bit 0x01 is set, else in d.
  add(flags & 0x01 ? s : d, {"tolveser.sys", "ztvptr.sys"});
  if (flags & 0x20) add(d, {"usbd.sys", "usbhub.sys", "usbhid.sys", "lptbridge.sys"});
  if ((flags & 0x40) && !(flags & 0x20)) add(s, {"tolvecoinstaller.dll"});
  // With neither 0x20 nor 0x40, the other driver set goes in, plus ntkern.vxd under s\vmm32. For
  // 0x30 the list runs 2 + 4 + 10 = 16 paths.
  if (!(flags & 0x20) && !(flags & 0x40)) {
    add(d, {"uhcd.sys", "openhci.sys", "usbhub.sys", "usbd.sys"});
    out.push_back(s + "\\vmm32\\ntkern.vxd");
  }
  if (flags & 0x01) add(s, {"ztvport.vxd", "ztvpenum.vxd", "ztvptrci.dll"});
  add(s, {"ztvptrmn.dll", "ztvptrin.dll", "tolvevdd.dll", "tolveui.dll", "hublink.dll",
          "tolvehub.exe", "ztvusb.exe", "hubscope.exe", "ztvusbui.exe", "ztvflash.exe"});
  return out;
}

bool QueryFileInfo(const std::string& windowsPath, FileInfo* out) {
  *out = {};
  const auto path = platform::hostPath(windowsPath);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));  // closed on every way out
  if (fd.get() < 0) return false;
  struct stat st {};
  // Only regular files give a row; a directory or device at the path gives false.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d", static_cast<int>(st.st_size));
  out->size = buf;
  // Local time in the old file system's packed form: years 1980 to 2107, seconds in 2-second steps.
  std::tm local{};
  // A year outside 1980 to 2107 (tm_year 80 to 207) gives no row. Seconds round down to even, so
  // 12:34:57 shows as 12:34:56.
  if (!localtime_r(&st.st_mtime, &local) || local.tm_year < 80 || local.tm_year > 207) return false;
  std::snprintf(buf, sizeof buf, "%02d/%02d/%d %02d:%02d:%02d", local.tm_mon + 1, local.tm_mday,
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec / 2 * 2);
  out->date = buf;
  std::vector<uint8_t> block;
  if (platform::version::fileVersionInfoSize(path) != 0 &&
      platform::version::fileVersionInfo(path, &block)) {
    // Only the first translation is used; its two numbers form the 8-hex-digit key, e.g. 0x0409
    // and 0x04b0 give "040904b0".
    const auto t = platform::version::translations(block);
    if (!t.empty()) {
      char lang[16];
      std::snprintf(lang, sizeof lang, "%04x%04x", t[0].first, t[0].second);
      std::string text;
      // An empty string counts as missing, so the field stays empty.
      if (platform::version::queryValue(
              block, std::string("\\StringFileInfo\\") + lang + "\\FileVersion", &text) &&
          !text.empty()) {
        out->version = text;
      }
      text.clear();
      if (platform::version::queryValue(
              block, std::string("\\StringFileInfo\\") + lang + "\\FileDescription", &text) &&
          !text.empty()) {
        out->description = text;
      }
    }
  }
  return true;
}

}  // namespace tray
