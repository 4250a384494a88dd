// Files of named kernel objects: naming, publication, holding and removal.
//
// A live object file always carries at least one shared flock: its creator takes one on the
// still unnamed file before linking it into place, and every opener holds one. Whoever can take
// an exclusive lock on a linked file is therefore its last user (or finds it orphaned by dead
// holders) and unlinks it.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "kernel_objects_internal.h"
#include "os/os.h"
#include "platform/errors.h"
#include "platform/machine_root.h"
#include "root_access.h"
#include "sharing_group.h"

namespace platform::detail {
namespace {

constexpr std::size_t kMaxFileName = 255;

const char* kindPrefix(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::Event:
      return "event.";
    case ObjectKind::Section:
      return "section.";
    case ObjectKind::Mutex:
      return "mutex.";
  }
  return "";
}

bool isPlain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Unlinks path when fd can be locked exclusively and is still the linked file. Leaves fd open.
bool unlinkIfLastHolder(int fd, const std::filesystem::path& path) {
  if (!os::tryLockFileExclusive(fd)) return false;
  // Nobody can unlink the file while we hold it exclusively, so the check and the unlink agree.
  if (!os::isLinkedAt(fd, path)) return false;
  return os::removeFile(path);
}

std::atomic<uint32_t> g_tempCounter{0};

// The name of a new object's file where the file system cannot make it without one: private,
// and known to the stale sweep by its creator's process id.
std::filesystem::path fallbackName(const std::filesystem::path& directory) {
  return directory / ("tmp." + std::to_string(os::currentProcessId()) + "." +
                      std::to_string(g_tempCounter.fetch_add(1)));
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
  for (const std::string& entry : os::directoryEntries(directory)) {
    std::string_view name = entry;
    std::filesystem::path path = directory / entry;
    if (name.starts_with("tmp.")) {
      // Left by a creator that died before publishing (only without O_TMPFILE).
      auto dot = name.find('.', 4);
      long pid = std::strtol(std::string(name.substr(4, dot - 4)).c_str(), nullptr, 10);
      // Best effort: a file another sweep removed first is gone all the same.
      if (pid > 0 && !processAlive(static_cast<uint32_t>(pid)))
        static_cast<void>(os::removeFile(path));
      continue;
    }
    if (!name.starts_with("event.") && !name.starts_with("section.") &&
        !name.starts_with("mutex.")) {
      continue;
    }
    int fd = os::probeObjectFile(path);
    if (fd < 0) continue;
    unlinkIfLastHolder(fd, path);
    os::closeFile(fd);
  }
}

SharedObject::~SharedObject() {
  if (keepMapping_) {
    guard_.keepForever();
  } else if (data_) {
    guard_ = MappingGuard();  // before the address can be reused
    os::unmap(data_, mappedSize_);
  }
  if (fd_ >= 0) {
    unlinkIfLastHolder(fd_, path_);
    os::closeFile(fd_);
  }
}

std::unique_ptr<SharedObject> SharedObject::acquire(const Recipe& recipe, bool* existed) {
  if (existed) *existed = false;
  if (recipe.name.empty()) return acquireUnnamed(recipe);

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
  std::unique_ptr<SharedObject> object(new SharedObject);
  object->path_ = directory / fileName;
  bool swept = false;

  // Each turn either ends or loses a race with a closer or another creator; a few suffice.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    Turn turn = object->openExisting(recipe, existed);
    if (turn == Turn::Missing) {
      if (!recipe.mayCreate) {
        setLastError(err::kFileNotFound);
        return nullptr;
      }
      if (!swept) {
        removeStaleObjects(directory);
        swept = true;
      }
      turn = object->createAndPublish(recipe, directory);
    }
    if (turn == Turn::Done) return object;
    if (turn == Turn::Failed) return nullptr;
  }
  setLastError(err::kSharingViolation);
  return nullptr;
}

// Plain shared memory: nothing to name, publish or remove.
std::unique_ptr<SharedObject> SharedObject::acquireUnnamed(const Recipe& recipe) {
  if (!recipe.mayCreate) {
    setLastError(err::kInvalidParameter);
    return nullptr;
  }
  std::byte* p = os::mapSharedAnonymous(recipe.createSize);
  if (!p) {
    setLastError(err::kNotEnoughMemory);
    return nullptr;
  }
  std::unique_ptr<SharedObject> object(new SharedObject);
  object->data_ = p;
  object->size_ = object->mappedSize_ = recipe.createSize;
  if (recipe.init) recipe.init(object->data_, object->size_);
  setLastError(err::kSuccess);
  return object;
}

// Joins the holders of the linked file at path_. Missing when there is none; Again when it was
// orphaned or removed by its last holder meanwhile.
SharedObject::Turn SharedObject::openExisting(const Recipe& recipe, bool* existed) {
  const int fd = os::openObjectFile(path_);
  if (fd < 0) {
    if (errno == ENOENT) return Turn::Missing;
    setLastError(errorFromErrno(errno));
    return Turn::Failed;
  }
  if (unlinkIfLastHolder(fd, path_)) {  // orphaned by holders that died
    os::closeFile(fd);
    return Turn::Again;
  }
  if (!os::lockFileShared(fd) || !os::isLinkedAt(fd, path_)) {
    os::closeFile(fd);  // its last holder removed it meanwhile
    return Turn::Again;
  }
  std::size_t size = 0;
  if (!os::regularFileSize(fd, &size) || size == 0) {
    os::closeFile(fd);
    setLastError(err::kInvalidHandle);
    return Turn::Failed;
  }
  std::byte* data = os::mapSharedFile(fd, size);
  if (!data) {
    os::closeFile(fd);
    setLastError(err::kNotEnoughMemory);
    return Turn::Failed;
  }
  // Held before the check, so that a refused file is still let go of as its holders do.
  hold(fd, data, size);
  if (recipe.valid && !recipe.valid(data, size)) {
    setLastError(err::kInvalidHandle);
    return Turn::Failed;
  }
  if (existed) *existed = true;
  setLastError(recipe.mayCreate ? err::kAlreadyExists : err::kSuccess);
  return Turn::Done;
}

// Makes the file unnamed (or under a private name), sizes, holds and fills it, then links it at
// path_ only if nobody else has. Again when another creator was first.
SharedObject::Turn SharedObject::createAndPublish(const Recipe& recipe,
                                                  const std::filesystem::path& directory) {
  const std::filesystem::path tempName = fallbackName(directory);
  bool named = false;
  const int fd = os::createUnnamedFile(directory, tempName, &named);
  if (fd < 0) {
    setLastError(errorFromErrno(errno));
    return Turn::Failed;
  }
  applyAccess(fd);
  std::byte* data = nullptr;
  if (!os::setFileSize(fd, recipe.createSize) || !os::lockFileShared(fd) ||
      !(data = os::mapSharedFile(fd, recipe.createSize))) {
    int error = errno;
    if (named) static_cast<void>(os::removeFile(tempName));  // else the stale sweep takes it
    os::closeFile(fd);
    setLastError(errorFromErrno(error));
    return Turn::Failed;
  }
  if (recipe.init) recipe.init(data, recipe.createSize);
  const bool published = os::publishFile(fd, tempName, named, path_);
  int error = errno;
  if (named) static_cast<void>(os::removeFile(tempName));  // else the stale sweep takes it
  if (published) {
    hold(fd, data, recipe.createSize);
    setLastError(err::kSuccess);
    return Turn::Done;
  }
  if (recipe.discard) recipe.discard(data);
  os::unmap(data, recipe.createSize);
  os::closeFile(fd);
  if (error != EEXIST) {
    setLastError(errorFromErrno(error));
    return Turn::Failed;
  }
  return Turn::Again;  // open theirs on the next turn
}

void SharedObject::hold(int fd, std::byte* data, std::size_t size) {
  fd_ = fd;
  data_ = data;
  size_ = mappedSize_ = size;
  guard_ = MappingGuard(data, size);
}

}  // namespace platform::detail
