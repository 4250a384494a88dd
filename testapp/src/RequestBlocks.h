// The request blocks the form hands to the library. Each is allocated zeroed with its message
// and the form's window set, and the registry keeps the set of its live blocks: a notification
// is handled only for a block in that set, so a post that comes after the block was freed never
// reads freed memory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

#include "Veltrane310.h"

class CRequestBlocks {
 public:
  explicit CRequestBlocks(VT_HWND window) : window_(window) {}
  // Frees every block still held.
  ~CRequestBlocks();
  CRequestBlocks(const CRequestBlocks&) = delete;
  CRequestBlocks& operator=(const CRequestBlocks&) = delete;

  // A zeroed block with message and window set; nullptr when memory runs out. Any thread.
  MVL_REQUEST* New(uint32_t message);
  // Frees a block of the registry; any other pointer is left alone.
  void Free(MVL_REQUEST* block);
  bool Owns(const MVL_REQUEST* block);
  // A block the library did not take: freed at once; one it holds stays (a message follows).
  void ReleaseUnlessAttached(MVL_REQUEST* block);
  std::size_t Count();

  // The library's flag that it still holds the block, read as the library writes it.
  static int32_t Pending(const MVL_REQUEST* block);

 private:
  const VT_HWND window_;
  std::mutex mutex_;
  std::set<const MVL_REQUEST*> blocks_;
};
