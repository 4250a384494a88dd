/*
 * Turns one page of texts and images into a single byte stream of k310 commands. The stream starts
 * with an initialize command and the station select, then lists the pieces in order of y. Each
 * piece is positioned with moveTo and emitted as text or as a raster block, and a piece that fails
 * its checks is left out. The stream ends with a form feed for the slip or a cut for the receipt.
 */
#include "printing/page_encoder.h"

#include <algorithm>

#include "printing/k310_language.h"

namespace printing {
namespace {

// Writes the low 16 bits low byte first. For example, 300 gives 0x2C then 0x01. Higher bits are
// dropped, so encodePage range-checks every value before passing it here.
void put16(std::vector<uint8_t>& out, int value) {
  out.push_back(static_cast<uint8_t>(value & 0xFF));
  out.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

// Sets the vertical position before the horizontal one, each as a 16-bit value.
void moveTo(std::vector<uint8_t>& out, int x, int y) {
  out.insert(out.end(), {k310::kGs, k310::kVertical});
  put16(out, y);
  out.insert(out.end(), {k310::kEsc, k310::kHorizontal});
  put16(out, x);
}

}  // namespace

std::vector<uint8_t> encodePage(const ModelData& model, const Page& page) {
  std::vector<uint8_t> out;
  out.insert(out.end(),
             {k310::kEsc, k310::kInitialize, k310::kEsc, k310::kStation, k310::kStationPrefix,
              page.station == Station::Slip ? k310::kStationSlip : k310::kStationReceipt});
  // One list in page order; ties keep the order of drawing (texts before images).
  struct Piece {
    int y;
    bool image;
    std::size_t index;
  };
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < page.texts.size(); ++i) pieces.push_back({page.texts[i].y, false, i});
  for (std::size_t i = 0; i < page.images.size(); ++i)
    pieces.push_back({page.images[i].y, true, i});
  // A plain std::sort could swap pieces with equal y. For example, a text and an image both at y =
  // 50 must keep the text first.
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const Piece& a, const Piece& b) { return a.y < b.y; });

  // Holds the last font sent, or -1 before any font has been sent. For example, printed texts in
  // fonts 0, 0 and 1 cause two font commands.
  int font = -1;
  for (const Piece& piece : pieces) {
    if (!piece.image) {
      const PageText& t = page.texts[piece.index];
      // A skipped text writes nothing and leaves the font state as it was.
      if (t.x < 0 || t.y < 0 || t.x > 0xFFFF || t.y > 0xFFFF || t.text.empty() ||
          !model.font(t.font))
        continue;
      moveTo(out, t.x, t.y);
      if (t.font != font) {
        out.insert(out.end(), {k310::kEsc, k310::kFont, static_cast<uint8_t>(t.font)});
        font = t.font;
      }
      // Every byte below 0x20 becomes a space, so text cannot put control bytes into the stream.
      // Bytes of 0x80 and above pass unchanged.
      for (char c : t.text) {
        const auto b = static_cast<uint8_t>(c);
        out.push_back(b < 0x20 ? uint8_t{' '} : b);
      }
    } else {
      const PageImage& im = page.images[piece.index];
      // Computed in size_t, so 0xFFFF × 0xFFFF fits.
      const std::size_t size =
          static_cast<std::size_t>(im.widthBytes) * static_cast<std::size_t>(im.height);
      // For example, widthBytes 48 and height 100 require exactly 4800 bytes of bits, and no more
      // than kMaxRasterBytes.
      if (im.x < 0 || im.y < 0 || im.x > 0xFFFF || im.y > 0xFFFF || im.widthBytes <= 0 ||
          im.height <= 0 || im.widthBytes > 0xFFFF || im.height > 0xFFFF ||
          im.bits.size() != size || size > k310::kMaxRasterBytes) {
        continue;
      }
      moveTo(out, im.x, im.y);
      // The raster command is followed by a 0x00 byte, then width in bytes and height, then the
      // rows exactly as given.
      out.insert(out.end(), {k310::kGs, k310::kRaster, k310::kRasterPrefix, 0x00});
      put16(out, im.widthBytes);
      put16(out, im.height);
      out.insert(out.end(), im.bits.begin(), im.bits.end());
    }
  }
  if (page.station == Station::Slip) {
    out.push_back(k310::kFormFeed);
  } else {
    out.insert(out.end(), {k310::kGs, k310::kCut, 0x00});
  }
  return out;
}

}  // namespace printing
