// Kernel objects usable across processes of one machine root: events, sections, mutexes,
// waits, threads, thread-local slots and sleeps.
//
// Named objects live in the root's object namespace (docs/named-objects.md gives the exact
// mapping from a name to a file and the byte layout of each kind, so that a program written in
// any language can open the same objects). Names are case-sensitive; an empty name makes an
// object private to this process. An object lives while any process holds it open, and its file
// is removed when the last one closes it (or dies). Files are created readable and writable by
// the owner only (or by VELTRANE_GROUP when that names a group).
//
// Failing calls return nullptr/false and leave a Win32 code in platform::lastError().
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "platform/export.h"

namespace platform {

inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

enum class WaitStatus { Signaled, Abandoned, Timeout, Failed };

struct WaitResult {
  WaitStatus status;
  std::size_t index;  // which object, for Signaled and Abandoned
};

// Something a thread can wait for.
class VT_PLATFORM_API Waitable {
 public:
  virtual ~Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;

  WaitStatus wait(uint32_t timeoutMs);

 protected:
  Waitable() = default;

 public:
  // Implementation hooks for waitAny (not for callers).
  struct Impl;
  virtual Impl& impl() = 0;
};

// Waits until one of the objects is signalled (an auto-reset event is reset by the wait, a
// mutex is acquired), the time-out passes, or a mutex owner died (Abandoned, mutex acquired).
// The lowest index wins when several are ready. At most 64 objects.
VT_PLATFORM_API WaitResult waitAny(std::span<Waitable* const> objects, uint32_t timeoutMs);

// A 32-bit word of shared memory (an event's state, a word of a section) and the value it held
// when a thread looked at it: the thread can then sleep until it changes (waitForChange).
struct WordWatch {
  uint32_t* word;
  uint32_t seen;
};

// Sleeps until one of the watched words (at most 64) no longer holds what was seen and whoever
// changed it woke its waiters (Event::set and Event::reset do; a section's writer calls
// Section::wake), or timeoutMs passes. A change made before the call ends it at once. May return
// early: the caller looks again.
VT_PLATFORM_API void waitForChange(std::span<const WordWatch> watches, uint32_t timeoutMs);

class VT_PLATFORM_API Event final : public Waitable {
 public:
  enum class ResetMode { Manual, Auto };

  // Creates the named event or opens it when it exists (then mode and initial state are those it
  // was made with and *existed is set; lastError() is kAlreadyExists).
  static std::unique_ptr<Event> create(std::string_view name, ResetMode mode, bool initiallySet,
                                       bool* existed = nullptr);
  // Opens an existing named event; nullptr with kFileNotFound when there is none.
  static std::unique_ptr<Event> open(std::string_view name);

  ~Event() override;
  bool set();
  bool reset();
  bool isSet() const;
  // The state word as it is now (1 signalled, 0 not), to wait until another thread or process
  // sets or resets the event.
  WordWatch watch() const;
  // Whether another process cut the event's file short: it then no longer reaches the others,
  // and whoever uses it should end that use.
  bool damaged() const;

  struct State;
  Impl& impl() override;

 private:
  explicit Event(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Shared memory of a fixed size, mapped read/write for the life of the object.
class VT_PLATFORM_API Section final {
 public:
  // Creates (zero-filled) or opens the named section. Opening an existing one keeps its size
  // (sets *existed and lastError() kAlreadyExists).
  static std::unique_ptr<Section> create(std::string_view name, std::size_t size,
                                         bool* existed = nullptr);
  static std::unique_ptr<Section> open(std::string_view name);

  ~Section();
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

  std::span<std::byte> view();  // the whole section
  std::size_t size() const;
  // The 32-bit word that holds byte `offset` (rounded down to a multiple of 4) as it is now, to
  // wait until another thread or process changes it and calls wake for it.
  WordWatch watch(std::size_t offset);
  // Wakes every thread, of any process, that waits for a change of that word.
  void wake(std::size_t offset);
  [[nodiscard]] bool flush();  // makes the view's writes visible to file readers
  // Whether another process cut the section's file short under this mapping: the view then
  // reads zeros and no longer reaches the others (an access does not end the process).
  bool damaged() const;

  struct State;

 private:
  explicit Section(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A mutex that can be owned by one thread of any process, recursively. A process that dies
// holding it leaves it abandoned: the next wait acquires it and reports Abandoned.
class VT_PLATFORM_API Mutex final : public Waitable {
 public:
  // *existed is set (and lastError() kAlreadyExists) when the name was taken; then the caller
  // does not own it even if it asked to.
  static std::unique_ptr<Mutex> create(std::string_view name, bool initiallyOwned,
                                       bool* existed = nullptr);
  static std::unique_ptr<Mutex> open(std::string_view name);

  ~Mutex() override;
  [[nodiscard]] bool release();  // false with kNotOwner when the caller does not own it

  struct State;
  Impl& impl() override;

 private:
  explicit Mutex(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A thread of this process. The destructor joins it.
class VT_PLATFORM_API Thread final {
 public:
  // stackSize is the least stack the thread gets; the platform may give more.
  static std::unique_ptr<Thread> start(std::function<void()> body, std::size_t stackSize = 0);
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  uint32_t id() const;  // the kernel's thread id, unique across processes
  void join();          // idempotent
  bool finished() const;

  struct State;

 private:
  explicit Thread(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The calling thread's kernel id (unique across all processes of the machine while it lives).
VT_PLATFORM_API uint32_t currentThreadId();
VT_PLATFORM_API uint32_t currentProcessId();
// Whether a process of that id is alive.
VT_PLATFORM_API bool processAlive(uint32_t processId);

VT_PLATFORM_API void sleepMs(uint32_t ms);

// Thread-local slots of this process (a fixed number of them, so allocation may fail).
inline constexpr uint32_t kTlsOutOfIndexes = 0xFFFFFFFFu;
inline constexpr uint32_t kTlsSlotCount = 1088;
VT_PLATFORM_API uint32_t tlsAlloc();                        // kTlsOutOfIndexes when none is free
[[nodiscard]] VT_PLATFORM_API bool tlsFree(uint32_t slot);  // clears the slot on every thread
VT_PLATFORM_API void* tlsGetValue(uint32_t slot);  // nullptr for a slot never set on this thread
[[nodiscard]] VT_PLATFORM_API bool tlsSetValue(uint32_t slot, void* value);

}  // namespace platform
