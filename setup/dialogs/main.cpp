// setup: installs the K310 printer into the machine root's spooler, or removes it; with the
// dialogs when started without arguments, from the command line otherwise.
#include <QApplication>
#include <QScreen>
#include <cstdio>

#include "Setup.h"
#include "command_line.h"
#include "platform/machine_root.h"

int main(int argc, char** argv) {
  const std::optional<std::string> root = setup::guiRoot(argc, argv);
  if (!root) return setup::runCommandLine(argc, argv, stdout, stderr);
  if (!root->empty()) platform::setMachineRoot(*root);
  if (std::string why; !platform::actAsRootOwner(&why)) {
    std::fprintf(stderr, "setup: %s\n", why.c_str());
    return 1;
  }
  const bool display =
      !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
  if (!display && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    std::fprintf(
        stderr,
        "setup: no display (DISPLAY and WAYLAND_DISPLAY are unset); install from the command line "
        "instead: setup --install --port PORT (see setup --help)\n");
    return 1;
  }
  QApplication qt(argc, argv);
  if (!qt.primaryScreen()) {
    std::fprintf(stderr,
                 "setup: no display; install from the command line instead (see setup --help)\n");
    return 1;
  }
  DialogPrompts prompts;
  CSetupApp app(prompts);
  app.InitInstance();
  return 0;
}
