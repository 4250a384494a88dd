// The fixture reader: a directory shaped like sysfs, read file by file. Anything missing or
// vanishing between two reads is left out; nothing outside the directory is followed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <iterator>
#include <system_error>
#include <thread>

#include "hubservice/usb_source.h"

namespace hubservice {
namespace {

namespace fs = std::filesystem;

// Attribute files are short; a longer one (or a directory, a fifo) is not an attribute.
constexpr std::size_t kMaxAttribute = 4096;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

// Where an open descriptor leads, as the kernel resolved it (every link followed).
bool resolvedPath(int fd, fs::path* out) {
  char buf[PATH_MAX];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(self.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return false;
  *out = fs::path(std::string(buf, static_cast<std::size_t>(n)));
  return true;
}

// The text of an attribute file open at fd, its line end taken off.
bool readOpenAttribute(int fd, std::string* out) {
  // Read into a buffer of the limit and keep only what came: a string sized for the limit
  // would hold 4 KiB for every short attribute of the tree.
  // One read: a regular file gives all it has up to the count asked for.
  char buffer[kMaxAttribute + 1];
  ssize_t n;
  do n = ::read(fd, buffer, sizeof buffer);
  while (n < 0 && errno == EINTR);
  if (n < 0 || static_cast<std::size_t>(n) > kMaxAttribute) return false;
  const auto got = static_cast<std::size_t>(n);
  std::string text(buffer, got);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  *out = std::move(text);
  return true;
}

// One attribute file of the directory dirFd. A link is followed only when it resolves to a
// regular file inside the tree: a link out of the fixture is not read (nor even opened for
// reading). listedRegular: the directory's listing showed a regular file, so it needs no fstat of
// its own; whatever took its place since can only make the non-blocking read fail or come back
// short.
bool readAttribute(const fs::path& root, int dirFd, const std::string& name, bool listedRegular,
                   std::string* out) {
  Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 && errno == ELOOP) {  // a symbolic link: where it leads, before anything is read
    Fd target(::openat(dirFd, name.c_str(), O_PATH | O_CLOEXEC));
    fs::path resolved;
    if (target.get() < 0 || !resolvedPath(target.get(), &resolved) || !inside(root, resolved) ||
        ::fstat(target.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return false;
    }
    // The very file checked, whatever the link says by now.
    Fd reopened(::open(("/proc/self/fd/" + std::to_string(target.get())).c_str(),
                       O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    return reopened.get() >= 0 && readOpenAttribute(reopened.get(), out);
  }
  if (fd.get() < 0) return false;
  if (!listedRegular && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) return false;
  return readOpenAttribute(fd.get(), out);
}

// The names in the directory open at dirFd with the type the listing gives (DT_UNKNOWN where
// the file system gives none), read straight through that descriptor.
std::vector<std::pair<std::string, unsigned char>> listDirectory(int dirFd) {
  std::vector<std::pair<std::string, unsigned char>> names;
  alignas(dirent64) char buffer[16384];
  for (;;) {
    const ssize_t n = ::getdents64(dirFd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* de = reinterpret_cast<const dirent64*>(buffer + at);
      at += de->d_reclen;
      if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0)
        names.emplace_back(de->d_name, de->d_type);
    }
  }
  return names;
}

// The device directory at dir (resolved, inside the tree), open for reading at dirFd.
SysEntry readEntry(const fs::path& root, const fs::path& dir, int dirFd,
                   const std::vector<std::string>& names) {
  SysEntry e;
  e.sysname = dir.filename().string();
  e.parent = dir.parent_path().filename().string();
  // The directory listed once, and only the attributes that are there opened: most of the
  // names asked for belong to the other kind of entry (device or interface). What the listing
  // shows as a directory, a fifo or a device is no attribute and is not opened at all.
  for (const auto& [name, type] : listDirectory(dirFd)) {
    if (type != DT_REG && type != DT_LNK && type != DT_UNKNOWN) continue;
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    std::string value;
    if (readAttribute(root, dirFd, name, type == DT_REG, &value))
      e.attrs.emplace(name, std::move(value));
  }
  char buf[PATH_MAX];
  const ssize_t n = ::readlinkat(dirFd, "driver", buf, sizeof buf);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf)
    e.driver = fs::path(std::string(buf, static_cast<std::size_t>(n))).filename().string();
  return e;
}

SysEntry readEntry(const fs::path& root, const fs::path& dir,
                   const std::vector<std::string>& names) {
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() < 0) {
    SysEntry e;
    e.sysname = dir.filename().string();
    e.parent = dir.parent_path().filename().string();
    return e;
  }
  return readEntry(root, dir, dirFd.get(), names);
}

class DirectorySource final : public UsbSource {
 public:
  DirectorySource(fs::path root, int inotifyFd) : root_(std::move(root)), fd_(inotifyFd) {}
  ~DirectorySource() override {
    if (fd_ >= 0) ::close(fd_);
  }

  SysSnapshot read() override {
    const fs::path list = root_ / "bus" / "usb" / "devices";
    Fd listFd(::open(list.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (listFd.get() < 0) return {};
    std::vector<std::string> links;
    for (auto& [name, type] : listDirectory(listFd.get())) links.push_back(std::move(name));
    std::sort(links.begin(), links.end());
    // Reading a tree is nearly all system calls on small files, each processor can make its
    // own: runs of the sorted list are read side by side and joined in order.
    const std::size_t runs = runCount(links.size());
    std::vector<SysSnapshot> parts(runs);
    std::vector<std::exception_ptr> failures(runs);  // thrown where the run was read, rethrown here
    auto readRun = [&](std::size_t run) noexcept {
      try {
        for (std::size_t i = links.size() * run / runs; i < links.size() * (run + 1) / runs; ++i) {
          readLink(listFd.get(), links[i], &parts[run]);
        }
      } catch (...) {
        failures[run] = std::current_exception();
      }
    };
    std::vector<std::thread> threads;
    std::vector<std::size_t> here{0};
    for (std::size_t run = 1; run < runs; ++run) {
      try {
        threads.emplace_back(readRun, run);
      } catch (const std::system_error&) {  // no thread to be had: read on this one
        here.push_back(run);
      }
    }
    for (std::size_t run : here) readRun(run);
    for (auto& t : threads) t.join();
    for (const auto& failure : failures) {
      if (failure) std::rethrow_exception(failure);
    }
    SysSnapshot snap = std::move(parts[0]);
    for (std::size_t run = 1; run < runs; ++run) {
      std::move(parts[run].usb.begin(), parts[run].usb.end(), std::back_inserter(snap.usb));
      snap.parents.merge(parts[run].parents);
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
  // As many runs as processors, up to four, each of at least 128 entries.
  static std::size_t runCount(std::size_t links) {
    const std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(links / 128, 1, std::min<std::size_t>(cpus, 4));
  }

  // The entry that the link `name` of the list directory leads to, and for a root hub its
  // controller too.
  void readLink(int listFd, const std::string& name, SysSnapshot* out) const {
    // The kernel resolves the link in one call; the directory it leads to must be in the tree.
    Fd dirFd(::openat(listFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    fs::path dir;
    if (dirFd.get() < 0 || !resolvedPath(dirFd.get(), &dir) || !inside(root_, dir)) return;
    SysEntry entry = readEntry(root_, dir, dirFd.get(), usbAttributeNames());
    entry.sysname = name;
    if (entry.sysname.rfind("usb", 0) == 0) {
      fs::path parent = dir.parent_path();
      if (inside(root_, parent) && parent != root_) {
        SysEntry pci = readEntry(root_, parent, controllerAttributeNames());
        out->parents.emplace(pci.sysname, std::move(pci));
      }
    }
    out->usb.push_back(std::move(entry));
  }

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
  if (fd < 0 || ::inotify_add_watch(fd, list.c_str(),
                                    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_CLOSE_WRITE | IN_ATTRIB) < 0) {
    if (fd >= 0) ::close(fd);
    *error = "cannot watch " + list.string() + " for changes";
    return nullptr;
  }
  return std::make_unique<DirectorySource>(canonical, fd);
}

}  // namespace hubservice
