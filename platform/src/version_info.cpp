/*
 * Reads the version section of a program file and answers lookups of the form
 * \StringFileInfo\<code>\<key>. findSection() fetches at most kMaxBlock bytes through
 * os::programFileSection() and accepts the block only when it starts with kMagic. texts() splits
 * what follows into zero-ended strings: the first is an eight-hex-digit translation code, and the
 * rest alternate key and value. A missing section, or one without the magic, gives a size of 0,
 * false or an empty list rather than an error code.
 */
#include "platform/version_info.h"

#include <cstring>

#include "os/os.h"

namespace platform::version {

namespace {

constexpr std::size_t kMaxBlock = 64 * 1024;
constexpr std::string_view kMagic{"KVER1\0", 6};

// The block of the program file's version section, which starts with the magic.
bool findSection(const std::filesystem::path& file, std::vector<uint8_t>* block) {
  return os::programFileSection(file, kSectionName, kMaxBlock, block) &&
         block->size() >= kMagic.size() &&
         std::memcmp(block->data(), kMagic.data(), kMagic.size()) == 0;
}

// The texts of the block after the magic, each up to its zero (the last one may lack it).
std::vector<std::string_view> texts(std::span<const uint8_t> block) {
  std::vector<std::string_view> out;
  // The magic is checked again here because callers may pass any block, not only one that came
  // from findSection().
  if (block.size() < kMagic.size() || std::memcmp(block.data(), kMagic.data(), kMagic.size()) != 0)
    return out;
  const char* p = reinterpret_cast<const char*>(block.data()) + kMagic.size();
  const char* end = reinterpret_cast<const char*>(block.data()) + block.size();
  while (p < end) {
    const char* z =
        static_cast<const char*>(std::memchr(p, '\0', static_cast<std::size_t>(end - p)));
    // A last text without its zero runs to the block's end. p then passes end and the loop stops;
    // for magic + "a\0b" the texts are "a" and "b".
    if (!z) z = end;
    out.emplace_back(p, static_cast<std::size_t>(z - p));
    p = z + 1;
  }
  return out;
}

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

// The whole section is read just to measure it. 0 means there is no section or no magic.
uint32_t fileVersionInfoSize(const std::filesystem::path& file) {
  std::vector<uint8_t> block;
  return findSection(file, &block) ? static_cast<uint32_t>(block.size()) : 0;
}

bool fileVersionInfo(const std::filesystem::path& file, std::vector<uint8_t>* block) {
  return findSection(file, block);
}

std::vector<std::pair<uint16_t, uint16_t>> translations(std::span<const uint8_t> block) {
  auto t = texts(block);
  std::vector<std::pair<uint16_t, uint16_t>> out;
  // The code must be exactly eight characters; "040904B0" gives the pair (0x0409, 0x04B0).
  if (t.empty() || t[0].size() != 8) return out;
  const std::string code(t[0]);
  char* end = nullptr;
  const unsigned long v = std::strtoul(code.c_str(), &end, 16);
  // end has to land on the eighth character, so a code like "0409X4B0" stops early and yields no
  // pair.
  if (end != code.c_str() + 8) return out;
  out.emplace_back(static_cast<uint16_t>(v >> 16), static_cast<uint16_t>(v & 0xFFFF));
  return out;
}

bool queryValue(std::span<const uint8_t> block, std::string_view subBlock, std::string* text) {
  constexpr std::string_view kPrefix = "\\StringFileInfo\\";
  // For "\StringFileInfo\040904b0\FileVersion", the code part is compared with the block's first
  // text ignoring case, and "FileVersion" is matched exactly.
  if (subBlock.substr(0, kPrefix.size()) != kPrefix) return false;
  subBlock.remove_prefix(kPrefix.size());
  const auto slash = subBlock.find('\\');
  if (slash == std::string_view::npos) return false;
  auto t = texts(block);
  if (t.empty() || !equalNoCase(t[0], subBlock.substr(0, slash))) return false;
  const std::string_view key = subBlock.substr(slash + 1);
  // The walk stops at an empty key, or at a key with no value after it, so an odd text left at the
  // end is never matched.
  for (std::size_t i = 1; i + 1 < t.size() && !t[i].empty(); i += 2) {
    if (t[i] == key) {
      *text = std::string(t[i + 1]);
      return true;
    }
  }
  return false;
}

}  // namespace platform::version
