// Pool with tags. Every block is recorded with its tag, size and the caller's position, so
// that a driver's leaks are reported by tag when it unloads.
#include <algorithm>
#include <cstdlib>
#include <unordered_map>

#include "internal.h"
#include "platform/thread_safety.h"

namespace kernel {

namespace {

// Records one live block: the tag, the requested size (0 is kept as 0 even though one byte is
// allocated), the pool type and the call site that the leak report points at.
struct Block {
  ULONG tag;
  size_t bytes;
  POOL_TYPE type;
  NtCallSite at;
};

// Blocks are keyed by the address handed to the driver; failTag and failCount hold the failure
// injection set by failNext.
struct PoolState {
  platform::sync::Mutex lock;
  std::unordered_map<void*, Block> blocks VT_GUARDED_BY(lock);
  ULONG failTag VT_GUARDED_BY(lock) = 0;
  int failCount VT_GUARDED_BY(lock) = 0;
};

PoolState& P() {
  static PoolState* p = new PoolState;
  return *p;
}

}  // namespace

namespace pool {

// Groups the live blocks by tag with a linear search. For example, two blocks of one tag of 16 and
// 32 bytes give one entry with 2 blocks and 48 bytes; the order follows the hash map, not
// allocation order.
std::vector<Usage> outstanding() {
  platform::sync::LockGuard lock(P().lock);
  std::vector<Usage> out;
  for (const auto& entry : P().blocks) {
    const Block& b = entry.second;
    auto it = std::find_if(out.begin(), out.end(), [&b](const Usage& u) { return u.tag == b.tag; });
    if (it == out.end()) {
      out.push_back({b.tag, 1, b.bytes});
    } else {
      ++it->blocks;
      it->bytes += b.bytes;
    }
  }
  return out;
}

// Makes the next count allocations of this tag return null, or of any tag when tag is 0; each call
// replaces the previous setting.
void failNext(uint32_t tag, int count) {
  platform::sync::LockGuard lock(P().lock);
  P().failTag = tag;
  P().failCount = count;
}

// Reads the tag's bytes lowest first and shows each byte outside printable ASCII as '.'.
std::string tagText(uint32_t tag) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    s += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  return s;
}

}  // namespace pool

namespace detail {

// Allocations here are not tracked; a zero size still gets one zeroed byte, so a non-null result
// is possible.
void* allocateInternal(size_t bytes) { return std::calloc(1, bytes ? bytes : 1); }
void freeInternal(void* p) { std::free(p); }

// Called when the driver unloads (and at shutdown): what is left is leaked.
void reportPoolLeaks(const std::string& who) {
  // The copy is taken in its own scope because pool::outstanding() below takes the same lock.
  std::vector<std::pair<ULONG, Block>> left;
  {
    platform::sync::LockGuard lock(P().lock);
    for (const auto& [p, b] : P().blocks) left.emplace_back(b.tag, b);
  }
  std::vector<pool::Usage> usage = pool::outstanding();
  for (const auto& u : usage) {
    // Takes the call site of whichever block of that tag the copy holds first, so it is not
    // necessarily the oldest one.
    NtCallSite first;
    for (const auto& [tag, b] : left) {
      if (tag == u.tag) {
        first = b.at;
        break;
      }
    }
    report(verifier::Rule::PoolLeakedAtUnload, first,
           who + ": tag '" + pool::tagText(u.tag) + "': " + std::to_string(u.blocks) +
               " block(s), " + std::to_string(u.bytes) + " bytes");
  }
  // The driver is gone: its blocks are reclaimed once reported.
  poolShutdown();
}

// Frees every tracked block and ends any pending failure injection; failTag is left as it was.
void poolShutdown() {
  platform::sync::LockGuard lock(P().lock);
  for (auto& [p, b] : P().blocks) std::free(p);
  P().blocks.clear();
  P().failCount = 0;
}

}  // namespace detail

}  // namespace kernel

using namespace kernel;

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag, NtCallSite where) {
  // Only reported; the allocation still goes ahead.
  if (type == PagedPool && KeGetCurrentIrql() >= DISPATCH_LEVEL) {
    detail::report(verifier::Rule::PagedPoolAtRaisedLevel, where,
                   "paged pool allocated at dispatch level");
  }
  platform::sync::LockGuard lock(P().lock);
  // An injected failure consumes one count and records nothing.
  if (P().failCount > 0 && (P().failTag == 0 || P().failTag == tag)) {
    --P().failCount;
    return nullptr;
  }
  void* p = std::calloc(1, bytes ? bytes : 1);
  if (!p) return nullptr;
  P().blocks.emplace(p, Block{tag, bytes, type, where});
  return p;
}

PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes, NtCallSite where) {
  return ExAllocatePoolWithTag(type, bytes, PoolTag("None"), where);
}

// A tag of 0, as ExFreePool passes, skips the tag check.
void ExFreePoolWithTag(PVOID block, ULONG tag, NtCallSite where) {
  if (!block) {
    detail::report(verifier::Rule::PoolFreeInvalid, where, "free of a null pointer");
    return;
  }
  {
    platform::sync::LockGuard lock(P().lock);
    auto it = P().blocks.find(block);
    if (it != P().blocks.end()) {
      // On a tag mismatch the block is still freed and untracked before the report, so it is not
      // also reported as a leak.
      if (tag != 0 && it->second.tag != tag) {
        auto had = it->second.tag;
        P().blocks.erase(it);
        std::free(block);
        detail::report(verifier::Rule::PoolFreeInvalid, where,
                       "freed with tag '" + pool::tagText(tag) + "' a block of tag '" +
                           pool::tagText(had) + "'");
        return;
      }
      P().blocks.erase(it);
      std::free(block);
      return;
    }
  }
  // Reached for addresses that were never tracked or were already freed; nothing is freed then.
  detail::report(verifier::Rule::PoolFreeInvalid, where,
                 "the block is not allocated (freed twice?)");
}

void ExFreePool(PVOID block, NtCallSite where) { ExFreePoolWithTag(block, 0, where); }
