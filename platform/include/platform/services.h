// The platform's own services (the Spooler), with the codes of the Windows service manager.
// Failing calls return false and leave a Win32 code in platform::lastError().
#pragma once
#include <string_view>

namespace platform::services {

enum class State { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

// Starts the service of the machine root and returns once it answers (kServiceAlreadyRunning,
// kServiceDoesNotExist, kServiceRequestTimeout).
bool startService(std::string_view name);
// Asks it to stop and returns once it has ended (kServiceNotActive when it was not running).
bool stopService(std::string_view name);
bool queryServiceState(std::string_view name, State* state);

}  // namespace platform::services
