// Version resources of the kit's own modules: a small block in the ELF section ".kit_version"
// of a program or library (cmake/VersionResource.cmake puts it there), read the way the
// Windows version services read a file's resource. docs/platform.md gives the format:
//   "KVER1\0" "<lang><codepage>\0" then pairs "<key>\0<value>\0", closed by an empty key.
#pragma once
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/export.h"

namespace platform::version {

inline constexpr const char* kSectionName = ".kit_version";

// The size of the file's version block; 0 when it has none (or is not a readable ELF file).
VT_PLATFORM_API uint32_t fileVersionInfoSize(const std::filesystem::path& file);
// The block itself; false when there is none.
[[nodiscard]] VT_PLATFORM_API bool fileVersionInfo(const std::filesystem::path& file,
                                                   std::vector<uint8_t>* block);
// "\VarFileInfo\Translation": the block's language and code page pairs.
VT_PLATFORM_API std::vector<std::pair<uint16_t, uint16_t>> translations(
    std::span<const uint8_t> block);
// "\StringFileInfo\<lang><codepage>\<key>" (hex, either case): false when there is no such text.
[[nodiscard]] VT_PLATFORM_API bool queryValue(std::span<const uint8_t> block,
                                              std::string_view subBlock, std::string* text);

}  // namespace platform::version
