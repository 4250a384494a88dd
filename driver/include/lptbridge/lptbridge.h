// Lptbridge as its callers see it: the device-control codes its devices answer, the parallel
// status bits, and the entry of the driver for hosts that link it instead of loading the module.
#pragma once
#include "kernel/nt.h"

#define IOCTL_PAR_QUERY_INFORMATION \
  CTL_CODE(FILE_DEVICE_PARALLEL_PORT, 1, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_PAR_SET_INFORMATION \
  CTL_CODE(FILE_DEVICE_PARALLEL_PORT, 2, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_PAR_QUERY_DEVICE_ID \
  CTL_CODE(FILE_DEVICE_PARALLEL_PORT, 3, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_PAR_QUERY_DEVICE_ID_SIZE \
  CTL_CODE(FILE_DEVICE_PARALLEL_PORT, 4, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_SET_TIMEOUTS \
  CTL_CODE(FILE_DEVICE_SERIAL_PORT, 7, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_SERIAL_GET_TIMEOUTS \
  CTL_CODE(FILE_DEVICE_SERIAL_PORT, 8, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_USBPAR_GET_DEVICE_STRINGS \
  CTL_CODE(FILE_DEVICE_UNKNOWN, 0x809, METHOD_BUFFERED, FILE_ANY_ACCESS)
static_assert(IOCTL_PAR_QUERY_INFORMATION == 0x00160004);
static_assert(IOCTL_PAR_SET_INFORMATION == 0x00160008);
static_assert(IOCTL_PAR_QUERY_DEVICE_ID == 0x0016000C);
static_assert(IOCTL_PAR_QUERY_DEVICE_ID_SIZE == 0x00160010);
static_assert(IOCTL_SERIAL_SET_TIMEOUTS == 0x001B001C);
static_assert(IOCTL_SERIAL_GET_TIMEOUTS == 0x001B0020);
static_assert(IOCTL_USBPAR_GET_DEVICE_STRINGS == 0x00222024);

// Parallel status byte of IOCTL_PAR_QUERY_INFORMATION.
#define PARALLEL_PAPER_EMPTY 0x04
#define PARALLEL_OFF_LINE 0x08
#define PARALLEL_SELECTED 0x80
// The one value IOCTL_PAR_SET_INFORMATION accepts.
#define PARALLEL_INIT 0x01

// The serial time-out record: five values in milliseconds.
typedef struct _SERIAL_TIMEOUTS {
  ULONG ReadIntervalTimeout;
  ULONG ReadTotalTimeoutMultiplier;
  ULONG ReadTotalTimeoutConstant;
  ULONG WriteTotalTimeoutMultiplier;
  ULONG WriteTotalTimeoutConstant;
} SERIAL_TIMEOUTS, *PSERIAL_TIMEOUTS;
static_assert(sizeof(SERIAL_TIMEOUTS) == 20);

// The driver's entry, for hosts that link the driver (the module LPTBRIDGE.SYS exports it as
// DriverEntry).
extern "C" NTSTATUS LptbridgeDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
