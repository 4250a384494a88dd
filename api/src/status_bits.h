// Where each condition sits in the four status bytes of a status block (code 1): the one map
// the cached getters and the EASB notifications read.
#pragma once
#include <cstddef>
#include <cstdint>

namespace mvl {

struct StatusBit {
  std::size_t byte;  // 0 to 3: b1 to b4
  uint8_t mask;
  bool inverted;  // the bit set means the condition does not hold
};

namespace bit {
inline constexpr StatusBit kCashDrawerOpen{0, 0x04, false};
inline constexpr StatusBit kPrinterOnline{0, 0x08, true};
inline constexpr StatusBit kDoorOpen{0, 0x20, false};
inline constexpr StatusBit kPaperFeeding{0, 0x40, false};
inline constexpr StatusBit kMechanicalError{1, 0x04, false};
inline constexpr StatusBit kKnifeError{1, 0x08, false};
inline constexpr StatusBit kUnrecoverableError{1, 0x20, false};
inline constexpr StatusBit kHeadOverTemperature{1, 0x40, false};
inline constexpr StatusBit kReceiptPaperLow{2, 0x01, false};
inline constexpr StatusBit kReceiptPaperExhausted{2, 0x04, false};
inline constexpr StatusBit kSlipPresent{2, 0x20, true};  // also the slip's leading edge
inline constexpr StatusBit kSlipTrailingEdge{2, 0x40, true};
inline constexpr StatusBit kSlipSelected{3, 0x01, true};
inline constexpr StatusBit kSlipPrintable{3, 0x02, true};
}  // namespace bit

}  // namespace mvl
