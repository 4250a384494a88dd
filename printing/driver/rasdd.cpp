/*
 * Exposes the page encoder through one C entry point. It checks the pointers, parses the model
 * data text, copies the caller's texts and images into a printing::Page, encodes the page and
 * copies the bytes out under a size-query protocol. Any exception becomes return code 1, so none
 * crosses the C boundary.
 */
#include "rasdd.h"

#include <cstring>

#include "printing/page_encoder.h"

extern "C" __attribute__((visibility("default"))) int VtDriverEncodePage(
    const char* modelData, int station, const VtPageText* texts, size_t textCount,
    const VtPageImage* images, size_t imageCount, uint8_t* out, size_t* size) {
  try {
    if (!modelData || !size || (textCount && !texts) || (imageCount && !images)) return 1;
    const printing::ModelParse parsed = printing::parseModelData(modelData);
    if (!parsed.model) return 1;
    printing::Page page;
    // Any station value other than 1 is taken as the receipt.
    page.station = station == 1 ? printing::Station::Slip : printing::Station::Receipt;
    for (size_t i = 0; i < textCount; ++i) {
      page.texts.push_back(
          {texts[i].x, texts[i].y, texts[i].font, texts[i].text ? texts[i].text : ""});
    }
    for (size_t i = 0; i < imageCount; ++i) {
      const VtPageImage& im = images[i];
      printing::PageImage image{im.x, im.y, im.widthBytes, im.height, {}};
      if (im.bits && im.widthBytes > 0 && im.height > 0) {
        image.bits.assign(
            im.bits, im.bits + static_cast<size_t>(im.widthBytes) * static_cast<size_t>(im.height));
      }
      page.images.push_back(std::move(image));
    }
    const std::vector<uint8_t> bytes = printing::encodePage(*parsed.model, page);
    // *size gets the page length before the room check, so a call with out null or too small
    // learns the size needed: room 0 and a 300-byte page return 2 with *size 300.
    const size_t room = *size;
    *size = bytes.size();
    if (!out || room < bytes.size()) return 2;
    std::memcpy(out, bytes.data(), bytes.size());
    return 0;
  } catch (...) {
    return 1;
  }
}
