// The fields of a cheque's MICR code line as the reader gives it in text: T brackets the
// transit (routing) number, O ends an on-us field (and brackets the auxiliary on-us field at
// the left), A brackets the amount, D or - is a dash, '?' a character the reader could not read.
//
//   [O aux-on-us O] T routing T  account O serial  [A amount A]
#pragma once
#include <string>
#include <string_view>

namespace mvlcli {

struct MicrFields {
  std::string transit;        // the routing number between the two T symbols (9 digits)
  std::string onUs;           // the whole on-us field after the transit, symbols kept
  std::string account;        // the on-us field up to its last O
  std::string serial;         // the cheque serial: after the on-us O, else the auxiliary on-us
  std::string amount;         // between the two A symbols, empty when not encoded
  std::string auxiliaryOnUs;  // between the two O symbols left of the transit, or empty
};

// Fills *fields from a code line; returns an empty text, or what is wrong with the line.
std::string parseMicrLine(std::string_view line, MicrFields* fields);

}  // namespace mvlcli
