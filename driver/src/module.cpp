// LPTBRIDGE.SYS: the driver as the module the driver host loads.
#include "lptbridge/lptbridge.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  return LptbridgeDriverEntry(driver, registryPath);
}
