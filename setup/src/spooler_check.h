#pragma once
#include "session.h"

namespace setup {

// Whether the print spooler answers, asked before install and uninstall. A machine root that is
// refused or missing is shown (machineRootProblem()'s words) and gives false. A spooler that is not
// running (1722) is shown under "Veltrane Setup" and gives false; any other answer, the usual
// "buffer too small" of a size query among them, counts as an answer.
bool SpoolerAnswers(Session& session);

}  // namespace setup
