// Files, locks and mappings of named shared objects, and the ready descriptor of a window.
#include <dirent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "os/os.h"

namespace platform::os {
namespace {

// Repeats flock while a signal interrupts it, so callers see only a real result or error.
int lockRetrying(int fd, int operation) {
  int rc;
  do rc = ::flock(fd, operation);
  while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

int openObjectFile(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  return ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
}

// Read-only and non-blocking, so opening a FIFO or similar at that path does not hang.
int probeObjectFile(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
}

// Tries an unnamed file in the directory first. Only the errors that mean O_TMPFILE is unsupported
// switch to creating fallbackName exclusively, and usedFallback tells publishFile which way to
// link the file.
int createUnnamedFile(const std::filesystem::path& directory,
                      const std::filesystem::path& fallbackName, bool* usedFallback) {
  *usedFallback = false;
  int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  *usedFallback = true;
  return ::open(fallbackName.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// An unnamed file gets its name through its /proc/self/fd entry, and a fallback file gets a second
// hard link. Either link fails if path already exists, so an existing object is never replaced.
bool publishFile(int fd, const std::filesystem::path& fallbackName, bool usedFallback,
                 const std::filesystem::path& path) {
  if (!usedFallback) {
    std::string procPath = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
  }
  return ::link(fallbackName.c_str(), path.c_str()) == 0;
}

// True only when the descriptor and the name refer to the same device and inode, so a name removed
// or replaced since the open gives false.
bool isLinkedAt(int fd, const std::filesystem::path& path) {
  struct stat mine {
  }, linked{};
  if (::fstat(fd, &mine) != 0) return false;
  if (::lstat(path.c_str(), &linked) != 0) return false;
  return mine.st_dev == linked.st_dev && mine.st_ino == linked.st_ino;
}

bool lockFileShared(int fd) { return lockRetrying(fd, LOCK_SH) == 0; }
bool tryLockFileExclusive(int fd) { return lockRetrying(fd, LOCK_EX | LOCK_NB) == 0; }
bool lockFileExclusive(int fd) { return lockRetrying(fd, LOCK_EX) == 0; }

// A non-regular file sets errno to 0, so callers can tell it from a failed fstat.
bool regularFileSize(int fd, std::size_t* size) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  if (!S_ISREG(info.st_mode) || info.st_size < 0) {
    errno = 0;
    return false;
  }
  *size = static_cast<std::size_t>(info.st_size);
  return true;
}

bool setFileSize(int fd, std::size_t size) {
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}

bool removeFile(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0; }

void closeFile(int fd) { ::close(fd); }

// The names include "." and "..", and the list is empty when the directory cannot be opened.
std::vector<std::string> directoryEntries(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return names;
  while (struct dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  return names;
}

int openAppendFile(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// Reads from the current offset to end of file, retrying interrupted reads and appending to out.
bool readWholeFile(int fd, std::string* out) {
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out->append(buffer, static_cast<std::size_t>(n));
  }
}

// Loops until short writes have written the whole buffer.
bool writeWholeBuffer(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::byte* mapSharedFile(int fd, std::size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::byte*>(p);
}

std::byte* mapSharedAnonymous(std::size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::byte*>(p);
}

void unmap(std::byte* data, std::size_t size) { ::munmap(data, size); }

bool flushMapping(std::byte* data, std::size_t size) { return ::msync(data, size, MS_SYNC) == 0; }

// An eventfd counter: raiseReady adds one and lowerReady reads it back to zero. Because it is
// non-blocking, lowering a zero counter returns at once.
int makeReadyDescriptor() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void raiseReady(int fd) {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

void lowerReady(int fd) {
  uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof count);
}

}  // namespace platform::os
