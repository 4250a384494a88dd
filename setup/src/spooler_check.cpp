#include "spooler_check.h"

#include <vector>

#include "model_table.h"
#include "platform/errors.h"
#include "platform/spooler.h"

namespace setup {

bool SpoolerAnswers(Session& session) {
  std::vector<platform::spooler::DriverInfo3> drivers;
  if (platform::spooler::enumPrinterDrivers(install_set::kEnvironment, &drivers)) return true;
  const uint32_t rc = platform::lastError();
  if (rc != platform::err::kRpcServerUnavailable) return true;
  session.ShowSystemError(rc, "Veltrane Setup");
  return false;
}

}  // namespace setup
