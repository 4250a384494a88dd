// The version-aware copy of an installation file.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "session.h"

namespace setup {

// Copies `sourceName` (from the session's source directory) to `destination`:
//  - no destination: copied, failing with kFileExists when one appears meanwhile;
//  - no source: the copy is tried anyway (kFileNotFound);
//  - source older than the destination: the user is asked (Yes copies, No keeps the installed
//    file and returns 0, Cancel returns kCancelled);
//  - equal last-write times: nothing is copied;
//  - source newer: copied.
// A copy keeps the source's last-write time and replaces the destination in one step (written
// beside it, then renamed over it), so a failed copy leaves the installed file whole. A
// destination that a running process has mapped (a loaded library) is held: kSharingViolation.
// Returns 0 or the Win32 code of the failure.
uint32_t CopyIfNewer(Session& session, const std::string& sourceName,
                     const std::filesystem::path& destination);

// True when a running process of this user has the file mapped (a library it loaded).
bool fileIsMapped(const std::filesystem::path& file);

}  // namespace setup
