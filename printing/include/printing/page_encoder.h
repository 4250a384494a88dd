// The printer driver's last step: a page, already split into text in device fonts and raster
// images, becomes the K310's bytes (k310_language.h).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "printing/model_data.h"

namespace printing {

struct PageText {
  int x = 0, y = 0;  // the top-left corner of the first character's cell
  int font = 0;      // device font number
  std::string text;  // 8-bit characters
};

// A 1-bit image: widthBytes * 8 dots by height rows, most significant bit leftmost, 1 = ink.
struct PageImage {
  int x = 0, y = 0;
  int widthBytes = 0, height = 0;
  std::vector<uint8_t> bits;
};

struct Page {
  Station station = Station::Receipt;
  std::vector<PageText> texts;
  std::vector<PageImage> images;
};

// Everything on the page in top-to-bottom order, then the cut (receipt) or the form feed
// (slip). Pieces that start left of or above the page are left out, as is text in a font the
// model does not have; control bytes in a text print as blanks.
std::vector<uint8_t> encodePage(const ModelData& model, const Page& page);

}  // namespace printing
