// The model data file of a printer (for the K310 "K310.DLL"): a small text file that the kit's
// printer driver reads to know the model. One setting a line, words separated by blanks,
// '#' starts a comment:
//
//   model K310
//   resolution 84                                   dots per inch, both directions
//   station receipt width 264 source 256            printable width in dots; the device-mode
//   station slip width 588 source 257               paper source that picks the station
//   font 0 cell 6 9 CP 437 (13.9 CPI)               device font: number, cell in dots, face
//
// The first station listed is the default one.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace printing {

enum class Station { Receipt, Slip };

struct StationData {
  Station station = Station::Receipt;
  int width = 0;   // dots
  int source = 0;  // device-mode paper source value
};

struct DeviceFont {
  int number = 0;
  int cellWidth = 0, cellHeight = 0;
  std::string face;
};

struct ModelData {
  std::string model;
  int resolution = 0;
  std::vector<StationData> stations;
  std::vector<DeviceFont> fonts;

  const StationData* station(Station s) const;
  const StationData* stationForSource(int source) const;  // nullptr: none has that source
  // The device font of that face (case-insensitive), or nullptr.
  const DeviceFont* font(std::string_view face) const;
  const DeviceFont* font(int number) const;
};

struct ModelParse {
  std::optional<ModelData> model;
  std::string error;  // "line 3: ..." when refused
};

ModelParse parseModelData(std::string_view text);
ModelParse readModelData(const std::string& path);

}  // namespace printing
