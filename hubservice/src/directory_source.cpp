// The fixture reader: a directory shaped like sysfs, read file by file. Anything missing or
// vanishing between two reads is left out; nothing outside the directory is followed.
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "hubservice/usb_source.h"

namespace hubservice {
namespace {

namespace fs = std::filesystem;

// Attribute files are short; a longer one (or a directory, a fifo) is not an attribute.
constexpr std::size_t kMaxAttribute = 4096;

bool readAttribute(const fs::path& file, std::string* out) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return false;
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string text(kMaxAttribute + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxAttribute) return false;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  *out = std::move(text);
  return true;
}

bool inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

SysEntry readEntry(const fs::path& dir, const std::vector<std::string>& names) {
  SysEntry e;
  e.sysname = dir.filename().string();
  e.parent = dir.parent_path().filename().string();
  for (const auto& name : names) {
    std::string value;
    if (readAttribute(dir / name, &value)) e.attrs.emplace(name, std::move(value));
  }
  std::error_code ec;
  fs::path driver = fs::read_symlink(dir / "driver", ec);
  if (!ec) e.driver = driver.filename().string();
  return e;
}

class DirectorySource final : public UsbSource {
 public:
  DirectorySource(fs::path root, int inotifyFd) : root_(std::move(root)), fd_(inotifyFd) {}
  ~DirectorySource() override {
    if (fd_ >= 0) ::close(fd_);
  }

  SysSnapshot read() override {
    SysSnapshot snap;
    std::error_code ec;
    const fs::path list = root_ / "bus" / "usb" / "devices";
    std::vector<fs::path> links;
    for (fs::directory_iterator it(list, ec), end; !ec && it != end; it.increment(ec)) links.push_back(it->path());
    std::sort(links.begin(), links.end());
    for (const auto& link : links) {
      std::error_code e2;
      fs::path dir = fs::canonical(link, e2);
      if (e2 || !inside(root_, dir) || !fs::is_directory(dir, e2)) continue;
      SysEntry entry = readEntry(dir, usbAttributeNames());
      entry.sysname = link.filename().string();
      if (entry.sysname.rfind("usb", 0) == 0) {
        fs::path parent = dir.parent_path();
        if (inside(root_, parent) && parent != root_) {
          SysEntry pci = readEntry(parent, controllerAttributeNames());
          snap.parents.emplace(pci.sysname, std::move(pci));
        }
      }
      snap.usb.push_back(std::move(entry));
    }
    return snap;
  }

  int changeDescriptor() override { return fd_; }

  bool takeChanges() override {
    alignas(inotify_event) char buffer[4096];
    bool changed = false;
    for (;;) {
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      changed = true;
    }
    return changed;
  }

 private:
  fs::path root_;
  int fd_;
};

}  // namespace

std::unique_ptr<UsbSource> makeDirectorySource(const fs::path& root, std::string* error) {
  std::error_code ec;
  fs::path canonical = fs::canonical(root, ec);
  const fs::path list = canonical / "bus" / "usb" / "devices";
  if (ec || !fs::is_directory(list, ec)) {
    *error = "the fixture tree " + root.string() + " has no bus/usb/devices directory";
    return nullptr;
  }
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0 || ::inotify_add_watch(fd, list.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                                          IN_CLOSE_WRITE | IN_ATTRIB) < 0) {
    if (fd >= 0) ::close(fd);
    *error = "cannot watch " + list.string() + " for changes";
    return nullptr;
  }
  return std::make_unique<DirectorySource>(canonical, fd);
}

}  // namespace hubservice
