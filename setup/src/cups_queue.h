// The CUPS queue of an installed printer: a raw queue on a CUPS server whose device is the kit's
// backend for the printer's port, and the printer's record routed through it (docs/cups.md).
#pragma once
#include <string>

namespace setup {

struct CupsOutcome {
  bool done = false;
  std::string problem;  // what went wrong, in CUPS's words, when not done
};

// Adds (or changes) `queue` on `server` (empty: the client's default server) as an enabled raw
// queue with the backend's device for `port` (platform::spooler::cupsDeviceUriOfPort), then routes
// the spooler printer `printer` through it. A queue that CUPS refused leaves the printer's record
// as it was.
CupsOutcome createCupsQueue(const std::string& printer, const std::string& port,
                            const std::string& queue, const std::string& server);

}  // namespace setup
