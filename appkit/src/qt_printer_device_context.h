// Device contexts of the machine's CUPS queues (driver name "cups") through Qt's print support.
#pragma once
#include <memory>
#include <optional>

#include "appkit/device_context.h"

namespace appkit {

// nullptr when CUPS has no such queue.
std::unique_ptr<DeviceContext> makeQtPrinterDeviceContext(const DeviceNames& names,
                                                          const std::optional<DeviceMode>& mode);

}  // namespace appkit
