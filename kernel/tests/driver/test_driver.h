// TESTDRV: the tests' own small driver. A lower device that keeps what is written and serves
// it to reads, with an upper device attached on top that forwards every request down through a
// completion routine. Device controls exercise pending, timers and DPCs, work items, waits and
// cancellation.
#pragma once
#include "kernel/nt.h"

#define TESTDRV_UPPER_NAME u"\\Device\\TestUpper0"
#define TESTDRV_LOWER_NAME u"\\Device\\TestLower0"
#define TESTDRV_LINK u"\\DosDevices\\TESTDEV0"
// A sink: writes complete at once with their length (for measurements).
#define TESTDRV_SINK_NAME u"\\Device\\TestSink0"
#define TESTDRV_SINK_LINK u"\\DosDevices\\TESTSINK0"

#define TESTDRV_IOCTL(n) CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900 + (n), METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TEST_ECHO TESTDRV_IOCTL(0)              // output = input
#define IOCTL_TEST_COMPLETE_LATER TESTDRV_IOCTL(1)    // ULONG ms: a timer's DPC completes it
#define IOCTL_TEST_WORK_ITEM TESTDRV_IOCTL(2)         // ULONG ms: a work item delays, then completes
#define IOCTL_TEST_WAIT_EVENT TESTDRV_IOCTL(3)        // ULONG ms: waits for the test event
#define IOCTL_TEST_SET_EVENT TESTDRV_IOCTL(4)
#define IOCTL_TEST_PEND_CANCELABLE TESTDRV_IOCTL(5)   // pends with a cancel routine until cancelled
#define IOCTL_TEST_FORWARD_AND_WAIT TESTDRV_IOCTL(6)  // the upper device waits for the lower one
#define IOCTL_TEST_COUNTERS TESTDRV_IOCTL(7)          // TESTDRV_COUNTERS of the upper device
#define IOCTL_TEST_TIME TESTDRV_IOCTL(8)              // tick count and system time (2 x 8 bytes)
#define IOCTL_TEST_PENDING TESTDRV_IOCTL(9)           // ULONG: requests the lower device holds
#define IOCTL_TEST_FIRE_TIMER TESTDRV_IOCTL(10)       // the timer of COMPLETE_LATER fires now

typedef struct _TESTDRV_COUNTERS {
  LONG CompletionCalls;       // completion routine of the upper device
  LONG CompletionSawUpper;    // ... called with the upper device as its device
  LONG PendingPropagated;     // ... saw PendingReturned
  LONG CancelRoutineCalls;
} TESTDRV_COUNTERS;

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
