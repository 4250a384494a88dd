// Who may write the exchange section. Byte 0 is the length of what was written, and 0 while
// the section is free. A writer takes the section by turning byte 0 from 0 into its length in
// one compare-and-swap, so the library and the monitor can never both write; the reader gives
// it back by zeroing the payload and then byte 0. See docs/exchange.md.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace exchange {

inline constexpr std::size_t kSectionSize = 1024;
// The library reads the batch length as a signed byte.
inline constexpr std::size_t kMaxBatch = 127;

// Another process changes byte 0 through its own mapping: only a lock-free atomic works there.
static_assert(std::atomic_ref<unsigned char>::is_always_lock_free);

inline std::atomic_ref<unsigned char> lengthByte(std::span<std::byte> section) {
  return std::atomic_ref<unsigned char>(*reinterpret_cast<unsigned char*>(section.data()));
}

inline uint8_t length(std::span<std::byte> section) {
  return lengthByte(section).load(std::memory_order_acquire);
}

// Byte 0 from `from` (0: free) to length; true when this side now owns the section.
inline bool take(std::span<std::byte> section, uint8_t length, uint8_t from = 0) {
  unsigned char expected = from;
  return lengthByte(section).compare_exchange_strong(expected, length, std::memory_order_acq_rel,
                                                     std::memory_order_acquire);
}

// Writes the payload after a successful take.
inline void writePayload(std::span<std::byte> section, std::span<const uint8_t> payload) {
  std::memcpy(section.data() + 1, payload.data(), payload.size());
}

// After reading: the payload is zeroed first and byte 0 last, so a writer that takes the
// section at once never has its bytes wiped.
inline void giveBack(std::span<std::byte> section) {
  std::memset(section.data() + 1, 0, section.size() - 1);
  lengthByte(section).store(0, std::memory_order_release);
}

}  // namespace exchange
