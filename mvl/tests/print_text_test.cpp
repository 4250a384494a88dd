#include "print_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mvlcli::encodeText;

// What follows the prologue (station, font, carriage return), as text.
std::string body(const mvlcli::PrintedText& t) {
  EXPECT_GE(t.bytes.size(), 8u);
  return std::string(t.bytes.begin() + 8, t.bytes.end());
}

TEST(PrintText, MapsUtf8ToTheCodePageAndMarksTheRest) {
  struct Case {
    const char* text;
    std::string printed;  // the body, with its line feed
    std::size_t replaced;
  };
  const Case cases[] = {
      {"plain", "plain\n", 0},
      {"caf\xC3\xA9 \xC3\xBC \xC3\x91", "caf\x82 \x81 \xA5\n", 0},      // é ü Ñ
      {"\xE2\x94\x80\xC2\xB0\xCE\xB1", "\xC4\xF8\xE0\n", 0},           // ─ ° α
      {"\xE2\x82\xAC 5", "? 5\n", 1},                                   // € is not on the page
      {"\xF0\x9F\x98\x80!", "?!\n", 1},                                 // an emoji: one character
      {"a\xFF" "b\xC3" "c", "a?b?c\n", 2},                              // bytes that are not UTF-8
      {"\xE2\x82" "A", "?A\n", 1},                                      // a sequence cut short
      {"bell\x07", "bell?\n", 1},
      {"a\r\nb\n", "a\nb\n", 0},
      {"\tx", "        x\n", 0},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = encodeText(c.text, false, false);
    EXPECT_EQ(body(t), c.printed);
    EXPECT_EQ(t.replaced, c.replaced);
  }
}

TEST(PrintText, WrapsAtTheStationsWidthAndEndsAsAsked) {
  const std::string line(100, 'x');
  const auto receipt = encodeText(line + "\nend", false, true);
  EXPECT_EQ(body(receipt), std::string(44, 'x') + "\n" + std::string(44, 'x') + "\n" + std::string(12, 'x') +
                               "\nend\n\x1D\x56" + std::string(1, '\0'));
  EXPECT_EQ(receipt.lines, 4u);
  EXPECT_EQ(std::vector<uint8_t>(receipt.bytes.begin(), receipt.bytes.begin() + 8),
            (std::vector<uint8_t>{0x1B, 0x63, 0x30, 0x01, 0x1B, 0x4D, 0x00, 0x0D}));

  // A line of exactly the width takes one line, not one and an empty one.
  EXPECT_EQ(encodeText(std::string(44, 'y') + "\n", false, false).lines, 1u);

  const auto slip = encodeText(line, true, false);
  EXPECT_EQ(slip.bytes[3], 0x04);
  EXPECT_EQ(body(slip), std::string(98, 'x') + "\n" + std::string(2, 'x') + "\n\x0C");
}

}  // namespace
