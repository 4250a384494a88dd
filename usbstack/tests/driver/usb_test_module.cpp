// USBTEST.SYS: the tests' USB function driver as a module that drvhost loads.
#include "usb_test_driver.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
  return UsbTestDriverEntry(driver, registryPath);
}
