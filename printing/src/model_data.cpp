/*
 * Parses a printer's model data text into ModelData, line by line, and answers lookups by station,
 * paper source, font number or face. Each line is cut at '#', split into words and dispatched on
 * its first word. The first bad line refuses the whole text with a 1-based line number, and checks
 * at the end demand a model, a resolution and at least one station. readModelData reads a file
 * whole and prefixes the path to any error.
 */
#include "printing/model_data.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

namespace printing {
namespace {

// ASCII case-insensitive comparison: texts of different lengths are never equal.
bool sameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Splits only on blanks and tabs; runs of them give no empty words.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const std::size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    if (at > start) out.push_back(line.substr(start, at - start));
  }
  return out;
}

// The whole text must be a decimal number within low..high inclusive: "84x" or "" gives nullopt,
// while a leading '-' is accepted and then range-checked.
std::optional<int> number(std::string_view text, int low, int high) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low ||
      value > high) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

const StationData* ModelData::station(Station s) const {
  for (const StationData& d : stations) {
    if (d.station == s) return &d;
  }
  return nullptr;
}

// Sources are not checked for repeats during parsing, so the first station listed with that source
// wins.
const StationData* ModelData::stationForSource(int source) const {
  for (const StationData& d : stations) {
    if (d.source == source) return &d;
  }
  return nullptr;
}

const DeviceFont* ModelData::font(std::string_view face) const {
  for (const DeviceFont& f : fonts) {
    if (sameText(f.face, face)) return &f;
  }
  return nullptr;
}

const DeviceFont* ModelData::font(int number) const {
  for (const DeviceFont& f : fonts) {
    if (f.number == number) return &f;
  }
  return nullptr;
}

ModelParse parseModelData(std::string_view text) {
  ModelData model;
  int lineNumber = 0;
  auto refuse = [&](const std::string& why) {
    return ModelParse{std::nullopt, "line " + std::to_string(lineNumber) + ": " + why};
  };
  std::size_t at = 0;
  // Using <= processes the text after the last newline too, even when it is empty. Once that piece
  // is read, at becomes size + 1 and the loop ends.
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++lineNumber;
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);
    const std::vector<std::string_view> w = words(line);
    if (w.empty()) continue;
    // A repeated model or resolution line overwrites the earlier value; stations and font numbers
    // are refused when repeated.
    if (w[0] == "model") {
      if (w.size() != 2) return refuse("model takes one name");
      model.model = std::string(w[1]);
    } else if (w[0] == "resolution") {
      const auto dpi = w.size() == 2 ? number(w[1], 1, 2400) : std::nullopt;
      if (!dpi) return refuse("resolution takes dots per inch, 1 to 2400");
      model.resolution = *dpi;
    } else if (w[0] == "station") {
      if (w.size() != 6 || w[2] != "width" || w[4] != "source") {
        return refuse("station takes: receipt|slip width <dots> source <number>");
      }
      StationData d;
      if (w[1] == "receipt") {
        d.station = Station::Receipt;
      } else if (w[1] == "slip") {
        d.station = Station::Slip;
      } else {
        return refuse("unknown station \"" + std::string(w[1]) + "\"");
      }
      const auto width = number(w[3], 8, 4096);
      const auto source = number(w[5], 0, 32767);
      if (!width || !source) return refuse("station width is 8 to 4096 dots, source 0 to 32767");
      if (model.station(d.station)) return refuse("station listed twice");
      d.width = *width;
      d.source = *source;
      model.stations.push_back(d);
    } else if (w[0] == "font") {
      if (w.size() < 6 || w[2] != "cell")
        return refuse("font takes: <number> cell <width> <height> <face>");
      const auto n = number(w[1], 0, 255);
      const auto cw = number(w[3], 1, 64);
      const auto ch = number(w[4], 1, 64);
      if (!n || !cw || !ch) return refuse("font number 0 to 255, cell 1 to 64 dots");
      // The face is the rest of the line, blanks inside it kept.
      std::string_view face = line.substr(static_cast<std::size_t>(w[5].data() - line.data()));
      while (!face.empty() && (face.back() == ' ' || face.back() == '\t' || face.back() == '\r'))
        face.remove_suffix(1);
      if (model.font(*n)) return refuse("font number listed twice");
      model.fonts.push_back({*n, *cw, *ch, std::string(face)});
    } else {
      return refuse("unknown setting \"" + std::string(w[0]) + "\"");
    }
  }
  auto incomplete = [](const std::string& why) {
    return ModelParse{std::nullopt, "at the end: " + why};
  };
  // These checks run only after every line was accepted; fonts may be absent.
  if (model.model.empty()) return incomplete("no model name");
  if (model.resolution == 0) return incomplete("no resolution");
  if (model.stations.empty()) return incomplete("no station");
  return ModelParse{std::move(model), {}};
}

ModelParse readModelData(const std::string& path) {
  // Binary mode keeps the bytes as written, so '\r' reaches the parser unchanged.
  std::ifstream in(path, std::ios::binary);
  if (!in) return ModelParse{std::nullopt, "cannot open " + path};
  std::ostringstream text;
  text << in.rdbuf();
  ModelParse parsed = parseModelData(text.str());
  if (!parsed.model) parsed.error = path + ": " + parsed.error;
  return parsed;
}

}  // namespace printing
