// Checks caller memory without touching it directly: an unmapped or read-only address gives
// false (the kernel reports EFAULT) instead of a fault inside the library.
#pragma once
#include <cstddef>
#include <string>

namespace mvl::probe {

bool readable(const void* address, std::size_t size);
// Readable and writable. Copies the bytes out and writes the same bytes back, so it must only
// be used on memory that nobody else writes at the same moment (caller blocks that the library
// holds, or that the caller has just handed in).
bool writable(void* address, std::size_t size);

enum class Text { Ok, Fault, TooLong };
// Copies a zero-terminated text of at most maxLength characters into *out; a null pointer is
// the empty text.
Text copyText(const char* text, std::size_t maxLength, std::string* out);

}  // namespace mvl::probe
