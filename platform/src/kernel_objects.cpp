// Events, sections and the waits on events and mutexes.
#include "platform/kernel_objects.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "kernel_objects_internal.h"
#include "os/os.h"
#include "platform/errors.h"

namespace platform {
namespace {

using detail::EventLayout;
using detail::ObjectKind;
using detail::SharedObject;
using detail::TryResult;

// Every object except a mutex gives one word to os::waitOnAnyWord, so the OS limit on words limits
// the objects.
constexpr std::size_t kMaxWaitObjects = os::kMaxWaitWords;
// How often a wait that includes a mutex among other objects looks at the mutex again.
constexpr uint32_t kMutexSliceMs = 2;
// A uint64_t, so timeoutMs * kNsPerMs is computed in 64 bits: even about 4.29e9 ms times 1e6 does
// not overflow.
constexpr uint64_t kNsPerMs = 1000000;

// The words live in shared mappings that other processes also touch, so every access goes through
// atomic_ref rather than plain loads and stores.
std::atomic_ref<uint32_t> word(uint32_t& w) { return std::atomic_ref<uint32_t>(w); }

// Used as recipe.valid when an existing file is opened: it must be large enough for an
// EventLayout, have the expected magic and version, and have resetMode 0 or 1.
bool validEvent(const std::byte* data, std::size_t size) {
  if (size < sizeof(EventLayout)) return false;
  const auto* layout = reinterpret_cast<const EventLayout*>(data);
  return layout->magic == detail::kEventMagic && layout->version == detail::kLayoutVersion &&
         layout->resetMode <= 1;
}

}  // namespace

namespace detail {

// A mutex gets a zero-timeout lock. A manual event counts as ready while its word is 1 and stays
// set for every waiter. An auto event has to swap 1 to 0, so each set lets exactly one waiter
// through.
TryResult tryAcquire(Waitable::Impl& impl) {
  if (impl.kind == Waitable::Impl::Kind::Mutex) return lockMutex(impl, 0);
  auto state = word(*impl.word);
  if (!impl.autoReset) {
    return state.load(std::memory_order_acquire) == 1 ? TryResult::Signaled : TryResult::NotReady;
  }
  uint32_t expected = 1;
  return state.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)
             ? TryResult::Signaled
             : TryResult::NotReady;
}

}  // namespace detail

// ---- waits ----

WaitStatus Waitable::wait(uint32_t timeoutMs) {
  // A one-element span over this object; the index in the result is dropped.
  Waitable* self = this;
  return waitAny(std::span<Waitable* const>(&self, 1), timeoutMs).status;
}

// Returns the first object in span order that is ready, so earlier objects win ties. Fails with
// kInvalidParameter for an empty span or more than kMaxWaitObjects, and kInvalidHandle for a null
// entry.
WaitResult waitAny(std::span<Waitable* const> objects, uint32_t timeoutMs) {
  if (objects.empty() || objects.size() > kMaxWaitObjects) {
    setLastError(err::kInvalidParameter);
    return {WaitStatus::Failed, 0};
  }
  // words holds only the non-mutex objects, packed from the front, so wordCount can be smaller
  // than objects.size().
  Waitable::Impl* impls[kMaxWaitObjects];
  uint32_t* words[kMaxWaitObjects];
  std::size_t wordCount = 0;
  bool anyMutex = false;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (!objects[i]) {
      setLastError(err::kInvalidHandle);
      return {WaitStatus::Failed, 0};
    }
    impls[i] = &objects[i]->impl();
    if (impls[i]->kind == Waitable::Impl::Kind::Mutex) {
      anyMutex = true;
    } else {
      words[wordCount++] = impls[i]->word;
    }
  }

  // Only Signaled and Abandoned are results here; any other TryResult reaches this lambda only as
  // a failure.
  auto finish = [](TryResult r, std::size_t index) -> WaitResult {
    switch (r) {
      case TryResult::Signaled:
        return {WaitStatus::Signaled, index};
      case TryResult::Abandoned:
        return {WaitStatus::Abandoned, index};
      default:
        return {WaitStatus::Failed, index};
    }
  };

  // A lone mutex blocks in the mutex itself.
  if (objects.size() == 1 && anyMutex) {
    // Here NotReady means the mutex's own timed lock ran out.
    TryResult r = detail::lockMutex(*impls[0], timeoutMs);
    if (r == TryResult::NotReady) return {WaitStatus::Timeout, 0};
    return finish(r, 0);
  }

  const bool infinite = timeoutMs == kInfinite;
  const uint64_t deadline = infinite ? 0 : os::monotonicNs() + timeoutMs * kNsPerMs;
  // A lone event with no timeout: try, then sleep on its word with 0 as the value passed to
  // waitOnWord, and try again after each wake. An auto-reset set may be taken by another waiter
  // first.
  if (objects.size() == 1 && infinite) {  // the common case, kept short
    for (;;) {
      TryResult r = detail::tryAcquire(*impls[0]);
      if (r != TryResult::NotReady) return finish(r, 0);
      os::waitOnWord(words[0], 0, nullptr);
    }
  }
  for (;;) {
    for (std::size_t i = 0; i < objects.size(); ++i) {
      TryResult r = detail::tryAcquire(*impls[i]);
      if (r != TryResult::NotReady) return finish(r, i);
    }
    const uint64_t now = os::monotonicNs();
    // The deadline is checked only after a full pass, so even a timeout of 0 tries every object
    // once.
    if (!infinite && now >= deadline) return {WaitStatus::Timeout, 0};

    const uint64_t* until = infinite ? nullptr : &deadline;
    uint64_t slice = 0;
    // A mutex has no word here, so its release wakes nobody. The sleep is cut to kMutexSliceMs (2
    // ms) slices so mutexes are polled; a deadline 10 ms away is slept in 2 ms steps.
    if (anyMutex) {
      slice = now + kMutexSliceMs * kNsPerMs;
      if (!until || slice < *until) until = &slice;
    }
    if (wordCount > 0) {
      os::waitOnAnyWord(words, wordCount, until);
    } else {
      // Reached only when every object is a mutex, so anyMutex is true and until points at slice,
      // never null.
      os::sleepUntil(*until);
    }
  }
}

// Returns once any watched word differs from the value seen when its watch was taken, or at the
// timeout. An empty or oversized list returns at once without setting an error.
void waitForChange(std::span<const WordWatch> watches, uint32_t timeoutMs) {
  if (watches.empty() || watches.size() > kMaxWaitObjects) return;
  uint32_t* words[kMaxWaitObjects];
  uint32_t seen[kMaxWaitObjects];
  for (std::size_t i = 0; i < watches.size(); ++i) {
    words[i] = watches[i].word;
    seen[i] = watches[i].seen;
  }
  // Computed even for kInfinite but passed only for finite waits.
  const uint64_t deadline = os::monotonicNs() + static_cast<uint64_t>(timeoutMs) * kNsPerMs;
  os::waitWhileUnchanged(words, seen, watches.size(), timeoutMs == kInfinite ? nullptr : &deadline);
}

// ---- events ----

struct Event::State {
  // object owns the mapping, and layout and impl.word point into it, so both are valid only while
  // object lives.
  std::unique_ptr<SharedObject> object;
  EventLayout* layout = nullptr;
  Waitable::Impl impl{Waitable::Impl::Kind::Event};
};

Event::Event(std::unique_ptr<State> state) : state_(std::move(state)) {}
Event::~Event() = default;

namespace {
// init runs only when this call creates the file, so mode and initiallySet are ignored for an
// existing event. autoReset is read back from the stored layout, so an opener uses the creator's
// mode.
std::unique_ptr<Event::State> acquireEvent(std::string_view name, bool mayCreate,
                                           Event::ResetMode mode, bool initiallySet,
                                           bool* existed) {
  SharedObject::Recipe recipe{};
  recipe.kind = ObjectKind::Event;
  recipe.name = name;
  recipe.createSize = sizeof(EventLayout);
  recipe.mayCreate = mayCreate;
  recipe.init = [&](std::byte* data, std::size_t) {
    auto* layout = reinterpret_cast<EventLayout*>(data);
    layout->magic = detail::kEventMagic;
    layout->version = detail::kLayoutVersion;
    layout->resetMode = mode == Event::ResetMode::Auto ? 1 : 0;
    layout->state = initiallySet ? 1 : 0;
  };
  recipe.valid = validEvent;
  auto object = SharedObject::acquire(recipe, existed);
  if (!object) return nullptr;
  auto state = std::make_unique<Event::State>();
  state->layout = reinterpret_cast<EventLayout*>(object->data());
  state->object = std::move(object);
  state->impl.word = &state->layout->state;
  state->impl.autoReset = state->layout->resetMode == 1;
  return state;
}
}  // namespace

std::unique_ptr<Event> Event::create(std::string_view name, ResetMode mode, bool initiallySet,
                                     bool* existed) {
  auto state = acquireEvent(name, true, mode, initiallySet, existed);
  if (!state) return nullptr;
  return std::unique_ptr<Event>(new Event(std::move(state)));
}

std::unique_ptr<Event> Event::open(std::string_view name) {
  // Manual and false never reach a file: with mayCreate false no file is created and init is never
  // run.
  auto state = acquireEvent(name, false, ResetMode::Manual, false, nullptr);
  if (!state) return nullptr;
  return std::unique_ptr<Event>(new Event(std::move(state)));
}

bool Event::set() {
  uint32_t& w = state_->layout->state;
  // Only a change from 0 can have sleepers: every earlier change woke them all.
  if (word(w).exchange(1, std::memory_order_acq_rel) == 0) os::wakeAllOnWord(&w);
  // Always true; a set that finds the word already 1 changes nothing and wakes nobody.
  return true;
}

bool Event::reset() {
  uint32_t& w = state_->layout->state;
  // Only threads that wait for the event to come free (waitForChange) sleep while it is set.
  if (word(w).exchange(0, std::memory_order_acq_rel) == 1) os::wakeAllOnWord(&w);
  return true;
}

bool Event::isSet() const {
  return word(state_->layout->state).load(std::memory_order_acquire) == 1;
}

// Pairs the word's address with its current value for waitForChange, which sleeps until set or
// reset changes it.
WordWatch Event::watch() const {
  uint32_t& w = state_->layout->state;
  return {&w, word(w).load(std::memory_order_acquire)};
}

bool Event::damaged() const { return state_->object->damaged(); }

Waitable::Impl& Event::impl() { return state_->impl; }

// ---- sections ----

struct Section::State {
  std::unique_ptr<SharedObject> object;
};

Section::Section(std::unique_ptr<State> state) : state_(std::move(state)) {}
Section::~Section() = default;

namespace {
std::unique_ptr<Section::State> acquireSection(std::string_view name, std::size_t size,
                                               bool mayCreate, bool* existed) {
  SharedObject::Recipe recipe{};
  recipe.kind = ObjectKind::Section;
  recipe.name = name;
  recipe.createSize = size;
  recipe.mayCreate = mayCreate;  // a new file is zero-filled
  auto object = SharedObject::acquire(recipe, existed);
  if (!object) return nullptr;
  auto state = std::make_unique<Section::State>();
  state->object = std::move(object);
  return state;
}
}  // namespace

// Clears *existed first so it reads false on every failure path, and rejects size 0 before any
// file is touched.
std::unique_ptr<Section> Section::create(std::string_view name, std::size_t size, bool* existed) {
  if (existed) *existed = false;
  if (size == 0) {
    setLastError(err::kInvalidParameter);
    return nullptr;
  }
  auto state = acquireSection(name, size, true, existed);
  if (!state) return nullptr;
  return std::unique_ptr<Section>(new Section(std::move(state)));
}

std::unique_ptr<Section> Section::open(std::string_view name) {
  // Passing size 0 is fine here: the size comes from the existing file.
  auto state = acquireSection(name, 0, false, nullptr);
  if (!state) return nullptr;
  return std::unique_ptr<Section>(new Section(std::move(state)));
}

std::span<std::byte> Section::view() { return {state_->object->data(), state_->object->size()}; }

std::size_t Section::size() const { return state_->object->size(); }

namespace {
// Clamps the offset into the mapping and rounds down to a multiple of 4. With a 4096-byte section,
// offset 7 gives 4 and offset 5000 gives 4095 & ~3 = 4092.
uint32_t& sectionWord(SharedObject& object, std::size_t offset) {
  // The mapping starts on a page boundary, so every multiple of 4 is aligned.
  const std::size_t at = std::min(offset, object.size() - 1) & ~std::size_t{3};
  return *reinterpret_cast<uint32_t*>(object.data() + at);
}
}  // namespace

WordWatch Section::watch(std::size_t offset) {
  uint32_t& w = sectionWord(*state_->object, offset);
  return {&w, word(w).load(std::memory_order_acquire)};
}

// Uses the same rounding as watch, so a wake and a watch given equal offsets meet on the same
// word.
void Section::wake(std::size_t offset) { os::wakeAllOnWord(&sectionWord(*state_->object, offset)); }

bool Section::damaged() const { return state_->object->damaged(); }

// On failure, errno becomes this module's code through errorFromErrno and the call returns false.
bool Section::flush() {
  if (!os::flushMapping(state_->object->data(), state_->object->size())) {
    setLastError(detail::errorFromErrno(errno));
    return false;
  }
  return true;
}

}  // namespace platform
