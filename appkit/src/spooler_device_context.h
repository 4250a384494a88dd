// Device contexts of the platform spooler's printers (driver name "winspool"): the printer's
// driver record names its model data file; each page is split into text in the model's device
// fonts and raster images of everything else, encoded in the printer's page language and
// written to the printer as a RAW job.
#pragma once
#include <memory>
#include <optional>

#include "appkit/device_context.h"
#include "printing/model_data.h"
#include "printing/page_encoder.h"

namespace appkit {

std::unique_ptr<DeviceContext> makeSpoolerDeviceContext(const DeviceNames& names,
                                                        const std::optional<DeviceMode>& mode);

// The page as the printer's driver gets it: device-font text stays text, text in other fonts
// becomes 1-bit images (drawn with Qt at the model's resolution).
class PageBuilder {
 public:
  PageBuilder(const printing::ModelData& model, printing::Station station);
  void selectFont(const LogFont& font);
  void textOut(int x, int y, std::string_view text);
  int pageWidth() const { return width_; }
  // The page so far; the builder starts a new one.
  printing::Page take();

 private:
  const printing::ModelData& model_;
  printing::Station station_;
  int width_ = 0;
  LogFont font_;
  const printing::DeviceFont* deviceFont_ = nullptr;
  printing::Page page_;
};

// The station a device-mode record picks: its paper source when it sets one the model knows,
// else the model's first station.
printing::Station stationFor(const printing::ModelData& model,
                             const std::optional<DeviceMode>& mode);

}  // namespace appkit
