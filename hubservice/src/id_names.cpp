/*
 * Reads usb.ids/pci.ids-style text into two lookup tables. parse walks the text line by line and
 * remembers the most recent vendor line, so each single-tab product line is keyed under that
 * vendor. load reads a whole file and gives empty tables when the file cannot be opened. vendor
 * and product return a pointer to the name, or null when the id is unknown.
 */
#include "hubservice/id_names.h"

#include <fstream>
#include <sstream>

namespace hubservice {
namespace {

// Reads only the first four characters; the rest of the line is ignored. "1d6b  Linux" gives
// 0x1d6b, and fewer than four hex digits fail.
bool hex4(std::string_view s, uint32_t* out) {
  if (s.size() < 4) return false;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    char c = s[static_cast<std::size_t>(i)];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return false;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

// Skips the blanks after the id and trims trailing spaces and '\r', so files with CRLF line ends
// yield the same names.
std::string nameAfter(std::string_view line, std::size_t from) {
  while (from < line.size() && (line[from] == ' ' || line[from] == '\t')) ++from;
  std::string name(line.substr(from));
  while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) name.pop_back();
  return name;
}

}  // namespace

IdNames IdNames::parse(std::string_view text) {
  IdNames names;
  bool inVendor = false;
  uint32_t vendor = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    uint32_t id = 0;
    if (line[0] != '\t') {
      // A vendor line; any other top-level line ("C 00  ...") starts a section we skip.
      inVendor = hex4(line, &id) && line.size() > 4 && line[4] == ' ';
      if (inVendor) {
        vendor = id;
        names.vendors_[vendor] = nameAfter(line, 4);
      }
    } else if (inVendor && line.size() > 1 && line[1] != '\t' && hex4(line.substr(1), &id)) {
      // The key is vendor<<16 | product, so vendor 1d6b with product 0002 is 0x1d6b0002. A
      // repeated id keeps the later name.
      names.products_[(vendor << 16) | id] = nameAfter(line, 5);
    }
  }
  return names;
}

IdNames IdNames::load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::stringstream buffer;
  buffer << in.rdbuf();
  return parse(buffer.str());
}

const std::string* IdNames::vendor(uint16_t v) const {
  auto it = vendors_.find(v);
  return it == vendors_.end() ? nullptr : &it->second;
}

const std::string* IdNames::product(uint16_t v, uint16_t p) const {
  auto it = products_.find((static_cast<uint32_t>(v) << 16) | p);
  return it == products_.end() ? nullptr : &it->second;
}

std::filesystem::path defaultIdsDirectory() { return "/usr/share/misc"; }

}  // namespace hubservice
