/*
 * Copies an installation file into place only when the last-write times call for it, and asks the
 * user before an older file replaces a newer one. CopyIfNewer compares the two times and picks a
 * mode. copyFile writes the copy beside the destination, then links or renames it into place.
 * Before replacing an existing file, it asks fileIsMapped, which scans the memory maps of this
 * user's processes under /proc.
 */
#include "file_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/errors.h"

namespace setup {

namespace fs = std::filesystem;
namespace err = platform::err;

// Matches by device and inode rather than by path, so a file mapped under another name is still
// found; false when the file or /proc cannot be read.
bool fileIsMapped(const fs::path& file) {
  struct stat target {};
  if (::stat(file.c_str(), &target) != 0) return false;
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool mapped = false;
  const uid_t me = ::getuid();
  while (!mapped) {
    const dirent* entry = ::readdir(proc);
    if (!entry) break;
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + entry->d_name;
    struct stat owner {};
    if (::stat(dir.c_str(), &owner) != 0 || owner.st_uid != me) continue;
    std::ifstream maps(dir + "/maps");
    std::string line;
    // address perms offset dev(major:minor, hex) inode path
    while (std::getline(maps, line)) {
      std::istringstream fields(line);
      std::string address, perms, offset, device;
      unsigned long long inode = 0;
      if (!(fields >> address >> perms >> offset >> device >> inode) || inode == 0) continue;
      unsigned major = 0, minor = 0;
      // The device field is hex, so 08:01 gives major 8 and minor 1 to compare with the parts of
      // the target's st_dev.
      if (std::sscanf(device.c_str(), "%x:%x", &major, &minor) != 2) continue;
      if (inode == target.st_ino && major == ::major(target.st_dev) &&
          minor == ::minor(target.st_dev)) {
        mapped = true;
        break;
      }
    }
  }
  ::closedir(proc);
  return mapped;
}

namespace {

enum class Replace { IfAbsent, Always };

// Writes the copy beside the destination with the source's last-write time, then puts it in
// place: linked when the destination must not exist, renamed over it otherwise.
uint32_t copyFile(const fs::path& source, const fs::path& destination, Replace mode) {
  std::error_code ec;
  if (!fs::exists(source, ec)) return err::kFileNotFound;
  if (mode == Replace::Always && fileIsMapped(destination)) return err::kSharingViolation;
  // The stage lives in the destination's directory so that link and rename stay on one file
  // system.
  const fs::path staged = destination.string() + ".setup-new";
  fs::remove(staged, ec);
  fs::copy_file(source, staged, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::last_write_time(staged, fs::last_write_time(source, ec), ec);
  if (ec) {
    // The code is taken before the remove below, which reuses ec and would overwrite the copy's
    // error.
    const uint32_t code = platform::win32FromErrno(ec.value());
    fs::remove(staged, ec);
    return code;
  }
  int rc = 0;
  if (mode == Replace::IfAbsent) {
    // link fails rather than replaces when the destination exists, so a file that appeared since
    // the caller's check is kept; the stage name is dropped either way, leaving the destination as
    // the only name on success.
    rc = ::link(staged.c_str(), destination.c_str()) == 0 ? 0 : errno;
    fs::remove(staged, ec);
  } else {
    rc = ::rename(staged.c_str(), destination.c_str()) == 0 ? 0 : errno;
    if (rc != 0) fs::remove(staged, ec);
  }
  return platform::win32FromErrno(rc);
}

}  // namespace

uint32_t CopyIfNewer(Session& session, const std::string& sourceName, const fs::path& destination) {
  const fs::path source = session.sourceDirectory / sourceName;
  std::error_code ec;
  const auto destinationTime = fs::last_write_time(destination, ec);
  if (ec) return copyFile(source, destination, Replace::IfAbsent);
  const auto sourceTime = fs::last_write_time(source, ec);
  if (ec) return copyFile(source, destination, Replace::Always);
  if (sourceTime < destinationTime) {
    switch (session.prompts.ask(
        "The installed file is newer than the file\nyou are installing.\nInstall older file?",
        sourceName)) {
      case Answer::Cancel:
        return err::kCancelled;
      case Answer::No:
        return 0;
      case Answer::Yes:
        break;
    }
  } else if (sourceTime == destinationTime) {
    // A copy keeps the source's time, so a file copied before and unchanged since compares equal
    // here and is skipped.
    return 0;
  }
  return copyFile(source, destination, Replace::Always);
}

}  // namespace setup
