// What the emulated K310 puts on paper: it interprets the page language (printing/
// k310_language.h) byte by byte, across writes, and keeps each receipt (up to its cut) and each
// slip (up to its form feed) as a sheet of dots with the text it printed in its device font.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mvlmon {

struct PrintedSheet {
  enum class Kind { Receipt, Slip };
  Kind kind = Kind::Receipt;
  int width = 0, height = 0;  // dots
  std::vector<uint8_t> dots;  // width * height, row by row, 1 = ink
  struct Text {
    int x = 0, y = 0;  // the top-left corner of the first character's cell
    std::string text;
  };
  std::vector<Text> texts;
};

// What one piece of data did.
struct PrintoutTally {
  uint64_t lineFeeds = 0;
  uint64_t characters = 0;
  uint64_t images = 0;
  uint64_t cuts = 0;
  uint64_t ejects = 0;
  uint64_t receiptLineFeeds = 0;     // of lineFeeds, those on the receipt station
  uint64_t slipCharacters = 0;       // of characters, those on the slip station
  uint64_t dropped = 0;              // characters and sequences a station that cannot print dropped
  std::vector<std::string> skipped;  // what was not understood, for the log
};

class Printout {
 public:
  // The machine's own figures (the model data file of its driver says the same).
  static constexpr int kResolution = 84;
  static constexpr int kReceiptWidth = 264;
  static constexpr int kSlipWidth = 588;
  static constexpr int kCellWidth = 6;
  static constexpr int kCellHeight = 9;
  static constexpr int kMaxHeight = 16384;  // dots of one sheet; anything below is lost

  // Asked when the data selects a station; false: that station cannot print now, and the data
  // is dropped up to the next station selection.
  using StationRequest = std::function<bool(PrintedSheet::Kind)>;

  // The station the printer has (a selection by command, outside the data).
  void setStation(PrintedSheet::Kind kind);
  PrintedSheet::Kind station() const { return station_; }

  // stationReady: whether the station the data starts on can print; when not, what the data
  // prints before it selects a station that can is dropped.
  PrintoutTally feed(std::span<const uint8_t> data, const StationRequest& request = {},
                     bool stationReady = true);
  // The end of a job: a sequence cut off at its end is dropped.
  void endOfData();
  // The sheets finished since the last call.
  std::vector<PrintedSheet> takeFinished();
  bool sheetStarted() const { return sheet_.has_value(); }

 private:
  void byte(uint8_t b, PrintoutTally& tally);
  void sequence(PrintoutTally& tally);  // a complete escape sequence in pending_
  std::size_t sequenceLength() const;   // 0: not known yet
  PrintedSheet& sheet();
  void plot(int x, int y);
  void character(uint8_t c, PrintoutTally& tally);
  void raster(PrintoutTally& tally);
  void finish();
  void selectStation(uint8_t code, PrintoutTally& tally);

  const StationRequest* request_ = nullptr;  // during feed
  PrintedSheet::Kind station_ = PrintedSheet::Kind::Receipt;
  bool dropping_ = false;
  std::optional<PrintedSheet> sheet_;
  std::vector<PrintedSheet> finished_;
  std::vector<uint8_t> pending_;  // an escape sequence not yet complete
  std::size_t discard_ = 0;       // data bytes of a refused image still to come
  int x_ = 0, y_ = 0;
};

// A sheet as a PNG image (8-bit grey, black ink on white) and its text, one run a line:
// "<y> <x> <text>".
std::vector<uint8_t> sheetPng(const PrintedSheet& sheet);
std::string sheetText(const PrintedSheet& sheet);

}  // namespace mvlmon
