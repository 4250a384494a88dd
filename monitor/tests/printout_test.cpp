// The emulated K310's page interpreter: what the driver's encoder sends comes out where it was
// put; unknown, malformed and cut-off bytes are skipped and never crash it.
#include <gtest/gtest.h>

#include <random>

#include "printing/k310_language.h"
#include "printing/model_data.h"
#include "printing/page_encoder.h"
#include "printout.h"

namespace {

using mvlmon::PrintedSheet;
using mvlmon::Printout;

// Model data for the encoder: a resolution of 84, a receipt station 264 dots wide, a slip station
// 588 dots wide, and font 0 with a 6 by 9 cell. The last test checks these figures against
// Printout's constants.
const char* kModel =
    "model K310\nresolution 84\nstation receipt width 264 source 256\nstation slip width 588 source 257\n"
    "font 0 cell 6 9 CP 437 (13.9 CPI)\n";

// Bounds are checked first, so a point off the sheet counts as no ink and is never read from dots.
// dots holds the sheet row by row, width values per row.
bool inkAt(const PrintedSheet& s, int x, int y) {
  return x >= 0 && y >= 0 && x < s.width && y < s.height && s.dots[static_cast<std::size_t>(y * s.width + x)] != 0;
}

// Scans from the top row down and returns the first row that holds any ink, or -1 for a blank
// sheet.
int firstInkRow(const PrintedSheet& s) {
  for (int y = 0; y < s.height; ++y) {
    for (int x = 0; x < s.width; ++x) {
      if (inkAt(s, x, y)) return y;
    }
  }
  return -1;
}

// The page goes to the slip station and holds two texts and one image. The image's bytes 0x80 and
// 0x01 must come out as one dot at (100, 20) and one at (107, 21). So each byte covers eight dots,
// high bit on the left.
TEST(Printout, EncodedPageComesOutWhereItWasPut) {
  const auto model = printing::parseModelData(kModel).model;
  ASSERT_TRUE(model);
  printing::Page page;
  page.station = printing::Station::Slip;
  page.texts.push_back({12, 40, 0, "AB"});
  page.texts.push_back({0, 10, 0, "Hi"});  // drawn later, higher up
  page.images.push_back({100, 20, 1, 2, {0x80, 0x01}});
  const std::vector<uint8_t> bytes = printing::encodePage(*model, page);

  Printout printout;
  // Fed in two pieces cut inside a sequence.
  const std::size_t half = bytes.size() / 2;
  // The callback accepts every station, so nothing is dropped for a refused station.
  printout.feed(std::span(bytes).first(half), [](PrintedSheet::Kind) { return true; });
  const auto tally = printout.feed(std::span(bytes).subspan(half), [](PrintedSheet::Kind) { return true; });
  // No bytes are skipped across the split, so the interpreter keeps a half-read sequence until its
  // next bytes arrive.
  EXPECT_TRUE(tally.skipped.empty());
  const auto sheets = printout.takeFinished();
  ASSERT_EQ(sheets.size(), 1u);
  const PrintedSheet& s = sheets[0];
  EXPECT_EQ(s.kind, PrintedSheet::Kind::Slip);
  EXPECT_EQ(s.width, 588);
  EXPECT_EQ(s.height, 49);  // the last cell ends at 40 + 9
  ASSERT_EQ(s.texts.size(), 2u);
  // The texts come out ordered by position, so "Hi" at y 10 comes before "AB" at y 40, though it
  // was added after it.
  EXPECT_EQ(s.texts[0].y, 10);
  EXPECT_EQ(s.texts[0].text, "Hi");
  EXPECT_EQ(s.texts[1].x, 12);
  EXPECT_EQ(s.texts[1].text, "AB");
  EXPECT_EQ(firstInkRow(s), 11);  // glyphs sit in rows 1 to 7 of their cell
  EXPECT_TRUE(inkAt(s, 100, 20));
  EXPECT_TRUE(inkAt(s, 107, 21));
  EXPECT_FALSE(inkAt(s, 101, 20));
}

TEST(Printout, BadBytesAreSkippedAndNothingCrashes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::size_t skipped;
    std::size_t sheets;  // after a cut
  };
  // Each row holds the bytes fed, how many of them must be reported as skipped, and how many
  // sheets the cut must give. An image running past the right edge of the receipt skips nothing
  // and still gives its sheet.
  const Case cases[] = {
      {"unknown control byte", {0x07, 'A'}, 1, 1},
      {"unknown escape", {0x1B, 0x99, 'A'}, 1, 1},
      {"unknown station", {0x1B, 0x63, 0x30, 0x09}, 1, 1},
      {"malformed raster", {0x1D, 0x76, 0x31, 0x00, 0x01, 0x00, 0x01, 0x00, 0xFF}, 1, 1},
      {"huge raster refused", {0x1D, 0x76, 0x30, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 'x'}, 1, 1},
      {"unknown font", {0x1B, 0x4D, 0x05, 'A'}, 1, 1},
      {"image past the right edge", {0x1B, 0x24, 0x00, 0x01, 0x1D, 0x76, 0x30, 0x00, 0x02, 0x00, 0x01, 0x00, 0xFF, 0xFF}, 0, 1},
  };
  for (const Case& c : cases) {
    Printout printout;
    // This call passes no station callback.
    auto tally = printout.feed(c.bytes);
    EXPECT_EQ(tally.skipped.size(), c.skipped) << c.name;
    // endOfData and the cut close the sheet, so every case, bad bytes and all, must still give one
    // sheet.
    printout.endOfData();
    const std::vector<uint8_t> cut = {0x1D, 0x56, 0x00};
    printout.feed(cut);
    EXPECT_EQ(printout.takeFinished().size(), c.sheets) << c.name;
  }
  // Random bytes: whatever they are, the printer goes on.
  std::mt19937 random(310);
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> bytes(static_cast<std::size_t>(random() % 400));
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    Printout printout;
    printout.feed(bytes, [&](PrintedSheet::Kind) { return random() % 2 == 0; });
    printout.endOfData();
    for (const PrintedSheet& s : printout.takeFinished()) {
      // Whatever the bytes do, each sheet's dots must still hold exactly width times height
      // values.
      EXPECT_EQ(s.dots.size(), static_cast<std::size_t>(s.width) * static_cast<std::size_t>(s.height));
    }
  }
}

// The slip selection is refused, so S and the byte after it are dropped until the receipt
// selection. Only the receipt sheet, holding R, is finished.
TEST(Printout, RefusedStationDropsUntilTheNextSelection) {
  Printout printout;
  const std::vector<uint8_t> bytes = {0x1B, 0x63, 0x30, 0x04, 'S', 0x0C, 0x1B, 0x63, 0x30, 0x01, 'R', 0x1D, 0x56, 0x00};
  printout.feed(bytes, [](PrintedSheet::Kind kind) { return kind == PrintedSheet::Kind::Receipt; });
  const auto sheets = printout.takeFinished();
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_EQ(sheets[0].kind, PrintedSheet::Kind::Receipt);
  ASSERT_EQ(sheets[0].texts.size(), 1u);
  EXPECT_EQ(sheets[0].texts[0].text, "R");
}

TEST(Printout, SheetAsPngAndText) {
  Printout printout;
  // The line feed moves the x down by one cell, so the text dump lists it at 9, the cell height of
  // 9.
  const std::vector<uint8_t> bytes = {'O', 'K', 0x0A, 'x', 0x1D, 0x56, 0x00};
  printout.feed(bytes);
  const auto sheets = printout.takeFinished();
  ASSERT_EQ(sheets.size(), 1u);
  const std::vector<uint8_t> png = mvlmon::sheetPng(sheets[0]);
  ASSERT_GT(png.size(), 8u);
  // Byte 1 is the P of the PNG signature.
  EXPECT_EQ(png[1], 'P');
  EXPECT_EQ(mvlmon::sheetText(sheets[0]), "0 0 OK\n9 0 x\n");
}

TEST(ModelData, RefusesWhatItCannotUse) {
  struct Case {
    const char* text;
    const char* error;  // empty: accepted
  };
  // Each refusal names the line it was found on, and a missing station is reported "at the end". A
  // model is given only when the error is empty.
  const Case cases[] = {
      {kModel, ""},
      {"model K\nresolution 84\n", "at the end: no station"},
      {"model K\nresolution 0\n", "line 2: resolution takes dots per inch, 1 to 2400"},
      {"model K\nresolution 84\nstation roll width 100 source 1\n", "line 3: unknown station \"roll\""},
      {"model K\nresolution 84\nstation slip width 100 source 1\nstation slip width 9 source 2\n",
       "line 4: station listed twice"},
      {"model K\nresolution 84\nstation slip width 100 source 1\nfont 0 cell 6 9\n",
       "line 4: font takes: <number> cell <width> <height> <face>"},
      {"colour yes\n", "line 1: unknown setting \"colour\""},
  };
  for (const Case& c : cases) {
    const printing::ModelParse parsed = printing::parseModelData(c.text);
    EXPECT_EQ(parsed.error, c.error) << c.text;
    EXPECT_EQ(parsed.model.has_value(), std::string(c.error).empty()) << c.text;
  }
  const auto model = printing::parseModelData(kModel).model;
  ASSERT_TRUE(model);
  // "cp 437 (13.9 cpi)" finds the face listed as "CP 437 (13.9 CPI)", so font names match
  // regardless of letter case.
  ASSERT_NE(model->font("cp 437 (13.9 cpi)"), nullptr);
  EXPECT_EQ(model->font("cp 437 (13.9 cpi)")->cellHeight, 9);
  EXPECT_EQ(model->stationForSource(257)->station, printing::Station::Slip);
  // The printer's own figures agree with its model data.
  EXPECT_EQ(model->resolution, Printout::kResolution);
  EXPECT_EQ(model->station(printing::Station::Receipt)->width, Printout::kReceiptWidth);
  EXPECT_EQ(model->station(printing::Station::Slip)->width, Printout::kSlipWidth);
  EXPECT_EQ(model->font(0)->cellWidth, Printout::kCellWidth);
}

}  // namespace
