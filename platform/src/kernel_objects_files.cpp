// Files of named kernel objects: naming, publication, holding and removal.
//
// A live object file always carries at least one shared flock: its creator takes one on the
// still unnamed file before linking it into place, and every opener holds one. Whoever can take
// an exclusive lock on a linked file is therefore its last user (or finds it orphaned by dead
// holders) and unlinks it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "kernel_objects_internal.h"
#include "root_access.h"
#include "sharing_group.h"
#include "platform/errors.h"
#include "platform/machine_root.h"

namespace platform::detail {
namespace {

constexpr std::size_t kMaxFileName = 255;

const char* kindPrefix(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::Event: return "event.";
    case ObjectKind::Section: return "section.";
    case ObjectKind::Mutex: return "mutex.";
  }
  return "";
}

bool isPlain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '-';
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether fd is the file currently linked at path.
bool isLinkedAt(int fd, const std::filesystem::path& path) {
  struct stat mine {}, linked {};
  if (::fstat(fd, &mine) != 0) return false;
  if (::lstat(path.c_str(), &linked) != 0) return false;
  return sameFile(mine, linked);
}

int lockRetrying(int fd, int operation) {
  int rc;
  do rc = ::flock(fd, operation);
  while (rc != 0 && errno == EINTR);
  return rc;
}

// Unlinks path when fd can be locked exclusively and is still the linked file. Leaves fd open.
bool unlinkIfLastHolder(int fd, const std::filesystem::path& path) {
  if (lockRetrying(fd, LOCK_EX | LOCK_NB) != 0) return false;
  // Nobody can unlink the file while we hold it exclusively, so the check and the unlink agree.
  if (!isLinkedAt(fd, path)) return false;
  return ::unlink(path.c_str()) == 0;
}

std::atomic<uint32_t> g_tempCounter{0};

// A new, unnamed (or privately named) file in directory, ready to be linked.
int makeUnlinkedFile(const std::filesystem::path& directory, std::filesystem::path* tempName) {
  int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  // File systems without O_TMPFILE: a private name that the stale sweep knows by its pid.
  *tempName = directory / ("tmp." + std::to_string(::getpid()) + "." +
                           std::to_string(g_tempCounter.fetch_add(1)));
  return ::open(tempName->c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
}

int publish(int fd, const std::filesystem::path& tempName, const std::filesystem::path& path) {
  if (tempName.empty()) {
    std::string procPath = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
  }
  return ::link(tempName.c_str(), path.c_str());
}

std::byte* mapFile(int fd, std::size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::byte*>(p);
}

}  // namespace

void applyAccess(int fd) { shareWithRootGroup(fd); }

uint32_t errorFromErrno(int error) {
  // Named objects that exist, and object calls that fail for want of resources, have their own
  // codes; the rest is what a file call reports.
  if (error == EEXIST) return err::kAlreadyExists;
  const uint32_t code = win32FromErrno(error);
  return code == err::kGenFailure ? err::kNotEnoughMemory : code;
}

std::string objectFileName(ObjectKind kind, std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string file = kindPrefix(kind);
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (isPlain(c)) {
      file += ch;
    } else {
      file += '%';
      file += kHex[c >> 4];
      file += kHex[c & 0x0F];
    }
  }
  if (file.size() > kMaxFileName) return {};
  return file;
}

void removeStaleObjects(const std::filesystem::path& directory) {
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    std::filesystem::path path = directory / entry->d_name;
    if (name.starts_with("tmp.")) {
      // Left by a creator that died before publishing (only without O_TMPFILE).
      auto dot = name.find('.', 4);
      long pid = std::strtol(std::string(name.substr(4, dot - 4)).c_str(), nullptr, 10);
      if (pid > 0 && !processAlive(static_cast<uint32_t>(pid))) ::unlink(path.c_str());
      continue;
    }
    if (!name.starts_with("event.") && !name.starts_with("section.") &&
        !name.starts_with("mutex.")) {
      continue;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    unlinkIfLastHolder(fd, path);
    ::close(fd);
  }
  ::closedir(dir);
}

SharedObject::~SharedObject() {
  if (keepMapping_) {
    guard_.keepForever();
  } else if (data_) {
    guard_ = MappingGuard();  // before the address can be reused
    ::munmap(data_, mappedSize_);
  }
  if (fd_ >= 0) {
    unlinkIfLastHolder(fd_, path_);
    ::close(fd_);
  }
}

std::unique_ptr<SharedObject> SharedObject::acquire(const Recipe& recipe, bool* existed) {
  if (existed) *existed = false;
  std::unique_ptr<SharedObject> object(new SharedObject);

  if (recipe.name.empty()) {
    if (!recipe.mayCreate) {
      setLastError(err::kInvalidParameter);
      return nullptr;
    }
    void* p = ::mmap(nullptr, recipe.createSize, PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      setLastError(err::kNotEnoughMemory);
      return nullptr;
    }
    object->data_ = static_cast<std::byte*>(p);
    object->size_ = object->mappedSize_ = recipe.createSize;
    if (recipe.init) recipe.init(object->data_, object->size_);
    setLastError(err::kSuccess);
    return object;
  }

  if (const uint32_t error = rootError()) {
    setLastError(error);
    return nullptr;
  }
  std::string fileName = objectFileName(recipe.kind, recipe.name);
  if (fileName.empty()) {
    setLastError(err::kFilenameExcedRange);
    return nullptr;
  }
  const std::filesystem::path directory = objectDirectory();
  const std::filesystem::path path = directory / fileName;
  object->path_ = path;
  bool swept = false;

  // Each turn either ends or loses a race with a closer or another creator; a few suffice.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      if (unlinkIfLastHolder(fd, path)) {  // orphaned by holders that died
        ::close(fd);
        continue;
      }
      if (lockRetrying(fd, LOCK_SH) != 0 || !isLinkedAt(fd, path)) {
        ::close(fd);  // its last holder removed it meanwhile
        continue;
      }
      struct stat info {};
      if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) {
        ::close(fd);
        setLastError(err::kInvalidHandle);
        return nullptr;
      }
      auto size = static_cast<std::size_t>(info.st_size);
      std::byte* data = mapFile(fd, size);
      if (!data) {
        ::close(fd);
        setLastError(err::kNotEnoughMemory);
        return nullptr;
      }
      object->fd_ = fd;
      object->data_ = data;
      object->size_ = object->mappedSize_ = size;
      object->guard_ = MappingGuard(data, size);
      if (recipe.valid && !recipe.valid(data, size)) {
        setLastError(err::kInvalidHandle);
        return nullptr;
      }
      if (existed) *existed = true;
      setLastError(recipe.mayCreate ? err::kAlreadyExists : err::kSuccess);
      return object;
    }
    if (errno != ENOENT) {
      setLastError(errorFromErrno(errno));
      return nullptr;
    }
    if (!recipe.mayCreate) {
      setLastError(err::kFileNotFound);
      return nullptr;
    }
    if (!swept) {
      removeStaleObjects(directory);
      swept = true;
    }

    std::filesystem::path tempName;
    fd = makeUnlinkedFile(directory, &tempName);
    if (fd < 0) {
      setLastError(errorFromErrno(errno));
      return nullptr;
    }
    applyAccess(fd);
    std::byte* data = nullptr;
    if (::ftruncate(fd, static_cast<off_t>(recipe.createSize)) != 0 ||
        lockRetrying(fd, LOCK_SH) != 0 || !(data = mapFile(fd, recipe.createSize))) {
      int error = errno;
      if (!tempName.empty()) ::unlink(tempName.c_str());
      ::close(fd);
      setLastError(errorFromErrno(error));
      return nullptr;
    }
    if (recipe.init) recipe.init(data, recipe.createSize);
    int rc = publish(fd, tempName, path);
    int error = errno;
    if (!tempName.empty()) ::unlink(tempName.c_str());
    if (rc == 0) {
      object->fd_ = fd;
      object->data_ = data;
      object->size_ = object->mappedSize_ = recipe.createSize;
      object->guard_ = MappingGuard(data, recipe.createSize);
      setLastError(err::kSuccess);
      return object;
    }
    if (recipe.discard) recipe.discard(data);
    ::munmap(data, recipe.createSize);
    ::close(fd);
    if (error != EEXIST) {
      setLastError(errorFromErrno(error));
      return nullptr;
    }
    // Another creator was first: open theirs on the next turn.
  }
  setLastError(err::kSharingViolation);
  return nullptr;
}

}  // namespace platform::detail
