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
#include <optional>
#include <string>
#include <string_view>

#include "platform/export.h"

namespace platform {

// VELTRANE_ROOT when set (made absolute), else $XDG_STATE_HOME/veltrane,
// ~/.local/state/veltrane, or veltrane-<uid> in the temporary directory. Naming it creates
// nothing: only starting a service does (createMachineRoot).
VT_PLATFORM_API std::filesystem::path machineRoot();

// Switches this process to another machine root (tests and tools); also sets VELTRANE_ROOT,
// so that programs started from here inherit it. Objects opened before keep their root.
VT_PLATFORM_API void setMachineRoot(const std::filesystem::path& root);

// Makes the machine root when it is missing (owner only, or owner and VELTRANE_GROUP); the
// services do this when they start, clients never do. false when the root cannot be used
// (machineRootProblem() says why).
[[nodiscard]] VT_PLATFORM_API bool createMachineRoot();

// Run by the superuser in a machine root that belongs to another user and that it may use (the
// service account's system root, shared with VELTRANE_GROUP; any other stays refused), a program
// of the kit acts as that owner from here on, for good: with the
// owner's id, the root's group as its group and the owner's supplementary groups. Every file it
// makes in the root is then one the root's services can use, and a service it starts runs as
// the owner. Nothing changes for anyone else, nor for a root that is missing or the superuser's.
// false with *error in words for the user when the owner's identity cannot be taken. Call it
// once the root is known (after --root), before any thread or file of the root.
[[nodiscard]] VT_PLATFORM_API bool actAsRootOwner(std::string* error);

// Why the machine root cannot be used, in words for the user, or "" when it can: it does not
// exist, or it (or its run or objects directory) is not the user's own, or can be written by
// others than the VELTRANE_GROUP group. Another user's root is used only when it belongs to
// VELTRANE_GROUP and this process is a member of that group (or the superuser). Objects, the
// registry and the service's socket all refuse a root with a problem: another user could have
// put their own files in it.
VT_PLATFORM_API std::string machineRootProblem();

// The group that shares the machine root with its owner: VELTRANE_GROUP, a group's name or its
// numeric id; none when it is unset or names no group. Its members may use the root and the
// services of its owner (a system root run by systemd is shared with the point-of-sale users).
VT_PLATFORM_API std::optional<unsigned> machineRootGroup();

// The process at the other end of a connected Unix socket.
struct PeerCredentials {
  int pid = 0;
  unsigned uid = 0;
  unsigned gid = 0;
};

// Whether the peer of a service's connected Unix socket may use it: it runs as the service's
// own user, as the superuser (who may open every file of the root anyway), or as a member of
// machineRootGroup() (its supplementary groups count). *peer receives who it is when given.
[[nodiscard]] VT_PLATFORM_API bool peerMayUseRoot(int socketFd, PeerCredentials* peer = nullptr);

// Whether the peer administers the root: it runs as the service's own user or as the superuser.
// They alone may stop the root's services; members of the group use them.
VT_PLATFORM_API bool peerAdministersRoot(const PeerCredentials& peer);

// Gives a file that a service makes in the root the root's access: owner only (0600), or owner
// and machineRootGroup() (0660, that group's).
VT_PLATFORM_API void shareWithRootGroup(int fd);

// Listens on a Unix stream socket of a service at `socket` (a path inside the run directory):
// its directory is made when missing and given the root's access (owner only, or owner and
// machineRootGroup(), set-group-id), a socket left there by an earlier run is replaced, and the
// new one is the owner's alone (0600) or the owner's and the group's (0660); never every user's.
// A relative `socket` names one in the working directory (a deep root's run directory then still
// fits a socket address), whose access is left to the caller. Its clients are then checked with
// peerMayUseRoot. The listening descriptor (close-on-exec), or -1 with *error in words for the
// user.
VT_PLATFORM_API int listenOnRootSocket(const std::filesystem::path& socket, std::string* error);

// hostPath for a file a tool is about to write, with the directory it goes into made; an empty
// path with *problem (machineRootProblem()'s words) when the root is refused or missing, before
// anything is written. Tools write files into the root only through it; the registry, the named
// objects and the services refuse such a root by themselves.
VT_PLATFORM_API std::filesystem::path hostPathForWriting(std::string_view windowsPath,
                                                         std::string* problem);

// <root>/run and <root>/run/objects, made on demand inside a usable root.
VT_PLATFORM_API std::filesystem::path runDirectory();
VT_PLATFORM_API std::filesystem::path objectDirectory();

// The Windows form of the system directory, without a trailing backslash: "C:\WINNT\system32".
// It is the same text in every root, short enough for every fixed buffer of the kit.
VT_PLATFORM_API std::string systemDirectory();

// Maps a Windows path of this machine ("C:\WINNT\system32\MVLMON.DLL", case-insensitive in its
// drive and components, '/' accepted as a separator) onto the host file system under the root:
// <root>/c/WINNT/system32/MVLMON.DLL. A component that exists on disk under another letter case
// is matched to it. A relative path is returned unchanged (relative to the current directory).
VT_PLATFORM_API std::filesystem::path hostPath(std::string_view windowsPath);

// Where the kit's service programs live (spoolerd, drvhost, hubserviced): libexec/veltrane310
// beside the platform library's lib/ when the kit is installed (off the users' PATH), else bin/
// (the build tree, where every program is).
VT_PLATFORM_API std::filesystem::path programDirectory();

// Where the kit's private libraries live (hublink.dll): lib/veltrane310 of an installed kit, else
// the platform library's own lib/ (the build tree).
VT_PLATFORM_API std::filesystem::path privateLibraryDirectory();

}  // namespace platform
