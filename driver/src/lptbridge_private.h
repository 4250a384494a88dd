// Lptbridge's records and the routines its files share: entry and plug and play (pnp.cpp),
// transfers (transfer.cpp), file requests and device control (control.cpp), identity and
// registry (identity.cpp).
#pragma once
#include "lptbridge/lptbridge.h"
#include "usbstack/usb.h"

constexpr ULONG kPoolTag = PoolTag("Ddk ");

// Flags
#define DEVICE_FLAG_IS_PRINTER 0x01
#define DEVICE_FLAG_STARTED 0x02
#define DEVICE_FLAG_OPEN 0x08
#define DEVICE_FLAG_REMOVED 0x20
// StateFlags
#define STATE_HELD 0x01
#define STATE_WRITE_TIMED_OUT 0x10
#define STATE_READ_TIMED_OUT 0x20

enum PORT_STATE : LONG { PortAttached = 0, PortHandedBack = 1, PortParked = 2 };

constexpr ULONG kIdentitySize = 1026;
constexpr ULONG kRecordIdentitySize = 516;
constexpr ULONG kDeviceNameUnits = 26;
constexpr ULONG kLinkNameUnits = 30;

struct _DEVICE_EXTENSION;

typedef struct _PORT_RECORD {
  LIST_ENTRY Links;
  PDEVICE_OBJECT PortDevice;
  struct _DEVICE_EXTENSION* PortExtension;
  CHAR Identity[kRecordIdentitySize];
  LONG State;
  // The printer that owned the port, beyond its identity: a port is handed back only to the
  // same device (identities by port location are shared by every printer in that port).
  UCHAR DeviceDescriptor[18];
  CHAR Serial[kRecordIdentitySize];
} PORT_RECORD, *PPORT_RECORD;

typedef struct _DEVICE_EXTENSION {
  UCHAR Flags;
  UCHAR StateFlags;
  PDEVICE_OBJECT Self;
  PPORT_RECORD PortRecord;
  PDEVICE_OBJECT LowerDeviceObject;
  PDEVICE_OBJECT PhysicalDeviceObject;
  PDRIVER_OBJECT DriverObject;
  struct _DEVICE_EXTENSION* PortExtension;
  struct _DEVICE_EXTENSION* PrinterExtension;
  ULONG UsbParallelNumber;
  LONG LptNumber;
  LONG RemovalCount;
  volatile LONG IoCount;
  KEVENT IdleEvent;
  KEVENT RemoveEvent;
  WCHAR DeviceName[kDeviceNameUnits];
  WCHAR LinkName[kLinkNameUnits];
  CHAR Identity[kIdentitySize];
  UCHAR DeviceDescriptor[18];
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  USBD_PIPE_HANDLE BulkInPipe;
  USBD_PIPE_HANDLE BulkOutPipe;
  SERIAL_TIMEOUTS Timeouts;
  PIRP CurrentRead;
  PIRP CurrentWrite;
  LIST_ENTRY ReadQueue;
  LIST_ENTRY WriteQueue;
  KTIMER WriteTimer;
  KDPC WriteTimerDpc;
  WORK_QUEUE_ITEM WriteTimeoutItem;
  KTIMER ReadTimer;
  KDPC ReadTimerDpc;
  WORK_QUEUE_ITEM ReadTimeoutItem;
  UCHAR PortStatus;
  // Beyond the published fields:
  CHAR Serial[kRecordIdentitySize];  // low bytes of the serial-number string, when read
  volatile LONG WriteItemQueued;     // a time-out work item is queued or running
  volatile LONG ReadItemQueued;
  ULONGLONG WriteDue, ReadDue;       // interrupt time the armed timer falls due
  PIRP WriteTimedIrp, ReadTimedIrp;  // the transfer a queued time-out work item is for
  BOOLEAN Detached;                  // set under ParkedLock once removal began: no new port counts
  volatile LONG ReleasingCount;      // DecrementIoCount calls still touching the events
  volatile LONG PortDispatching;     // port device: dispatch routines running on it
  volatile LONG PortDeleting;        // port device: its deletion waits for them
  KEVENT PortQuiet;                  // set when the last of them leaves while deleting
} DEVICE_EXTENSION, *PDEVICE_EXTENSION;

// StateFlags is one byte whose bits are set under different locks (reads, writes) and by plug
// and play: every change is one atomic operation.
inline void SetStateFlag(PDEVICE_EXTENSION e, UCHAR bit) {
  __atomic_fetch_or(&e->StateFlags, bit, __ATOMIC_SEQ_CST);
}
inline void ClearStateFlag(PDEVICE_EXTENSION e, UCHAR bit) {
  __atomic_fetch_and(&e->StateFlags, (UCHAR)~bit, __ATOMIC_SEQ_CST);
}
inline bool TestStateFlag(PDEVICE_EXTENSION e, UCHAR bit) {
  return __atomic_load_n(&e->StateFlags, __ATOMIC_SEQ_CST) & bit;
}

// Driver-wide state.
struct DRIVER_STATE {
  ULONG ComMappingBasedOnUSBPort;
  LIST_ENTRY ParkedPorts;
  KSPIN_LOCK ParkedLock;
  KSPIN_LOCK ReadLock;
  KSPIN_LOCK WriteLock;
  // Serialises the LPT number choice with port devices' creation and deletion.
  KEVENT NumberingLock;
};
extern DRIVER_STATE g_Driver;

// ---- pnp.cpp ------------------------------------------------------------------------------
void IncrementIoCount(PDEVICE_EXTENSION printer);
void DecrementIoCount(PDEVICE_EXTENSION printer);
// The printer behind a port device with a count taken on it, or null when the port is parked
// or its printer is going away.
PDEVICE_EXTENSION AcquirePortPrinter(PDEVICE_EXTENSION port);
NTSTATUS ForwardAndWait(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp);
NTSTATUS FormatUnicode(PUNICODE_STRING out, PCSTR format, ...);
NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);
// Close of a port device: a parked one is released, otherwise it is marked closed; both decided
// under ParkedLock against the removal's choice between parking and deleting.
NTSTATUS ClosePort(PDEVICE_EXTENSION port, PIRP irp);
// Every dispatch routine on a port device runs between these, so the port device is never
// deleted under a request. False when its deletion began: the request is refused at once, and
// left after its completion all the same.
bool EnterPort(PDEVICE_EXTENSION port);
void LeavePort(PDEVICE_EXTENSION port);
DRIVER_DISPATCH DispatchPnp;
DRIVER_ADD_DEVICE AddDevice;

// ---- transfer.cpp -------------------------------------------------------------------------
NTSTATUS SubmitUrbSync(PDEVICE_OBJECT device, PURB urb);
NTSTATUS GetDescriptor(PDEVICE_OBJECT device, UCHAR type, UCHAR index, PUCHAR* buffer,
                       PULONG received);
NTSTATUS SelectConfiguration(PDEVICE_OBJECT device);
NTSTATUS AbortPipe(PDEVICE_OBJECT device, USBD_PIPE_HANDLE pipe);
NTSTATUS ClassRequestIn(PDEVICE_EXTENSION printer, UCHAR request, USHORT value, USHORT index,
                        PVOID buffer, PULONG size, USBD_STATUS* urbStatus = nullptr);
NTSTATUS GetPortStatus(PDEVICE_EXTENSION printer, PUCHAR status);
void FlushQueue(PDEVICE_EXTENSION printer, PLIST_ENTRY queue, PIRP current);
void FlushWrites(PDEVICE_EXTENSION printer);
void InitializeTransfers(PDEVICE_EXTENSION printer);
void StopTimers(PDEVICE_EXTENSION printer);
DRIVER_DISPATCH DispatchReadWrite;

// ---- control.cpp --------------------------------------------------------------------------
DRIVER_DISPATCH DispatchCreate;
DRIVER_DISPATCH DispatchClose;
DRIVER_DISPATCH DispatchCleanup;
DRIVER_DISPATCH DispatchQueryInformation;
DRIVER_DISPATCH DispatchSetInformation;
DRIVER_DISPATCH DispatchDeviceControl;
DRIVER_DISPATCH DispatchSystemControl;

// ---- identity.cpp -------------------------------------------------------------------------
// Length of the text of a string descriptor that `received` bytes were returned for: its
// stated length within what came, below 2 counting as 2, always even.
ULONG StringDescriptorLength(const UCHAR* descriptor, ULONG received);
NTSTATUS ReadIdentity(PDEVICE_EXTENSION printer);
NTSTATUS BuildLocationDescriptor(PDEVICE_EXTENSION printer, PUCHAR* descriptor);
NTSTATUS ChooseLptNumber(PDEVICE_EXTENSION printer, PLONG number);
BOOLEAN IsLptInUse(LONG n);
void ReadMappingSwitch();
