// The platform's own services: the Spooler, the kernel driver services (Type 1 under
// HKLM\SYSTEM\CurrentControlSet\Services) that drvhost runs, and program services (Type 0x10,
// ImagePath a program of the kit's program directory, such as hubserviced); with the codes of
// the Windows service manager.
// Failing calls return false and leave a Win32 code in platform::lastError().
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/export.h"

namespace platform::services {

enum class State { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

// Starts the service of the machine root and returns once it answers (kServiceAlreadyRunning,
// kServiceDoesNotExist, kServiceRequestTimeout).
[[nodiscard]] VT_PLATFORM_API bool startService(std::string_view name);
// Asks it to stop and returns once it has ended (kServiceNotActive when it was not running).
[[nodiscard]] VT_PLATFORM_API bool stopService(std::string_view name);
[[nodiscard]] VT_PLATFORM_API bool queryServiceState(std::string_view name, State* state);

// Why the Spooler service of this machine root cannot be used (no kit in the root, service not
// running, the root or socket closed to this user, a service that refuses this user), naming
// the root and what to run; empty when it answers. For a tool's message when a call failed with
// kRpcServerUnavailable.
VT_PLATFORM_API std::string spoolerUnreachableReason();

// A failed call's code for a tool's message: "<system text> (<code>)", for an unreachable
// service the reason above, and whatever the code, machineRootProblem() while the root is refused
// (every call refuses such a root, so that is what the person must set right), after the system
// text for path not found, access denied and invalid data.
VT_PLATFORM_API std::string failureText(uint32_t code);

}  // namespace platform::services
