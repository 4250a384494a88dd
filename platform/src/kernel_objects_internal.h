// Private pieces shared by the kernel-object sources: the file of a named object and the
// wait machinery behind Waitable.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "os/mapping_guard.h"
#include "os/os.h"
#include "platform/kernel_objects.h"

namespace platform::detail {

enum class ObjectKind { Event, Section, Mutex };

// "event.", "section." or "mutex." followed by the name with every byte outside
// [A-Za-z0-9._-] written as %XX (upper-case hex). Empty when the result would not fit one
// file name (255 bytes).
std::string objectFileName(ObjectKind kind, std::string_view name);

// One handle's hold on a named object: the mapped file plus a shared flock on it. The last
// holder to let go removes the file. An unnamed object is plain shared anonymous memory.
class SharedObject {
 public:
  ~SharedObject();
  SharedObject(const SharedObject&) = delete;
  SharedObject& operator=(const SharedObject&) = delete;

  std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Whether another process cut the object's file short under the mapping (the view then
  // reads zeros and no longer reaches the other processes).
  bool damaged() const { return guard_.damaged(); }
  // Keeps the mapping alive past the destructor (a robust mutex still on a thread's list).
  void keepMappingForever() { keepMapping_ = true; }

  struct Recipe {
    ObjectKind kind;
    std::string_view name;
    std::size_t createSize;  // size of a new object
    bool mayCreate;          // false: open only
    // Writes the first contents of a new object before any other process can see it.
    std::function<void(std::byte*, std::size_t)> init;
    // Accepts an existing object's contents (kind, version, size).
    std::function<bool(const std::byte*, std::size_t)> valid;
    // Undoes init on a new object that lost the race to publish (before it is unmapped).
    std::function<void(std::byte*)> discard;
  };
  // nullptr with lastError() set on failure. *existed tells whether the object was there.
  static std::unique_ptr<SharedObject> acquire(const Recipe& recipe, bool* existed);

 private:
  // How one attempt at a named object's file ended.
  enum class Turn { Done, Failed, Missing, Again };

  SharedObject() = default;
  static std::unique_ptr<SharedObject> acquireUnnamed(const Recipe& recipe);
  Turn openExisting(const Recipe& recipe, bool* existed);
  Turn createAndPublish(const Recipe& recipe, const std::filesystem::path& directory);
  void hold(int fd, std::byte* data, std::size_t size);
  int fd_ = -1;
  std::filesystem::path path_;
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mappedSize_ = 0;
  bool keepMapping_ = false;
  MappingGuard guard_;
};

// Removes object files whose holders have all gone (died without closing).
void removeStaleObjects(const std::filesystem::path& directory);

// Gives a new file of the root its access: owner only, or owner and VELTRANE_GROUP.
void applyAccess(int fd);

// Win32 code for an errno value of the file layer.
uint32_t errorFromErrno(int error);

// ---- Event file layout (docs/named-objects.md) ----
inline constexpr uint32_t kEventMagic = 0x54564556;  // bytes "VEVT"
inline constexpr uint32_t kMutexMagic = 0x58544D56;  // bytes "VMTX"
inline constexpr uint32_t kLayoutVersion = 1;

struct EventLayout {
  uint32_t magic;
  uint32_t version;
  uint32_t resetMode;  // 0 manual, 1 auto
  uint32_t state;      // futex word: 0 not signalled, 1 signalled
  uint32_t reserved[12];
};
static_assert(sizeof(EventLayout) == 64);
static_assert(offsetof(EventLayout, magic) == 0);
static_assert(offsetof(EventLayout, version) == 4);
static_assert(offsetof(EventLayout, resetMode) == 8);
static_assert(offsetof(EventLayout, state) == 12);

struct MutexLayout {
  uint32_t magic;
  uint32_t version;
  uint32_t recursion;      // owner's acquisitions not yet released (touched by the owner only)
  uint32_t abandoned;      // 1: the last owner closed its handle while owning (under the lock)
  os::ProcessMutex mutex;  // robust, process-shared; the system's mutex, then zeros
};
static_assert(sizeof(MutexLayout) == 64);
static_assert(offsetof(MutexLayout, mutex) == 16);

}  // namespace platform::detail

namespace platform {

// What waitAny needs to know about an object.
struct Waitable::Impl {
  enum class Kind { Event, Mutex } kind;
  uint32_t* word = nullptr;              // event: the shared state word
  bool autoReset = false;                // event
  detail::MutexLayout* mutex = nullptr;  // mutex
};

namespace detail {
enum class TryResult { NotReady, Signaled, Abandoned, Failed };
TryResult tryAcquire(Waitable::Impl& impl);
// Blocks for at most timeoutMs on one mutex.
TryResult lockMutex(Waitable::Impl& impl, uint32_t timeoutMs);
}  // namespace detail

}  // namespace platform
