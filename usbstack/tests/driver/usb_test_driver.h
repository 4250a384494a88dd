// USBTEST: the tests' own small function driver for USB printers. One device per printer,
// "\Device\UsbTest%03u" with the link "\DosDevices\USBTEST%u", started by selecting the first
// printer-class interface; reads and writes become bulk transfers; device controls send the
// printer-class requests and the port-location request down.
#pragma once
#include "usbstack/usb.h"

#define USBTEST_IOCTL(n) CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA00 + (n), METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_USBTEST_PORT_STATUS USBTEST_IOCTL(0)   // 1 byte
#define IOCTL_USBTEST_DEVICE_ID USBTEST_IOCTL(1)     // the whole reply
#define IOCTL_USBTEST_LOCATION USBTEST_IOCTL(2)      // the port's location text
#define IOCTL_USBTEST_SOFT_RESET USBTEST_IOCTL(3)
#define IOCTL_USBTEST_ABORT USBTEST_IOCTL(4)         // abort both pipes
#define IOCTL_USBTEST_STATE USBTEST_IOCTL(5)         // USBTEST_STATE

typedef struct _USBTEST_STATE {
  ULONG Started;
  ULONG Removed;
  ULONG MaxTransferIn;
  ULONG MaxTransferOut;
  ULONG PnpCount;
  UCHAR Pnp[32];  // minor codes in the order they came
} USBTEST_STATE;

extern "C" NTSTATUS UsbTestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
