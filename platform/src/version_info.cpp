#include "platform/version_info.h"

#include <elf.h>

#include <cstring>
#include <fstream>

namespace platform::version {

namespace {

constexpr std::size_t kMaxBlock = 64 * 1024;
constexpr std::string_view kMagic{"KVER1\0", 6};

bool readAt(std::ifstream& in, uint64_t offset, void* out, std::size_t size) {
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
  return in.good();
}

// Finds the section in a 64-bit little-endian ELF file: its offset and size.
bool findSection(const std::filesystem::path& file, std::vector<uint8_t>* block) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const auto fileSize = static_cast<uint64_t>(in.tellg());
  Elf64_Ehdr eh;
  if (!readAt(in, 0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
      eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shstrndx >= eh.e_shnum || eh.e_shoff > fileSize ||
      static_cast<uint64_t>(eh.e_shnum) * sizeof(Elf64_Shdr) > fileSize - eh.e_shoff) {
    return false;
  }
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!readAt(in, eh.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) return false;
  const Elf64_Shdr& names = sections[eh.e_shstrndx];
  if (names.sh_offset > fileSize || names.sh_size > fileSize - names.sh_offset || names.sh_size > kMaxBlock) return false;
  std::vector<char> nameTable(names.sh_size + 1, '\0');
  if (!readAt(in, names.sh_offset, nameTable.data(), names.sh_size)) return false;
  for (const auto& s : sections) {
    if (s.sh_name >= names.sh_size || std::strcmp(&nameTable[s.sh_name], kSectionName) != 0) continue;
    if (s.sh_type == SHT_NOBITS || s.sh_offset > fileSize || s.sh_size > fileSize - s.sh_offset ||
        s.sh_size > kMaxBlock || s.sh_size < kMagic.size()) {
      return false;
    }
    block->resize(s.sh_size);
    if (!readAt(in, s.sh_offset, block->data(), block->size())) return false;
    return std::memcmp(block->data(), kMagic.data(), kMagic.size()) == 0;
  }
  return false;
}

// The texts of the block after the magic, each up to its zero (the last one may lack it).
std::vector<std::string_view> texts(std::span<const uint8_t> block) {
  std::vector<std::string_view> out;
  if (block.size() < kMagic.size() || std::memcmp(block.data(), kMagic.data(), kMagic.size()) != 0) return out;
  const char* p = reinterpret_cast<const char*>(block.data()) + kMagic.size();
  const char* end = reinterpret_cast<const char*>(block.data()) + block.size();
  while (p < end) {
    const char* z = static_cast<const char*>(std::memchr(p, '\0', static_cast<std::size_t>(end - p)));
    if (!z) z = end;
    out.emplace_back(p, static_cast<std::size_t>(z - p));
    p = z + 1;
  }
  return out;
}

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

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
  if (t.empty() || t[0].size() != 8) return out;
  const std::string code(t[0]);
  char* end = nullptr;
  const unsigned long v = std::strtoul(code.c_str(), &end, 16);
  if (end != code.c_str() + 8) return out;
  out.emplace_back(static_cast<uint16_t>(v >> 16), static_cast<uint16_t>(v & 0xFFFF));
  return out;
}

bool queryValue(std::span<const uint8_t> block, std::string_view subBlock, std::string* text) {
  constexpr std::string_view kPrefix = "\\StringFileInfo\\";
  if (subBlock.substr(0, kPrefix.size()) != kPrefix) return false;
  subBlock.remove_prefix(kPrefix.size());
  const auto slash = subBlock.find('\\');
  if (slash == std::string_view::npos) return false;
  auto t = texts(block);
  if (t.empty() || !equalNoCase(t[0], subBlock.substr(0, slash))) return false;
  const std::string_view key = subBlock.substr(slash + 1);
  for (std::size_t i = 1; i + 1 < t.size() && !t[i].empty(); i += 2) {
    if (t[i] == key) {
      *text = std::string(t[i + 1]);
      return true;
    }
  }
  return false;
}

}  // namespace platform::version
