// "File Information": the platform flags, the list of driver and program files, and
// QueryFileInfo with version, size, date and description of one file.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tray {

enum PlatformId { kPlatformWin9x = 1, kPlatformNT = 2 };

// The flags from an operating system version; `current` stays for any other version.
uint8_t PlatformFlagsFor(int platformId, unsigned major, unsigned minor, uint8_t current);
// The kit's platform reports itself as Windows NT 4.0.
inline constexpr uint8_t kThisSystemFlags = 0x30;

// The files of the list that the flags select, in order, as Windows paths below `systemDir`.
std::vector<std::string> FileInfoPaths(uint8_t flags, const std::string& systemDir);

struct FileInfo {
  std::string version, size, date, description;
};

// False (no row) when the file can't be opened or its size or date can't be had. A file without
// version resource gives empty version and description.
bool QueryFileInfo(const std::string& windowsPath, FileInfo* out);

}  // namespace tray
