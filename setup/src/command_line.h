// setup without a display: install or uninstall from the command line, with the same messages
// on the terminal and an exit status.
#pragma once
#include <cstdio>
#include <optional>
#include <string>

#include "session.h"

namespace setup {

namespace exit_status {
inline constexpr int kDone = 0;
inline constexpr int kFailed = 1;            // nothing or not all was done; the messages say why
inline constexpr int kDoneWithWarnings = 2;  // done, but a warning or error was shown on the way
inline constexpr int kUsage = 64;
}  // namespace exit_status

// For the dialogs: the machine root the arguments name ("" for the default), or nothing when
// they ask for the command line.
std::optional<std::string> guiRoot(int argc, char** argv);

// Runs the command line and returns the exit status. Messages go to `out` (information) and
// `errors` (warnings and failures).
int runCommandLine(int argc, char** argv, std::FILE* out, std::FILE* errors,
                   ServiceControl& services = systemServices());

}  // namespace setup
