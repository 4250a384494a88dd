// Vendor and product names from the machine's id lists (usb.ids, pci.ids: "vvvv  Name" lines
// with "\tdddd  Name" lines below; classes and other sections are skipped).
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>

namespace hubservice {

class IdNames {
 public:
  // A missing or unreadable file gives an empty list.
  static IdNames load(const std::filesystem::path& file);
  static IdNames parse(std::string_view text);

  const std::string* vendor(uint16_t vendor) const;
  const std::string* product(uint16_t vendor, uint16_t product) const;
  std::size_t size() const { return vendors_.size() + products_.size(); }

 private:
  std::unordered_map<uint32_t, std::string> vendors_;
  std::unordered_map<uint32_t, std::string> products_;
};

// Where Debian's usb.ids and pci.ids live.
std::filesystem::path defaultIdsDirectory();

}  // namespace hubservice
