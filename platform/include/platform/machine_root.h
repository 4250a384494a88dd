// The machine root: one directory that holds everything of one machine.
//
//   <root>/registry.db          registry (SQLite)
//   <root>/c/...                drive C: (the system directory is C:\WINNT\system32)
//   <root>/run/                 sockets, pid files, logs
//   <root>/run/objects/         named kernel objects (see docs/named-objects.md)
//
// Two roots never see each other's objects, so every test makes its own.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/export.h"

namespace platform {

// VELTRANE_ROOT when set (made absolute), else $XDG_STATE_HOME/veltrane or
// ~/.local/state/veltrane. The directory is created (mode 0700) on first use.
VT_PLATFORM_API std::filesystem::path machineRoot();

// Switches this process to another machine root (tests and tools); also sets VELTRANE_ROOT,
// so that programs started from here inherit it. Objects opened before keep their root.
VT_PLATFORM_API void setMachineRoot(const std::filesystem::path& root);

VT_PLATFORM_API std::filesystem::path runDirectory();     // <root>/run, created on demand
VT_PLATFORM_API std::filesystem::path objectDirectory();  // <root>/run/objects, created on demand

// The Windows form of the system directory, without a trailing backslash: "C:\WINNT\system32".
// It is the same text in every root, short enough for every fixed buffer of the kit.
VT_PLATFORM_API std::string systemDirectory();

// Maps a Windows path of this machine ("C:\WINNT\system32\MVLMON.DLL", case-insensitive in its
// drive and components, '/' accepted as a separator) onto the host file system under the root:
// <root>/c/WINNT/system32/MVLMON.DLL. A component that exists on disk under another letter case
// is matched to it. A relative path is returned unchanged (relative to the current directory).
VT_PLATFORM_API std::filesystem::path hostPath(std::string_view windowsPath);

// Where the kit's own programs live (the directory of the platform library's ../bin).
VT_PLATFORM_API std::filesystem::path programDirectory();

}  // namespace platform
