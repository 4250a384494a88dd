/*
 * Splits a MICR code line given as text into its fields, or returns the first thing wrong with it.
 * parseMicrLine first rejects any character outside the symbol set. It then finds exactly one
 * T...T transit and checks that anything to its left is one O...O auxiliary field. The right side
 * is split into the on-us part and an optional A...A amount. Helpers drop blanks and dash symbols
 * from field content and trim outer blanks. *fields is reset on entry, so an early return leaves
 * only the fields filled before it.
 */
#include "micr_line.h"

#include <algorithm>

namespace mvlcli {

namespace {

bool isDigitOrUnread(char c) { return (c >= '0' && c <= '9') || c == '?'; }

// Digits of a field with blanks and dashes left out.
std::string digitsOf(std::string_view text) {
  std::string out;
  for (char c : text) {
    // D and - are both dash symbols and go with the blanks; digits, '?' and O stay, which is why
    // callers can still look for a leftover O in a result.
    if (c != ' ' && c != 'D' && c != '-') out += c;
  }
  return out;
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(' ');
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::string parseMicrLine(std::string_view line, MicrFields* fields) {
  *fields = {};
  for (char c : line) {
    if (!isDigitOrUnread(c) && c != ' ' && c != 'T' && c != 'O' && c != 'A' && c != 'D' &&
        c != '-') {
      return std::string("a character that is no MICR symbol: '") + c + "'";
    }
  }
  const auto t1 = line.find('T');
  if (t1 == std::string_view::npos) return "no transit field (T...T)";
  const auto t2 = line.find('T', t1 + 1);
  if (t2 == std::string_view::npos) return "the transit field is not closed (a second T)";
  if (line.find('T', t2 + 1) != std::string_view::npos) return "more than one transit field";
  // Example: "T12345-6789T" gives 123456789; a '?' passes the digit test, so an unread position
  // still counts toward the nine.
  fields->transit = digitsOf(line.substr(t1 + 1, t2 - t1 - 1));
  if (fields->transit.size() != 9 ||
      !std::all_of(fields->transit.begin(), fields->transit.end(), isDigitOrUnread)) {
    return "the transit field is not nine digits";
  }

  // Left of the transit: nothing but an auxiliary on-us field O...O.
  const std::string left = trimmed(line.substr(0, t1));
  if (!left.empty()) {
    // Exactly two O symbols, one at each end: "O123O" passes, "O12O3O" and "12O" do not.
    if (left.size() < 2 || left.front() != 'O' || left.back() != 'O' ||
        std::count(left.begin(), left.end(), 'O') != 2) {
      return "left of the transit only an auxiliary on-us field (O...O) may stand";
    }
    fields->auxiliaryOnUs = digitsOf(left.substr(1, left.size() - 2));
    if (fields->auxiliaryOnUs.empty()) return "the auxiliary on-us field is empty";
  }

  // Right of the transit: the on-us field, then the amount.
  std::string_view right = line.substr(t2 + 1);
  const auto a1 = right.find('A');
  if (a1 != std::string_view::npos) {
    const auto a2 = right.find('A', a1 + 1);
    if (a2 == std::string_view::npos) return "the amount field is not closed (a second A)";
    if (!trimmed(right.substr(a2 + 1)).empty()) return "something follows the amount field";
    fields->amount = digitsOf(right.substr(a1 + 1, a2 - a1 - 1));
    if (fields->amount.size() != 10 || fields->amount.find('O') != std::string::npos) {
      return "the amount field is not ten digits";
    }
    right = right.substr(0, a1);
  }
  fields->onUs = trimmed(right);
  if (fields->onUs.empty()) return "no on-us field after the transit";
  // The last O ends the account; with no O at all, the whole on-us field, minus blanks and dashes,
  // is the account and the serial stays empty.
  const auto lastO = fields->onUs.rfind('O');
  if (lastO == std::string::npos) {
    fields->account = digitsOf(fields->onUs);
  } else {
    fields->account = digitsOf(std::string_view(fields->onUs).substr(0, lastO));
    fields->serial = digitsOf(std::string_view(fields->onUs).substr(lastO + 1));
    // Example "1234O567O": the last O gives account "1234O567" and an empty serial, and this step
    // splits that into account 1234 and serial 567.
    if (fields->account.find('O') != std::string::npos) {
      // "account O serial O": the serial stands between the two.
      const auto firstO = fields->account.find('O');
      fields->serial = fields->account.substr(firstO + 1);
      fields->account.erase(firstO);
    }
  }
  if (fields->account.empty()) return "the on-us field has no account number";
  // A line without its own serial borrows the auxiliary on-us field, which may itself be empty.
  if (fields->serial.empty()) fields->serial = fields->auxiliaryOnUs;
  return {};
}

}  // namespace mvlcli
