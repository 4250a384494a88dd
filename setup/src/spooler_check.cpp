#include "spooler_check.h"

#include <vector>

#include "model_table.h"
#include "platform/errors.h"
#include "platform/machine_root.h"
#include "platform/services.h"
#include "platform/spooler.h"

namespace setup {

bool SpoolerAnswers(Session& session) {
  // A root that others could have filled (or none) is refused before anything is touched.
  if (const std::string problem = platform::machineRootProblem(); !problem.empty()) {
    session.show(problem, "Veltrane Setup", Severity::Error);
    return false;
  }
  std::vector<platform::spooler::DriverInfo3> drivers;
  if (platform::spooler::enumPrinterDrivers(install_set::kEnvironment, &drivers)) return true;
  const uint32_t rc = platform::lastError();
  if (rc != platform::err::kRpcServerUnavailable) return true;
  session.ShowSystemError(rc, "Veltrane Setup");
  session.explain(platform::services::spoolerUnreachableReason());
  return false;
}

}  // namespace setup
