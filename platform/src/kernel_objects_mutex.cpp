// Mutexes owned by a thread of any process: the system's robust, process-shared mutex in the
// object's file, with the recursion counted beside it. The system marks the mutex when its
// owner dies, which is what makes an abandoned mutex visible to the next waiter.
#include <algorithm>

#include "kernel_objects_internal.h"
#include "os/os.h"
#include "platform/errors.h"

namespace platform {
namespace {

using detail::MutexLayout;
using detail::ObjectKind;
using detail::SharedObject;
using detail::TryResult;

uint32_t ownerOf(MutexLayout* layout) { return os::processMutexOwner(layout->mutex); }

bool ownedByCaller(MutexLayout* layout) { return ownerOf(layout) == currentThreadId(); }

TryResult acquired(MutexLayout* layout, os::LockResult result) {
  switch (result) {
    case os::LockResult::Acquired:
      layout->recursion = 1;
      if (layout->abandoned) {
        layout->abandoned = 0;
        return TryResult::Abandoned;
      }
      return TryResult::Signaled;
    case os::LockResult::OwnerDied:
      layout->recursion = 1;
      layout->abandoned = 0;
      return TryResult::Abandoned;
    case os::LockResult::Busy:
      return TryResult::NotReady;
    default:
      setLastError(err::kInvalidHandle);
      return TryResult::Failed;
  }
}

bool validMutex(const std::byte* data, std::size_t size) {
  if (size < sizeof(MutexLayout)) return false;
  const auto* layout = reinterpret_cast<const MutexLayout*>(data);
  return layout->magic == detail::kMutexMagic && layout->version == detail::kLayoutVersion;
}

}  // namespace

namespace detail {

TryResult lockMutex(Waitable::Impl& impl, uint32_t timeoutMs) {
  MutexLayout* layout = impl.mutex;
  if (ownedByCaller(layout)) {
    if (layout->recursion == UINT32_MAX) {
      setLastError(err::kNotEnoughMemory);
      return TryResult::Failed;
    }
    ++layout->recursion;
    return TryResult::Signaled;
  }
  if (timeoutMs == 0) return acquired(layout, os::tryLockProcessMutex(layout->mutex));
  if (timeoutMs == kInfinite) return acquired(layout, os::lockProcessMutex(layout->mutex));

  // Timed waits look at the mutex in growing slices: the timed lock of the C library keys its
  // time-out to the real-time clock and is not understood by the race detector when it reports
  // a dead owner.
  const uint64_t deadline = os::monotonicNs() + timeoutMs * uint64_t{1000000};
  uint64_t sliceNs = 50000;
  for (;;) {
    TryResult r = acquired(layout, os::tryLockProcessMutex(layout->mutex));
    if (r != TryResult::NotReady) return r;
    const uint64_t now = os::monotonicNs();
    if (now >= deadline) return TryResult::NotReady;
    os::sleepUntil(now + std::min(deadline - now, sliceNs));
    sliceNs = std::min(sliceNs * 2, uint64_t{2000000});
  }
}

}  // namespace detail

struct Mutex::State {
  std::unique_ptr<SharedObject> object;
  MutexLayout* layout = nullptr;
  Waitable::Impl impl{Waitable::Impl::Kind::Mutex};
};

Mutex::Mutex(std::unique_ptr<State> state) : state_(std::move(state)) {}

Mutex::~Mutex() {
  MutexLayout* layout = state_->layout;
  uint32_t owner = ownerOf(layout);
  if (owner == currentThreadId()) {
    // A locked robust mutex must not stay on the thread's list once its memory is unmapped, so
    // closing the owner's handle lets the mutex go, as abandoned: its holder never released it.
    layout->recursion = 0;
    layout->abandoned = 1;
    os::unlockProcessMutex(layout->mutex);
  } else if (os::threadOfThisProcessAlive(owner)) {
    // Held by another thread of this process: its robust list still points into the mapping.
    state_->object->keepMappingForever();
  }
}

std::unique_ptr<Mutex> Mutex::create(std::string_view name, bool initiallyOwned, bool* existed) {
  bool found = false;
  SharedObject::Recipe recipe{};
  recipe.kind = ObjectKind::Mutex;
  recipe.name = name;
  recipe.createSize = sizeof(MutexLayout);
  recipe.mayCreate = true;
  recipe.init = [&](std::byte* data, std::size_t) {
    auto* layout = reinterpret_cast<MutexLayout*>(data);
    layout->magic = detail::kMutexMagic;
    layout->version = detail::kLayoutVersion;
    os::initProcessMutex(layout->mutex);
    // Owned before anyone else can see it.
    if (initiallyOwned) acquired(layout, os::lockProcessMutex(layout->mutex));
  };
  recipe.discard = [&](std::byte* data) {
    auto* layout = reinterpret_cast<MutexLayout*>(data);
    if (initiallyOwned) os::unlockProcessMutex(layout->mutex);
    os::destroyProcessMutex(layout->mutex);
  };
  recipe.valid = validMutex;
  auto object = SharedObject::acquire(recipe, &found);
  if (existed) *existed = found;
  if (!object) return nullptr;
  uint32_t error = lastError();
  auto state = std::make_unique<State>();
  state->layout = reinterpret_cast<MutexLayout*>(object->data());
  state->object = std::move(object);
  state->impl.mutex = state->layout;
  auto mutex = std::unique_ptr<Mutex>(new Mutex(std::move(state)));
  setLastError(error);
  return mutex;
}

std::unique_ptr<Mutex> Mutex::open(std::string_view name) {
  SharedObject::Recipe recipe{};
  recipe.kind = ObjectKind::Mutex;
  recipe.name = name;
  recipe.mayCreate = false;
  recipe.valid = validMutex;
  auto object = SharedObject::acquire(recipe, nullptr);
  if (!object) return nullptr;
  auto state = std::make_unique<State>();
  state->layout = reinterpret_cast<MutexLayout*>(object->data());
  state->object = std::move(object);
  state->impl.mutex = state->layout;
  return std::unique_ptr<Mutex>(new Mutex(std::move(state)));
}

bool Mutex::release() {
  MutexLayout* layout = state_->layout;
  if (!ownedByCaller(layout)) {
    setLastError(err::kNotOwner);
    return false;
  }
  if (--layout->recursion == 0) os::unlockProcessMutex(layout->mutex);
  return true;
}

Waitable::Impl& Mutex::impl() { return state_->impl; }

}  // namespace platform
