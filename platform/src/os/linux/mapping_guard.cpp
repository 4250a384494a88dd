/*
 * Keeps a SIGBUS on a guarded shared mapping, for example one whose file was truncated, from
 * ending the process. Each MappingGuard claims a slot in a grow-only list of blocks and publishes
 * its range there. A process-wide handler, installed once, looks for the slot covering the
 * faulting address. It replaces that whole range with zero-filled private memory and marks the
 * slot damaged, so the access repeats harmlessly and damaged() reports it. Faults outside every
 * slot go to the previous handler or to the default action.
 */
#include "os/mapping_guard.h"

#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>

namespace platform::detail {

// Slots live in blocks that are never freed, so the handler can walk them without a lock
// while other threads add and remove mappings.
struct MappingGuard::Slot {
  // Claimed by compare-exchange in takeSlot, so each slot has at most one guard.
  std::atomic<bool> taken{false};
  std::atomic<std::uintptr_t> base{0};  // 0: not guarding
  std::atomic<std::size_t> length{0};
  std::atomic<bool> damaged{false};
};

namespace {

constexpr std::size_t kSlotsPerBlock = 512;

struct Block {
  MappingGuard::Slot slots[kSlotsPerBlock];
  std::atomic<Block*> next{nullptr};
};

std::atomic<Block*> g_blocks{nullptr};
struct sigaction g_previous {};

// Matches when base <= address < base + length; for example, base 0x1000 and length 0x2000 cover
// addresses up to 0x2fff.
bool coverSlot(MappingGuard::Slot& slot, std::uintptr_t address) {
  const std::uintptr_t base = slot.base.load(std::memory_order_acquire);
  if (base == 0 || address < base ||
      address - base >= slot.length.load(std::memory_order_acquire)) {
    return false;
  }
  void* p = ::mmap(reinterpret_cast<void*>(base), slot.length.load(std::memory_order_relaxed),
                   PROT_READ | PROT_WRITE, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  slot.damaged.store(true, std::memory_order_release);
  return true;
}

void onBusError(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (Block* block = g_blocks.load(std::memory_order_acquire); block;
       block = block->next.load(std::memory_order_acquire)) {
    for (MappingGuard::Slot& slot : block->slots) {
      if (coverSlot(slot, address)) {
        errno = savedErrno;
        return;  // the access is repeated on the zero-filled memory
      }
    }
  }
  errno = savedErrno;
  if ((g_previous.sa_flags & SA_SIGINFO) && g_previous.sa_sigaction) {
    g_previous.sa_sigaction(signal, info, context);
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(signal);
  } else {
    // Not ours: the default action, when the access is repeated.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(SIGBUS, &fallback, nullptr);
  }
}

void installHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    // SA_NODEFER keeps a second SIGBUS from being blocked, even one raised inside a chained
    // handler. SA_ONSTACK uses a thread's alternate signal stack if it has one.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &g_previous);
  });
}

MappingGuard::Slot* takeSlot() {
  for (Block* block = g_blocks.load(std::memory_order_acquire); block;
       block = block->next.load(std::memory_order_acquire)) {
    for (MappingGuard::Slot& slot : block->slots) {
      bool expected = false;
      if (slot.taken.compare_exchange_strong(expected, true)) return &slot;
    }
  }
  // When every slot is taken, a new block is pushed at the head with its first slot already
  // claimed, so no other thread can take that slot first.
  auto* fresh = new (std::nothrow) Block;
  if (!fresh) return nullptr;
  fresh->slots[0].taken.store(true);
  Block* head = g_blocks.load(std::memory_order_acquire);
  do fresh->next.store(head, std::memory_order_relaxed);
  while (!g_blocks.compare_exchange_weak(head, fresh, std::memory_order_acq_rel));
  return &fresh->slots[0];
}

}  // namespace

MappingGuard::MappingGuard(void* base, std::size_t length) {
  installHandler();
  slot_ = takeSlot();
  if (!slot_) return;  // unguarded: a truncation then ends the process, as without a guard
  // damaged and length are stored before base, because the handler treats a nonzero base as live
  // and then reads length.
  slot_->damaged.store(false, std::memory_order_relaxed);
  slot_->length.store(length, std::memory_order_release);
  slot_->base.store(reinterpret_cast<std::uintptr_t>(base), std::memory_order_release);
}

MappingGuard::~MappingGuard() {
  if (!slot_) return;
  // Clearing base first stops the handler from matching this range before the slot is released for
  // reuse.
  slot_->base.store(0, std::memory_order_release);
  slot_->taken.store(false, std::memory_order_release);
}

MappingGuard::MappingGuard(MappingGuard&& other) noexcept : slot_(other.slot_) {
  other.slot_ = nullptr;
}

MappingGuard& MappingGuard::operator=(MappingGuard&& other) noexcept {
  if (this != &other) {
    // Releases this guard's own slot before taking over the other's.
    this->~MappingGuard();
    slot_ = other.slot_;
    other.slot_ = nullptr;
  }
  return *this;
}

bool MappingGuard::damaged() const {
  return slot_ && slot_->damaged.load(std::memory_order_acquire);
}

}  // namespace platform::detail
