// Modules loaded by name, the file an address belongs to, and sections of program files (ELF).
#include <dlfcn.h>
#include <elf.h>

#include <cstring>
#include <fstream>

#include "os/os.h"

namespace platform::os {
namespace {

// Wraps the dynamic loader to load modules, look up their symbols and find the file behind an
// address. It also reads one named section out of a 64-bit little-endian ELF file.
// programFileSection opens the file and measures it, has readSectionHeaders check the header and
// read the section header table, then reads the section-name table and scans for the name. Every
// offset and size is checked against the file size before any read, with subtractions ordered so
// that no sum can overflow.
constexpr std::size_t kMaxSectionNames = 64 * 1024;

// Seeks, then reads; good() turns a failed seek or a short read into false.
bool readAt(std::ifstream& in, uint64_t offset, void* out, std::size_t size) {
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
  return in.good();
}

// The section headers of a 64-bit little-endian ELF file, every one inside the file.
bool readSectionHeaders(std::ifstream& in, uint64_t fileSize, Elf64_Ehdr* eh,
                        std::vector<Elf64_Shdr>* sections) {
  // Comparing count times size with fileSize minus e_shoff, only once e_shoff is within the file,
  // cannot overflow: e_shoff 1000 in a 2000-byte file leaves room for 15 headers of 64 bytes.
  if (!readAt(in, 0, eh, sizeof *eh) || std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 ||
      eh->e_ident[EI_CLASS] != ELFCLASS64 || eh->e_ident[EI_DATA] != ELFDATA2LSB ||
      eh->e_shentsize != sizeof(Elf64_Shdr) || eh->e_shstrndx >= eh->e_shnum ||
      eh->e_shoff > fileSize ||
      static_cast<uint64_t>(eh->e_shnum) * sizeof(Elf64_Shdr) > fileSize - eh->e_shoff) {
    return false;
  }
  // An e_shnum of 0 never gets here, since e_shstrndx >= e_shnum rejects it, so indexing sections
  // by e_shstrndx later is valid.
  sections->resize(eh->e_shnum);
  return readAt(in, eh->e_shoff, sections->data(), sections->size() * sizeof(Elf64_Shdr));
}

}  // namespace

void* loadModule(const std::filesystem::path& file, std::string* why) {
  void* module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* text = ::dlerror();
    // dlerror can return null, so a message naming the file stands in.
    if (why) *why = text ? text : file.string() + ": not a loadable module";
  }
  return module;
}

void* moduleEntry(void* module, const char* name) { return ::dlsym(module, name); }

void unloadModule(void* module) { ::dlclose(module); }

std::filesystem::path fileOfModuleContaining(const void* address) {
  Dl_info info{};
  // dladdr returns 0 when no loaded object holds the address; the empty path then means unknown.
  if (!::dladdr(address, &info) || !info.dli_fname) return {};
  return info.dli_fname;
}

bool programFileSection(const std::filesystem::path& file, const char* name, std::size_t maxBytes,
                        std::vector<uint8_t>* bytes) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  // This size bounds every offset and length read below.
  const auto fileSize = static_cast<uint64_t>(in.tellg());
  Elf64_Ehdr eh;
  std::vector<Elf64_Shdr> sections;
  if (!readSectionHeaders(in, fileSize, &eh, &sections)) return false;
  const Elf64_Shdr& names = sections[eh.e_shstrndx];
  if (names.sh_offset > fileSize || names.sh_size > fileSize - names.sh_offset ||
      names.sh_size > kMaxSectionNames) {
    return false;
  }
  // The extra zero byte ends the last name even when the table lacks its own terminator, so strcmp
  // cannot run past the buffer.
  std::vector<char> nameTable(names.sh_size + 1, '\0');
  if (!readAt(in, names.sh_offset, nameTable.data(), names.sh_size)) return false;
  for (const auto& s : sections) {
    // sh_name < sh_size keeps the name's start inside the table that was read.
    if (s.sh_name >= names.sh_size || std::strcmp(&nameTable[s.sh_name], name) != 0) continue;
    // The first section with the name decides: a NOBITS section has no bytes in the file, and one
    // out of bounds or over maxBytes gives false without searching on.
    if (s.sh_type == SHT_NOBITS || s.sh_offset > fileSize || s.sh_size > fileSize - s.sh_offset ||
        s.sh_size > maxBytes) {
      return false;
    }
    bytes->resize(s.sh_size);
    return readAt(in, s.sh_offset, bytes->data(), bytes->size());
  }
  // No section has that name.
  return false;
}

}  // namespace platform::os
