/*
 * Turns the bytes sent to an emulated printer into sheets of dots and text. feed passes each byte
 * to byte, which collects ESC and GS sequences in pending_ until sequenceLength says they are
 * complete and then lets sequence act on them; other bytes move the print position or draw a glyph
 * through plot. A receipt ends at a cut, a slip at a form feed, and any change of station also
 * ends the current sheet; ended sheets wait in finished_ until takeFinished. While dropping_ is
 * set, data is counted rather than drawn. sheetPng and sheetText render a finished sheet as a grey
 * PNG and as lines of "y x text".
 */
#include "printout.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "dot_font.h"
#include "printing/k310_language.h"

namespace mvlmon {
namespace k = printing::k310;

void Printout::setStation(PrintedSheet::Kind kind) {
  // Changing station ends the sheet in progress, so a receipt and a slip never share one;
  // selecting the same station again keeps it.
  if (kind != station_) finish();
  station_ = kind;
  dropping_ = false;
}

// A sheet is created on first use, with the width of the current station and a height of 0 until
// something is drawn on it.
PrintedSheet& Printout::sheet() {
  if (!sheet_) {
    sheet_.emplace();
    sheet_->kind = station_;
    sheet_->width = station_ == PrintedSheet::Kind::Slip ? kSlipWidth : kReceiptWidth;
  }
  return *sheet_;
}

void Printout::plot(int x, int y) {
  PrintedSheet& s = sheet();
  // Dots beyond the width or below kMaxHeight are dropped without notice.
  if (x < 0 || y < 0 || x >= s.width || y >= kMaxHeight) return;
  if (y >= s.height) {
    s.height = y + 1;
    // The width is fixed, so appending zeroed rows keeps the row-major layout: width 10 growing
    // from 2 to 5 rows gives 50 entries.
    s.dots.resize(static_cast<std::size_t>(s.width) * static_cast<std::size_t>(s.height), 0);
  }
  s.dots[static_cast<std::size_t>(y) * static_cast<std::size_t>(s.width) +
         static_cast<std::size_t>(x)] = 1;
}

void Printout::finish() {
  if (!sheet_) return;
  // A sheet that was started but never drawn on still yields one cell-high piece of paper.
  if (sheet_->height == 0) {  // nothing printed: a blank piece of one line
    sheet_->height = kCellHeight;
    sheet_->dots.assign(static_cast<std::size_t>(sheet_->width) * kCellHeight, 0);
  }
  finished_.push_back(std::move(*sheet_));
  sheet_.reset();
  // The next sheet starts at the top-left corner.
  x_ = y_ = 0;
}

// finished_ is left empty, so each sheet is handed out only once.
std::vector<PrintedSheet> Printout::takeFinished() { return std::exchange(finished_, {}); }

void Printout::endOfData() {
  // Drops a half-read sequence and the rest of a refused image, so the next job's data does not
  // continue them.
  pending_.clear();
  discard_ = 0;
}

PrintoutTally Printout::feed(std::span<const uint8_t> data, const StationRequest& request,
                             bool stationReady) {
  PrintoutTally tally;
  // dropping_ is recomputed on every call; request_ points at the caller's argument, so it is
  // valid only during this call and is cleared afterwards.
  dropping_ = !stationReady;
  request_ = &request;
  for (uint8_t b : data) byte(b, tally);
  request_ = nullptr;
  return tally;
}

std::size_t Printout::sequenceLength() const {
  // Returns 0 while the length is not yet known: fewer than two bytes, or an incomplete raster
  // header.
  if (pending_.size() < 2) return 0;
  const uint8_t lead = pending_[0], code = pending_[1];
  if (lead == k::kEsc) {
    switch (code) {
      case k::kInitialize:
        return 2;
      case k::kStation:
        return 4;
      case k::kFont:
      case k::kFeed:
        return 3;
      case k::kHorizontal:
        return 4;
      default:
        return 2;  // unknown: the two bytes are skipped
    }
  }
  // Only ESC and GS start a sequence, so any other lead here is GS.
  switch (code) {  // GS
    case k::kVertical:
      return 4;
    case k::kCut:
      return 3;
    case k::kRaster: {
      if (pending_.size() < 8) return 0;
      // The image is an 8-byte header followed by w*h bytes, with w counting bytes per row, both
      // little-endian: w=2, h=3 gives 14.
      const std::size_t w = pending_[4] | (pending_[5] << 8), h = pending_[6] | (pending_[7] << 8);
      return 8 + w * h;
    }
    default:
      return 2;
  }
}

void Printout::byte(uint8_t b, PrintoutTally& tally) {
  // discard_ counts the bytes left of a refused raster image.
  if (discard_ > 0) {
    --discard_;
    return;
  }
  if (!pending_.empty()) {
    pending_.push_back(b);
    // A raster image larger than the printer takes is refused as soon as its size is known.
    if (pending_.size() == 8 && pending_[0] == k::kGs && pending_[1] == k::kRaster) {
      // For example, w=100 and h=1000 give 100000 bytes, which are compared with kMaxRasterBytes.
      const std::size_t size = static_cast<std::size_t>(pending_[4] | (pending_[5] << 8)) *
                               static_cast<std::size_t>(pending_[6] | (pending_[7] << 8));
      if (size > k::kMaxRasterBytes) {
        tally.skipped.push_back("raster image of " + std::to_string(size) + " bytes refused");
        pending_.clear();
        discard_ = size;  // its data must not print as text
        return;
      }
    }
    const std::size_t length = sequenceLength();
    // Unknown codes have length 2, so they are consumed here and reported by sequence.
    if (length != 0 && pending_.size() >= length) {
      sequence(tally);
      pending_.clear();
    }
    return;
  }
  // Sequence leads are collected even while dropping, so a station selection inside dropped data
  // still takes effect.
  if (b == k::kEsc || b == k::kGs) {
    pending_.push_back(b);
    return;
  }
  if (dropping_) {
    ++tally.dropped;
    return;
  }
  switch (b) {
    case k::kLineFeed:
      ++tally.lineFeeds;
      if (station_ == PrintedSheet::Kind::Receipt) ++tally.receiptLineFeeds;
      y_ += kCellHeight;
      x_ = 0;
      // Calling sheet() means a job of nothing but line feeds still starts a sheet.
      sheet();
      return;
    case k::kCarriageReturn:
      x_ = 0;
      return;
    case k::kFormFeed:
      // A form feed on the receipt station does nothing.
      if (station_ == PrintedSheet::Kind::Slip) {
        ++tally.ejects;
        sheet();
        finish();
      }
      return;
    default:
      break;
  }
  // Any other control byte is reported and not drawn.
  if (b < 0x20) {
    char text[48];
    std::snprintf(text, sizeof text, "control byte %02X skipped", b);
    tally.skipped.emplace_back(text);
    return;
  }
  character(b, tally);
}

void Printout::character(uint8_t c, PrintoutTally& tally) {
  PrintedSheet& s = sheet();
  // Characters side by side on one line make one text run.
  if (s.texts.empty() || s.texts.back().y != y_ ||
      s.texts.back().x + static_cast<int>(s.texts.back().text.size()) * kCellWidth != x_) {
    s.texts.push_back({x_, y_, {}});
  }
  s.texts.back().text.push_back(static_cast<char>(c));
  // The glyph sits in the cell's rows 1 to 7, columns 0 to 4.
  const auto rows = dotGlyph(c);
  // Bit 0x10 of each glyph row is the leftmost column.
  for (int r = 0; r < 7; ++r) {
    for (int col = 0; col < 5; ++col) {
      if (rows[static_cast<std::size_t>(r)] & (0x10 >> col)) plot(x_ + col, y_ + 1 + r);
    }
  }
  // A blank still takes its place on the sheet.
  if (y_ + kCellHeight > s.height && y_ + kCellHeight <= kMaxHeight) {
    s.height = y_ + kCellHeight;
    s.dots.resize(static_cast<std::size_t>(s.width) * static_cast<std::size_t>(s.height), 0);
  }
  x_ += kCellWidth;
  ++tally.characters;
  if (station_ == PrintedSheet::Kind::Slip) ++tally.slipCharacters;
}

void Printout::raster(PrintoutTally& tally) {
  // w counts bytes, so the image is w*8 dots wide, and the highest bit of each byte is the
  // leftmost dot.
  const int w = pending_[4] | (pending_[5] << 8), h = pending_[6] | (pending_[7] << 8);
  sheet();
  for (int row = 0; row < h; ++row) {
    for (int col = 0; col < w * 8; ++col) {
      const uint8_t bits =
          pending_[8 + static_cast<std::size_t>(row) * static_cast<std::size_t>(w) +
                   static_cast<std::size_t>(col / 8)];
      if (bits & (0x80 >> (col % 8))) plot(x_ + col, y_ + row);
    }
  }
  // Blank trailing rows of the image still lengthen the sheet, up to kMaxHeight.
  if (y_ + h > sheet_->height && y_ + h <= kMaxHeight) {
    sheet_->height = y_ + h;
    sheet_->dots.resize(
        static_cast<std::size_t>(sheet_->width) * static_cast<std::size_t>(sheet_->height), 0);
  }
  ++tally.images;
}

void Printout::selectStation(uint8_t code, PrintoutTally& tally) {
  if (code != k::kStationReceipt && code != k::kStationSlip) {
    tally.skipped.push_back("unknown station " + std::to_string(code));
    return;
  }
  const auto kind =
      code == k::kStationSlip ? PrintedSheet::Kind::Slip : PrintedSheet::Kind::Receipt;
  setStation(kind);
  // A request that refuses the station drops the data that follows, until the next station
  // selection or the next feed call.
  if (request_ && *request_ && !(*request_)(kind)) dropping_ = true;
}

void Printout::sequence(PrintoutTally& tally) {
  const uint8_t lead = pending_[0], code = pending_[1];
  auto word = [&](std::size_t at) { return pending_[at] | (pending_[at + 1] << 8); };
  // A station selection is checked before dropping_ because it is what can end the dropping.
  if (lead == k::kEsc && code == k::kStation) {
    if (pending_[2] == k::kStationPrefix) {
      selectStation(pending_[3], tally);
    } else {
      tally.skipped.push_back("malformed station selection");
    }
    return;
  }
  if (dropping_) {
    // Resetting the printer prints nothing: a job may start so before it selects its station.
    if (!(lead == k::kEsc && code == k::kInitialize)) ++tally.dropped;
    return;
  }
  if (lead == k::kEsc) {
    switch (code) {
      case k::kInitialize:
        x_ = y_ = 0;
        return;
      case k::kFont:
        if (pending_[2] != 0)
          tally.skipped.push_back("unknown device font " + std::to_string(pending_[2]));
        return;
      case k::kFeed:
        // ESC feed advances by the given number of dot rows.
        y_ += pending_[2];
        return;
      case k::kHorizontal:
        // Positions are little-endian words: bytes 0x10 0x01 give 272.
        x_ = word(2);
        return;
      default:
        break;
    }
  } else {
    switch (code) {
      case k::kVertical:
        y_ = word(2);
        return;
      case k::kCut:
        if (station_ == PrintedSheet::Kind::Receipt) {
          ++tally.cuts;
          sheet();
          finish();
        } else {
          tally.skipped.push_back("cut on the slip station ignored");
        }
        return;
      case k::kRaster:
        if (pending_[2] == k::kRasterPrefix && pending_[3] == 0) {
          raster(tally);
        } else {
          tally.skipped.push_back("malformed raster image");
        }
        return;
      default:
        break;
    }
  }
  char text[48];
  std::snprintf(text, sizeof text, "unknown sequence %02X %02X skipped", lead, code);
  tally.skipped.emplace_back(text);
}

std::vector<uint8_t> sheetPng(const PrintedSheet& sheet) {
  std::vector<uint8_t> out;
  if (sheet.width <= 0 || sheet.height <= 0) return out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return out;
  png_infop info = png_create_info_struct(png);
  std::vector<uint8_t> row(static_cast<std::size_t>(sheet.width));  // before the jump point
  // On any libpng error, control returns here through longjmp, the partial output is dropped and
  // an empty vector is returned.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return {};
  }
  // The PNG is built in memory: the write callback appends each chunk to out.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t length) {
        auto* target = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        target->insert(target->end(), data, data + length);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(sheet.width),
               static_cast<png_uint_32>(sheet.height), 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The printer's resolution, so that a viewer shows the sheet at its size on paper.
  const auto perMetre = static_cast<png_uint_32>(Printout::kResolution * 10000 / 254);
  png_set_pHYs(png, info, perMetre, perMetre, PNG_RESOLUTION_METER);
  png_write_info(png, info);
  for (int y = 0; y < sheet.height; ++y) {
    const uint8_t* dots =
        sheet.dots.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(sheet.width);
    // A printed dot becomes black (0), every other pixel white (255).
    for (int x = 0; x < sheet.width; ++x) row[static_cast<std::size_t>(x)] = dots[x] ? 0 : 255;
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string sheetText(const PrintedSheet& sheet) {
  std::string out;
  for (const PrintedSheet::Text& t : sheet.texts) {
    // There is one line per text run, with the row first and then the column, in dots.
    out += std::to_string(t.y) + " " + std::to_string(t.x) + " " + t.text + "\n";
  }
  return out;
}

}  // namespace mvlmon
