// The K310's built-in character set: 5 by 7 dots for the printable ASCII characters; other
// characters print as a hollow box.
#pragma once
#include <array>
#include <cstdint>

namespace mvlmon {

// Seven rows, top first; bit 4 is the leftmost dot.
std::array<uint8_t, 7> dotGlyph(uint8_t character);

}  // namespace mvlmon
