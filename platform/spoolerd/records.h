// The spooler's records in the registry, kept where and how the Windows spooler keeps them,
// under HKLM "SYSTEM\CurrentControlSet\Control\Print" (docs/spooler.md).
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"
#include "platform/spooler.h"

namespace spoolerd {

inline constexpr const char* kPrintKey = "SYSTEM\\CurrentControlSet\\Control\\Print";
inline constexpr const char* kPrintersKey = "SYSTEM\\CurrentControlSet\\Control\\Print\\Printers";
inline constexpr const char* kMonitorsKey = "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors";
inline constexpr const char* kPortsKey = "SYSTEM\\CurrentControlSet\\Control\\Print\\Ports";
inline constexpr const char* kEnvironmentKey =
    "SYSTEM\\CurrentControlSet\\Control\\Print\\Environments\\Windows NT x86";
inline constexpr const char* kDriversKey =
    "SYSTEM\\CurrentControlSet\\Control\\Print\\Environments\\Windows NT x86\\Drivers";
inline constexpr const char* kDefaultPrinterValue = "DefaultPrinter";
inline constexpr const char* kJobHistoryCountValue = "JobHistoryCount";
inline constexpr const char* kJobHistoryDaysValue = "JobHistoryDays";
inline constexpr const char* kClientSpoolLimitValue = "ClientSpoolLimit";  // bytes, read at start
inline constexpr const char* kTotalSpoolLimitValue = "TotalSpoolLimit";    // bytes, read at start
inline constexpr const char* kDriverDirectory = "C:\\WINNT\\system32\\spool\\drivers\\w32x86";
inline constexpr uint32_t kMaxDriverVersion = 3;

// A name that can be a registry key of its own: not empty, at most 255 bytes, no '\' and no
// control characters; a printer name has no ',' either.
bool isValidRecordName(std::string_view name, bool printer = false);
// A file name without any directory part.
bool isPlainFileName(std::string_view name);
// The environment of a call: empty (the local one) or "Windows NT x86", in any case.
bool isOurEnvironment(std::string_view environment);

std::optional<std::string> installedMonitorDll(const std::string& monitorName);

// The driver's key (any version, the highest first), or kFileNotFound.
uint32_t openDriverKey(std::string_view driverName, platform::registry::Key* key,
                       uint32_t* version = nullptr);
platform::spooler::DriverInfo3 readDriver(const platform::registry::Key& key, uint32_t version,
                                          const std::string& name);
platform::spooler::PrinterInfo2 readPrinter(const platform::registry::Key& key,
                                            const std::string& keyName);

// Subkey names of a key in creation order; empty when it does not exist.
std::vector<std::string> subkeyNames(const char* path);

}  // namespace spoolerd
