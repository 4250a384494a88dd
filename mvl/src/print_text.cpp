#include "print_text.h"

#include <iconv.h>

#include <algorithm>

#include "printing/k310_language.h"

namespace mvlcli {
namespace {

namespace k310 = printing::k310;

// The length of the UTF-8 sequence that starts with `lead`, or 0 for a byte that starts none.
std::size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// One UTF-8 character to code page 437 through the C library's converter; 0 when the page has
// no such character or the sequence is not UTF-8.
class CodePage437 {
 public:
  CodePage437() : cd_(::iconv_open("IBM437", "UTF-8")) {}
  ~CodePage437() {
    if (cd_ != reinterpret_cast<iconv_t>(-1)) ::iconv_close(cd_);
  }
  CodePage437(const CodePage437&) = delete;
  CodePage437& operator=(const CodePage437&) = delete;

  uint8_t convert(const char* sequence, std::size_t length) {
    if (cd_ == reinterpret_cast<iconv_t>(-1)) return 0;
    ::iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // a fresh state for each character
    char in[4];
    std::copy(sequence, sequence + length, in);
    char out[4];
    char* inp = in;
    char* outp = out;
    std::size_t inLeft = length, outLeft = sizeof out;
    if (::iconv(cd_, &inp, &inLeft, &outp, &outLeft) == static_cast<std::size_t>(-1) ||
        inLeft != 0 || outp != out + 1) {
      return 0;
    }
    const auto b = static_cast<uint8_t>(out[0]);
    return b >= 0x80 ? b : 0;  // the page's lower half is ASCII and its controls, not printed here
  }

 private:
  iconv_t cd_;
};

}  // namespace

PrintedText encodeText(const std::string& utf8, bool slip, bool cut) {
  PrintedText out;
  std::vector<uint8_t>& b = out.bytes;
  const std::size_t columns = slip ? kSlipColumns : kReceiptColumns;
  // Select the station, the device font, and start at the left of the line.
  b.insert(b.end(), {k310::kEsc, k310::kStation, k310::kStationPrefix,
                     slip ? k310::kStationSlip : k310::kStationReceipt, k310::kEsc, k310::kFont, 0,
                     k310::kCarriageReturn});
  CodePage437 page;
  std::size_t column = 0;
  bool lineOpen = false;
  const auto endLine = [&] {
    b.push_back(k310::kLineFeed);
    ++out.lines;
    column = 0;
    lineOpen = false;
  };
  const auto put = [&](uint8_t c) {
    if (column == columns) endLine();
    b.push_back(c);
    ++column;
    lineOpen = true;
  };
  for (std::size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c == '\n') {
      endLine();
      ++i;
    } else if (c == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') {
      ++i;
    } else if (c == '\t') {
      do put(' ');
      while (column % 8 != 0 && column < columns);
      ++i;
    } else if (c >= 0x20 && c < 0x7F) {
      put(c);
      ++i;
    } else if (c < 0x80) {  // the other controls
      put('?');
      ++out.replaced;
      ++i;
    } else {
      // A sequence the page lacks, or a malformed or cut-off one, is one '?': its lead byte and
      // the continuation bytes that follow it, up to its length.
      const std::size_t expected = sequenceLength(c);
      std::size_t length = 1;
      while (length < expected && i + length < utf8.size() &&
             (static_cast<unsigned char>(utf8[i + length]) & 0xC0) == 0x80) {
        ++length;
      }
      const uint8_t mapped = length == expected ? page.convert(utf8.data() + i, length) : 0;
      if (mapped == 0) ++out.replaced;
      put(mapped ? mapped : '?');
      i += length;
    }
  }
  if (lineOpen) endLine();
  if (slip) {
    b.push_back(k310::kFormFeed);
  } else if (cut) {
    b.insert(b.end(), {k310::kGs, k310::kCut, 0x00});
  }
  return out;
}

}  // namespace mvlcli
