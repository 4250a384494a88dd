/*
 * Keeps every block that New allocates in a set guarded by one mutex. Free and Owns act only on
 * members of the set, and the destructor frees whatever is left.
 */
#include "RequestBlocks.h"

#include <atomic>
#include <cstdlib>

CRequestBlocks::~CRequestBlocks() {
  std::lock_guard lock(mutex_);
  for (const MVL_REQUEST* block : blocks_) std::free(const_cast<MVL_REQUEST*>(block));
  blocks_.clear();
}

MVL_REQUEST* CRequestBlocks::New(uint32_t message) {
  // calloc zeroes the block, so the pending flag and the name field start at zero.
  auto* block = static_cast<MVL_REQUEST*>(std::calloc(1, sizeof(MVL_REQUEST)));
  if (!block) return nullptr;
  block->message = message;
  block->window = window_;
  std::lock_guard lock(mutex_);
  blocks_.insert(block);
  return block;
}

void CRequestBlocks::Free(MVL_REQUEST* block) {
  {
    std::lock_guard lock(mutex_);
    // A pointer that is not in the set, or was already freed, returns here untouched; the freeing
    // itself happens outside the lock.
    if (blocks_.erase(block) == 0) return;
  }
  std::free(block);
}

bool CRequestBlocks::Owns(const MVL_REQUEST* block) {
  std::lock_guard lock(mutex_);
  return blocks_.contains(block);
}

void CRequestBlocks::ReleaseUnlessAttached(MVL_REQUEST* block) {
  if (block && Pending(block) == 0) Free(block);
}

std::size_t CRequestBlocks::Count() {
  std::lock_guard lock(mutex_);
  return blocks_.size();
}

int32_t CRequestBlocks::Pending(const MVL_REQUEST* block) {
  // This is an acquire load through atomic_ref of the flag the library writes.
  return std::atomic_ref<int32_t>(const_cast<MVL_REQUEST*>(block)->pending)
      .load(std::memory_order_acquire);
}
