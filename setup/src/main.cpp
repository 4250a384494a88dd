// setup: installs the K310 printer into the machine root's spooler, or removes it.
#include <cstdio>

#include "command_line.h"

int main(int argc, char** argv) {
  if (setup::wantsCommandLine(argc, argv)) return setup::runCommandLine(argc, argv, stdout, stderr);
  std::fprintf(stderr, "setup: say --install or --uninstall (see setup --help)\n");
  return setup::exit_status::kUsage;
}
