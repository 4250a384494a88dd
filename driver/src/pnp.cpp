// Driver entry, the printer and port devices, the plug-and-play state machine and the count of
// requests in flight.
#include <cstdio>
#include <cstring>

#include "lptbridge_private.h"

// Driver-wide state that every printer and port device shares. ParkedLock guards the parked-port
// list, each port's PrinterExtension and record State, and each printer's Detached flag. WriteLock
// and ReadLock serve the write and read direction of every printer alike. NumberingLock serialises
// port numbering against the creation and deletion of port devices.
DRIVER_STATE g_Driver;

namespace {

// Taken in the SERIAL_TIMEOUTS field order, this sets a read total constant of 1000 and a write
// total constant of 300000, with both multipliers zero. Submit turns the write constant into
// milliseconds times -10000, so 300000 arms a relative 300 s timer.
const SERIAL_TIMEOUTS kInitialTimeouts = {0, 0, 1000, 0, 300000};

inline PDEVICE_EXTENSION ExtensionOf(PDEVICE_OBJECT device) {
  return static_cast<PDEVICE_EXTENSION>(device->DeviceExtension);
}

// Copies at most units - 1 characters and always terminates, so units must be at least 1. For
// example, a source Length of 40 bytes is 20 characters; with units 16 it is cut to 15 characters
// plus the terminator.
void CopyName(PWCHAR destination, ULONG units, PCUNICODE_STRING source) {
  ULONG n = source->Length / sizeof(WCHAR);
  if (n >= units) n = units - 1;
  RtlCopyMemory(destination, source->Buffer, n * sizeof(WCHAR));
  destination[n] = 0;
}

// The same bounded copy for narrow text: strnlen never reads past capacity - 1, so an unterminated
// source is cut rather than overrun.
void CopyText(PCHAR destination, size_t capacity, PCSTR source) {
  size_t n = strnlen(source, capacity - 1);
  RtlCopyMemory(destination, source, n);
  destination[n] = 0;
}

// Buffered I/O, and open for requests: the flag is cleared with release, so that a request of
// another thread that sees it cleared sees the extension filled.
void MakeReady(PDEVICE_OBJECT device) {
  __atomic_fetch_or(&device->Flags, (ULONG)DO_BUFFERED_IO, __ATOMIC_RELAXED);
  __atomic_fetch_and(&device->Flags, ~(ULONG)DO_DEVICE_INITIALIZING, __ATOMIC_RELEASE);
}

void DriverUnload(PDRIVER_OBJECT) {}

// ---- port devices -------------------------------------------------------------------------

NTSTATUS CreatePortDevice(PDEVICE_EXTENSION printer) {
  // Both strings start empty so that the frees at the end run only for the strings FormatUnicode
  // actually allocated, whichever step failed.
  UNICODE_STRING deviceName{}, linkName{};
  // LptNumber 2 gives the device name \Device\TolvePar002 and the link \DosDevices\LPT2.
  NTSTATUS status =
      FormatUnicode(&deviceName, "\\Device\\TolvePar%03u", (unsigned)printer->LptNumber);
  if (NT_SUCCESS(status))
    status = FormatUnicode(&linkName, "\\DosDevices\\LPT%u", (unsigned)printer->LptNumber);
  PDEVICE_OBJECT device = nullptr;
  if (NT_SUCCESS(status)) {
    // Created exclusive, with the parallel-port type. Its extension is zeroed below, so
    // DEVICE_FLAG_IS_PRINTER stays clear and the shared dispatch routines treat it as a port.
    status = IoCreateDevice(printer->DriverObject, sizeof(DEVICE_EXTENSION), &deviceName,
                            FILE_DEVICE_PARALLEL_PORT, 0, TRUE, &device);
  }
  if (NT_SUCCESS(status)) {
    IoCreateUnprotectedSymbolicLink(&linkName, &deviceName);
    PDEVICE_EXTENSION port = ExtensionOf(device);
    RtlZeroMemory(port, sizeof(DEVICE_EXTENSION));
    CopyName(port->LinkName, kLinkNameUnits, &linkName);
    // The printer keeps the link name too, so a later start of the same printer can report it
    // without the port.
    CopyName(printer->LinkName, kLinkNameUnits, &linkName);
    CopyName(port->DeviceName, kDeviceNameUnits, &deviceName);
    port->PrinterExtension = printer;
    port->PortRecord = printer->PortRecord;
    port->LptNumber = printer->LptNumber;
    port->Self = device;
    port->Timeouts = kInitialTimeouts;
    KeInitializeEvent(&port->PortQuiet, NotificationEvent, FALSE);
    // The record, the port and the printer all point at each other from here on. AttachPort checks
    // record->PortDevice to learn whether the record is in use.
    printer->PortRecord->PortDevice = device;
    printer->PortRecord->PortExtension = port;
    printer->PortExtension = port;
    // Gives the port device the printer's stack depth, so an IRP sent to the port is built with
    // enough stack locations for the printer's stack.
    device->StackSize = printer->Self->StackSize;
    // AnnouncePort: the device map lists the port under its device name.
    status = RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"PARALLEL PORTS", port->DeviceName,
                                   REG_SZ, port->LinkName, linkName.Length + sizeof(WCHAR));
    MakeReady(device);
  }
  if (deviceName.Buffer) RtlFreeUnicodeString(&deviceName);
  if (linkName.Buffer) RtlFreeUnicodeString(&linkName);
  return status;
}

void DeletePortDevice(PDEVICE_EXTENSION port) {
  // Set before the count is checked, so that any request arriving later sees the flag in EnterPort
  // and backs out. The last one leaving then signals PortQuiet.
  InterlockedExchange(&port->PortDeleting, 1);
  if (InterlockedCompareExchange(&port->PortDispatching, 0, 0) != 0) {
    KeWaitForSingleObject(&port->PortQuiet, Executive, KernelMode, FALSE, nullptr);
  }
  UNICODE_STRING link{};
  if (NT_SUCCESS(FormatUnicode(&link, "\\DosDevices\\LPT%u", (unsigned)port->LptNumber))) {
    IoDeleteSymbolicLink(&link);
    RtlFreeUnicodeString(&link);
  }
  // WithdrawPort: the value name is taken before the device object goes.
  WCHAR valueName[kDeviceNameUnits];
  // The name lives in the port's extension, which IoDeleteDevice frees, so it is copied to the
  // stack first.
  RtlCopyMemory(valueName, port->DeviceName, sizeof valueName);
  RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, u"PARALLEL PORTS", valueName);
  IoDeleteDevice(port->Self);
}

// Parks the port when it is open, else reports that it is to be deleted; decided under
// ParkedLock, against the port's close.
bool ParkIfOpen(PPORT_RECORD record) {
  KIRQL irql;
  KeAcquireSpinLock(&g_Driver.ParkedLock, &irql);
  const bool open = record->PortExtension->Flags & DEVICE_FLAG_OPEN;
  if (open) {
    record->State = PortParked;
    // With the printer cleared and the State parked, AcquirePortPrinter hands out no printer for
    // this port until AttachPort reconnects it.
    record->PortExtension->PrinterExtension = nullptr;
    InsertTailList(&g_Driver.ParkedPorts, &record->Links);
  }
  KeReleaseSpinLock(&g_Driver.ParkedLock, irql);
  return open;
}

// The parked port of this identity, handed over only to the same device: same descriptor and
// serial number, so a different printer in the same USB port never takes over an open port.
PPORT_RECORD FindParkedPort(PDEVICE_EXTENSION printer) {
  PPORT_RECORD found = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&g_Driver.ParkedLock, &irql);
  for (PLIST_ENTRY e = g_Driver.ParkedPorts.Flink; e != &g_Driver.ParkedPorts; e = e->Flink) {
    PPORT_RECORD record = CONTAINING_RECORD(e, PORT_RECORD, Links);
    if (std::strcmp(record->Identity, printer->Identity) == 0 &&
        RtlEqualMemory(record->DeviceDescriptor, printer->DeviceDescriptor,
                       sizeof record->DeviceDescriptor) &&
        std::strcmp(record->Serial, printer->Serial) == 0) {
      // The entry is re-initialised to point at itself, so that a later RemoveEntryList on it, as
      // in ClosePort, does no harm.
      RemoveEntryList(e);
      InitializeListHead(e);
      // Marked attached under the same lock that ClosePort tests, so a close racing with this
      // takeover no longer treats the port as parked and does not delete it.
      record->State = PortAttached;
      found = record;
      break;
    }
  }
  KeReleaseSpinLock(&g_Driver.ParkedLock, irql);
  return found;
}

// ---- start --------------------------------------------------------------------------------

NTSTATUS AttachPort(PDEVICE_EXTENSION printer) {
  PPORT_RECORD record = FindParkedPort(printer);
  if (record) {
    PDEVICE_EXTENSION port = record->PortExtension;
    printer->PortRecord = record;
    printer->PortExtension = port;
    printer->LptNumber = port->LptNumber;
    KIRQL irql;
    // The new printer and the handed-back state are published together under ParkedLock, where
    // AcquirePortPrinter reads both.
    KeAcquireSpinLock(&g_Driver.ParkedLock, &irql);
    port->PrinterExtension = printer;
    record->State = PortHandedBack;
    KeReleaseSpinLock(&g_Driver.ParkedLock, irql);
    RtlCopyMemory(printer->LinkName, port->LinkName, sizeof printer->LinkName);
    // Brings back the time-outs that Remove stored in the port when it parked it.
    printer->Timeouts = port->Timeouts;
    return STATUS_SUCCESS;
  }
  LONG number = 0;
  // Runs under NumberingLock, held by StartPrinter.
  NTSTATUS status = ChooseLptNumber(printer, &number);
  if (!NT_SUCCESS(status)) return status;
  printer->LptNumber = number;
  record =
      static_cast<PPORT_RECORD>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PORT_RECORD), kPoolTag));
  if (!record) return STATUS_NO_MEMORY;
  RtlZeroMemory(record, sizeof(PORT_RECORD));
  record->State = PortAttached;
  CopyText(record->Identity, sizeof record->Identity, printer->Identity);
  CopyText(record->Serial, sizeof record->Serial, printer->Serial);
  RtlCopyMemory(record->DeviceDescriptor, printer->DeviceDescriptor,
                sizeof record->DeviceDescriptor);
  InitializeListHead(&record->Links);
  printer->PortRecord = record;
  status = CreatePortDevice(printer);
  // Tested on the device rather than on the status: CreatePortDevice can fail on the device-map
  // write after the device exists and points at this record, and then the record has to stay.
  if (!record->PortDevice) {
    // No port device: the record has nothing to serve.
    printer->PortRecord = nullptr;
    ExFreePoolWithTag(record, kPoolTag);
  }
  return status;
}

NTSTATUS StartPrinter(PDEVICE_EXTENSION printer, PIRP irp) {
  // Start requests go down the stack first; the printer is read and configured only once the lower
  // drivers have started it.
  NTSTATUS status = ForwardAndWait(printer->Self, irp);
  if (!NT_SUCCESS(status)) return status;
  status = ReadIdentity(printer);
  if (!NT_SUCCESS(status)) return status;
  // A printer started again after a stop keeps the port it has.
  if (!printer->PortRecord) {
    // One choice at a time: two printers starting together must not pick the same number.
    KeWaitForSingleObject(&g_Driver.NumberingLock, Executive, KernelMode, FALSE, nullptr);
    status = AttachPort(printer);
    KeSetEvent(&g_Driver.NumberingLock, IO_NO_INCREMENT, FALSE);
  }
  // On success, SelectConfiguration publishes the bulk pipe handles. Until then ReadWriteOnPort
  // refuses the port's reads and writes even though the port is attached.
  if (NT_SUCCESS(status)) status = SelectConfiguration(printer->Self);
  if (NT_SUCCESS(status)) {
    printer->Flags |= DEVICE_FLAG_STARTED;
    ClearStateFlag(printer, STATE_HELD);
  }
  return status;
}

// ---- holding, removal ---------------------------------------------------------------------

NTSTATUS Hold(PDEVICE_EXTENSION printer, PIRP irp) {
  // A printer that never started has nothing to hold, so the query goes down unchanged.
  if (!(printer->Flags & DEVICE_FLAG_STARTED)) {
    NTSTATUS status = PassDown(printer->Self, irp);
    DecrementIoCount(printer);
    return status;
  }
  if (printer->Flags & DEVICE_FLAG_OPEN) {
    CompleteRequest(irp, STATUS_DEVICE_BUSY);
    DecrementIoCount(printer);
    return STATUS_DEVICE_BUSY;
  }
  // Drops this request's own count, then waits for IdleEvent. That event is set when the count
  // falls back to 1, AddDevice's base count, which means no other request is in flight. The count
  // is retaken before the IRP is passed down.
  SetStateFlag(printer, STATE_HELD);
  DecrementIoCount(printer);
  KeWaitForSingleObject(&printer->IdleEvent, Executive, KernelMode, FALSE, nullptr);
  IncrementIoCount(printer);
  NTSTATUS status = PassDown(printer->Self, irp);
  DecrementIoCount(printer);
  return status;
}

NTSTATUS Remove(PDEVICE_EXTENSION printer, PIRP irp) {
  // No port request takes a new count on this printer from here on.
  KIRQL irql;
  KeAcquireSpinLock(&g_Driver.ParkedLock, &irql);
  // Set under ParkedLock, where AcquirePortPrinter and ClosePort test it before taking a count.
  printer->Detached = TRUE;
  KeReleaseSpinLock(&g_Driver.ParkedLock, irql);

  // Aborting the pipes makes the lower stack end transfers still on the bus, each of which holds a
  // count.
  if (printer->BulkInPipe) AbortPipe(printer->Self, printer->BulkInPipe);
  if (printer->BulkOutPipe) AbortPipe(printer->Self, printer->BulkOutPipe);
  irp->IoStatus.Status = STATUS_SUCCESS;
  NTSTATUS result = PassDown(printer->Self, irp);

  DecrementIoCount(printer);
  // The first removal also gives up AddDevice's base count, so the count can reach zero. Any later
  // removal gives up only its own request's count.
  if (printer->RemovalCount == 0) DecrementIoCount(printer);
  ++printer->RemovalCount;
  printer->Flags &= ~(DEVICE_FLAG_STARTED | DEVICE_FLAG_OPEN);
  printer->Flags |= DEVICE_FLAG_REMOVED;
  // Waiting requests hold counts: they end now, or the wait below would never end.
  FlushWrites(printer);
  FlushQueue(printer, &printer->ReadQueue, nullptr);
  // Disarming gives back the counts held by a pending timer or a queued DPC.
  StopTimers(printer);
  // Signalled by the decrement that takes the count to zero, after every request, transfer, timer
  // run and work item has given up its count.
  KeWaitForSingleObject(&printer->RemoveEvent, Executive, KernelMode, FALSE, nullptr);
  while (InterlockedCompareExchange(&printer->ReleasingCount, 0, 0) != 0) {
    // The last releasers are between their decrement and their event: a few instructions.
  }

  // TearDown
  if (PPORT_RECORD record = printer->PortRecord) {
    // Kept in the port, whether it is parked or deleted, so a returning printer resumes with these
    // time-outs.
    record->PortExtension->Timeouts = printer->Timeouts;
    // Held while parking or deleting, so that numbering never sees a port that is half gone.
    KeWaitForSingleObject(&g_Driver.NumberingLock, Executive, KernelMode, FALSE, nullptr);
    if (!ParkIfOpen(record)) {
      DeletePortDevice(record->PortExtension);
      ExFreePoolWithTag(record, kPoolTag);
    }
    KeSetEvent(&g_Driver.NumberingLock, IO_NO_INCREMENT, FALSE);
    printer->PortRecord = nullptr;
    printer->PortExtension = nullptr;
  }
  UNICODE_STRING link{};
  if (NT_SUCCESS(FormatUnicode(&link, "\\DosDevices\\USBPARALLEL%03u",
                               (unsigned)printer->UsbParallelNumber))) {
    IoDeleteSymbolicLink(&link);
    RtlFreeUnicodeString(&link);
  }
  // Detach comes before delete, and the printer's extension is not touched after IoDeleteDevice.
  IoDetachDevice(printer->LowerDeviceObject);
  IoDeleteDevice(printer->Self);
  return result;
}

NTSTATUS QueryRelations(PDEVICE_EXTENSION printer, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // A relations request nobody has handled yet does not arrive with STATUS_SUCCESS. It is turned
  // into success with no list so far, which the allocation below replaces.
  if (irp->IoStatus.Status != STATUS_SUCCESS) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
  }
  const bool target = stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation;
  auto* list = static_cast<PDEVICE_RELATIONS>(
      ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kPoolTag));
  if (list) {
    list->Count = 0;
    // Only the target relation names this device, with a reference that the receiver of the list
    // gives up. Any other relation type gets an empty list.
    if (target) {
      list->Count = 1;
      list->Objects[0] = printer->Self;
      ObfReferenceObject(printer->Self);
    }
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(list);
  }
  irp->IoStatus.Status = STATUS_SUCCESS;
  NTSTATUS status = PassDown(printer->Self, irp);
  DecrementIoCount(printer);
  return status;
}

NTSTATUS Capabilities(PDEVICE_EXTENSION printer, PIRP irp) {
  NTSTATUS status = ForwardAndWait(printer->Self, irp);
  if (NT_SUCCESS(status)) {
    PDEVICE_CAPABILITIES caps =
        IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
    ULONG bits;
    // The capability flags follow the two 16-bit Size and Version fields, so they are read, or-ed
    // and written back as one 32-bit word at byte offset 4.
    RtlCopyMemory(&bits, reinterpret_cast<PUCHAR>(caps) + 4, sizeof bits);
    bits |= 0x250;  // Removable, UniqueID, SurpriseRemovalOK
    RtlCopyMemory(reinterpret_cast<PUCHAR>(caps) + 4, &bits, sizeof bits);
  }
  CompleteRequest(irp, status, irp->IoStatus.Information);
  DecrementIoCount(printer);
  return status;
}

NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  // Holds on to the IRP after the lower drivers complete it. ForwardAndWait's caller still owns it
  // and must complete it, as DispatchPnp does after a start.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

// ---- shared helpers -----------------------------------------------------------------------

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  // Returns the status so that dispatch paths can end with return CompleteRequest(...).
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS FormatUnicode(PUNICODE_STRING out, PCSTR format, ...) {
  // Sized to the text: a fixed buffer would cut or overrun long identities in registry paths.
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf consumes args; the copy serves the second pass.
  va_copy(again, args);
  int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // 32000 keeps both the ANSI length and the doubled Unicode length within a USHORT. For example,
  // \Device\TolvePar007 is 19 characters, so the result is 38 bytes. The caller frees the result
  // with RtlFreeUnicodeString.
  if (length < 0 || length > 32000) {
    va_end(again);
    return STATUS_INVALID_PARAMETER;
  }
  auto* text =
      static_cast<PCHAR>(ExAllocatePoolWithTag(NonPagedPool, (SIZE_T)length + 1, kPoolTag));
  if (!text) {
    va_end(again);
    return STATUS_NO_MEMORY;
  }
  std::vsnprintf(text, (size_t)length + 1, format, again);
  va_end(again);
  ANSI_STRING ansi;
  ansi.Buffer = text;
  ansi.Length = (USHORT)length;
  ansi.MaximumLength = (USHORT)(length + 1);
  NTSTATUS status = RtlAnsiStringToUnicodeString(out, &ansi, TRUE);
  ExFreePoolWithTag(text, kPoolTag);
  return status;
}

void IncrementIoCount(PDEVICE_EXTENSION printer) {
  // Count 1 is AddDevice's base count, meaning idle. Only the step from 1 to 2 clears IdleEvent,
  // so Hold waits until every other request is gone.
  if (InterlockedIncrement(&printer->IoCount) == 2) KeClearEvent(&printer->IdleEvent);
}

void DecrementIoCount(PDEVICE_EXTENSION printer) {
  // Once the count is given up, only the removal's wait keeps the extension: it waits for this
  // routine to be done with the events too (ReleasingCount).
  InterlockedIncrement(&printer->ReleasingCount);
  LONG n = InterlockedDecrement(&printer->IoCount);
  // Back to the base count means idle; zero happens only after Remove has given up the base count.
  if (n == 1) KeSetEvent(&printer->IdleEvent, IO_NO_INCREMENT, FALSE);
  if (n == 0) KeSetEvent(&printer->RemoveEvent, IO_NO_INCREMENT, FALSE);
  InterlockedDecrement(&printer->ReleasingCount);
}

PDEVICE_EXTENSION AcquirePortPrinter(PDEVICE_EXTENSION port) {
  PDEVICE_EXTENSION printer = nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&g_Driver.ParkedLock, &irql);
  // A port that is parked, has no printer, or whose printer is being removed yields null. A
  // printer returned here carries a count that the caller must give up with DecrementIoCount.
  if (port->PortRecord && port->PortRecord->State != PortParked && port->PrinterExtension &&
      !port->PrinterExtension->Detached) {
    printer = port->PrinterExtension;
    IncrementIoCount(printer);
  }
  KeReleaseSpinLock(&g_Driver.ParkedLock, irql);
  return printer;
}

NTSTATUS ForwardAndWait(PDEVICE_OBJECT device, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
  // The lower driver is that of the given device's extension, so this works only for the printer
  // device, which has one.
  NTSTATUS status = IofCallDriver(ExtensionOf(device)->LowerDeviceObject, irp);
  // If the call did not pend, the completion routine has already run and the returned status is
  // final. Either way the IRP comes back uncompleted.
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    status = irp->IoStatus.Status;
  }
  return status;
}

NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp) {
  // No completion routine is set, so the IRP belongs to the lower driver from here on and must not
  // be touched after the call.
  IoSkipCurrentIrpStackLocation(irp);
  return IofCallDriver(ExtensionOf(device)->LowerDeviceObject, irp);
}

bool EnterPort(PDEVICE_EXTENSION port) {
  // Counted even when deletion has begun, so the caller calls LeavePort in either case, as
  // DispatchReadWrite does.
  InterlockedIncrement(&port->PortDispatching);
  // Its deletion began: the device object outlives it for requests already on their way, the
  // port record does not. The caller completes the request, then leaves.
  return !InterlockedCompareExchange(&port->PortDeleting, 0, 0);
}

void LeavePort(PDEVICE_EXTENSION port) {
  if (InterlockedDecrement(&port->PortDispatching) == 0 &&
      InterlockedCompareExchange(&port->PortDeleting, 0, 0)) {
    // PortQuiet is a notification event, so it stays signalled for DeletePortDevice no matter
    // which side reaches it first.
    KeSetEvent(&port->PortQuiet, IO_NO_INCREMENT, FALSE);
  }
}

NTSTATUS ClosePort(PDEVICE_EXTENSION port, PIRP irp) {
  PPORT_RECORD record = port->PortRecord;
  PDEVICE_EXTENSION printer = nullptr;
  bool release = false;
  NTSTATUS status = STATUS_SUCCESS;
  // A parked port released here leaves the list before its device and link are gone: a printer
  // starting meanwhile must not choose its number and find the name still taken.
  KeWaitForSingleObject(&g_Driver.NumberingLock, Executive, KernelMode, FALSE, nullptr);
  KIRQL irql;
  KeAcquireSpinLock(&g_Driver.ParkedLock, &irql);
  if (record && record->State == PortParked) {
    // ReleaseParkedPort: out of the list before a returning printer can find it.
    RemoveEntryList(&record->Links);
    InitializeListHead(&record->Links);
    release = true;
  } else {
    // A close of a port that is not open reports STATUS_NO_SUCH_DEVICE, but still clears the flag
    // and returns the record to the attached state.
    status = (port->Flags & DEVICE_FLAG_OPEN) ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
    port->Flags &= ~DEVICE_FLAG_OPEN;
    if (record) record->State = PortAttached;
    if (port->PrinterExtension && !port->PrinterExtension->Detached) {
      printer = port->PrinterExtension;
      // The count keeps the printer from finishing its removal while the close is being completed;
      // it is given up right after.
      IncrementIoCount(printer);
    }
  }
  KeReleaseSpinLock(&g_Driver.ParkedLock, irql);
  CompleteRequest(irp, status);
  if (printer) DecrementIoCount(printer);
  // This request's dispatch count has to go before DeletePortDevice below, which waits for that
  // count to reach zero.
  LeavePort(port);
  if (release) {
    DeletePortDevice(port);
    ExFreePoolWithTag(record, kPoolTag);
  }
  KeSetEvent(&g_Driver.NumberingLock, IO_NO_INCREMENT, FALSE);
  return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT device = nullptr;
  UNICODE_STRING name{};
  NTSTATUS status = STATUS_OBJECT_NAME_COLLISION;
  ULONG n = 0;
  // Tries numbers 1, 2, 3 and so on until the name is free. If 001 and 002 exist, the third pass
  // creates \Device\USBPARALLEL003. Any other error ends the loop.
  while (status == STATUS_OBJECT_NAME_COLLISION) {
    ++n;
    if (name.Buffer) RtlFreeUnicodeString(&name);
    status = FormatUnicode(&name, "\\Device\\USBPARALLEL%03u", (unsigned)n);
    if (!NT_SUCCESS(status)) return status;
    status = IoCreateDevice(driver, sizeof(DEVICE_EXTENSION), &name, FILE_DEVICE_UNKNOWN, 0, TRUE,
                            &device);
  }
  if (!NT_SUCCESS(status)) {
    RtlFreeUnicodeString(&name);
    return status;
  }
  UNICODE_STRING link{};
  status = FormatUnicode(&link, "\\DosDevices\\USBPARALLEL%03u", (unsigned)n);
  if (NT_SUCCESS(status)) {
    status = IoCreateUnprotectedSymbolicLink(&link, &name);
    RtlFreeUnicodeString(&link);
  }

  PDEVICE_EXTENSION printer = ExtensionOf(device);
  RtlZeroMemory(printer, sizeof(DEVICE_EXTENSION));
  printer->UsbParallelNumber = n;
  printer->Self = device;
  printer->DriverObject = driver;
  printer->PhysicalDeviceObject = pdo;
  printer->Flags = DEVICE_FLAG_IS_PRINTER;
  // Held until the first start clears it.
  printer->StateFlags = STATE_HELD;
  KeInitializeEvent(&printer->RemoveEvent, SynchronizationEvent, FALSE);
  KeInitializeEvent(&printer->IdleEvent, SynchronizationEvent, FALSE);
  // The base count, from 0 to 1. It leaves IdleEvent as it is, and only the first removal gives it
  // up.
  IncrementIoCount(printer);
  CopyName(printer->DeviceName, kDeviceNameUnits, &name);
  RtlFreeUnicodeString(&name);
  printer->LowerDeviceObject = IoAttachDeviceToDeviceStack(device, pdo);
  InitializeListHead(&printer->ReadQueue);
  InitializeListHead(&printer->WriteQueue);
  printer->Timeouts = kInitialTimeouts;
  InitializeTransfers(printer);
  MakeReady(device);
  return status;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
  PDEVICE_EXTENSION printer = ExtensionOf(device);
  // Only the printer device was attached to a stack through AddDevice; a port device's extension
  // never has this flag.
  if (!(printer->Flags & DEVICE_FLAG_IS_PRINTER)) {
    // The port device is on no stack; plug and play is not its business.
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }
  // Held across the handling. The cases that return directly give this count up themselves.
  IncrementIoCount(printer);
  NTSTATUS status;
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
      status = StartPrinter(printer, irp);
      CompleteRequest(irp, status, irp->IoStatus.Information);
      break;
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
      return Hold(printer, irp);
    case IRP_MN_REMOVE_DEVICE:
      return Remove(printer, irp);
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
      // A printer that never started passes the cancel down without waiting.
      if (!(printer->Flags & DEVICE_FLAG_STARTED)) {
        status = PassDown(device, irp);
        break;
      }
      status = ForwardAndWait(device, irp);
      if (NT_SUCCESS(status)) {
        ClearStateFlag(printer, STATE_HELD);
        status = STATUS_SUCCESS;
      }
      CompleteRequest(irp, status, irp->IoStatus.Information);
      break;
    case IRP_MN_STOP_DEVICE:
      // The port record is kept, so a later start skips numbering and reuses the same port.
      printer->Flags &= ~DEVICE_FLAG_STARTED;
      status = PassDown(device, irp);
      break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      return QueryRelations(printer, irp);
    case IRP_MN_QUERY_CAPABILITIES:
      return Capabilities(printer, irp);
    case IRP_MN_SURPRISE_REMOVAL:
      printer->Flags |= DEVICE_FLAG_REMOVED;
      // The device is gone: writes waiting for it will never be taken.
      FlushWrites(printer);
      FlushQueue(printer, &printer->ReadQueue, nullptr);
      status = PassDown(device, irp);
      break;
    default:
      status = PassDown(device, irp);
      break;
  }
  DecrementIoCount(printer);
  return status;
}

extern "C" NTSTATUS LptbridgeDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  // The same routines serve printer and port devices alike and tell them apart by
  // DEVICE_FLAG_IS_PRINTER.
  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
  driver->MajorFunction[IRP_MJ_READ] = DispatchReadWrite;
  driver->MajorFunction[IRP_MJ_WRITE] = DispatchReadWrite;
  driver->MajorFunction[IRP_MJ_QUERY_INFORMATION] = DispatchQueryInformation;
  driver->MajorFunction[IRP_MJ_SET_INFORMATION] = DispatchSetInformation;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
  driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchSystemControl;
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driver->DriverUnload = DriverUnload;
  driver->DriverExtension->AddDevice = AddDevice;

  KeInitializeSpinLock(&g_Driver.ParkedLock);
  InitializeListHead(&g_Driver.ParkedPorts);
  KeInitializeSpinLock(&g_Driver.WriteLock);
  KeInitializeSpinLock(&g_Driver.ReadLock);
  // Starts signalled, so the first waiter takes the lock at once.
  KeInitializeEvent(&g_Driver.NumberingLock, SynchronizationEvent, TRUE);
  ReadMappingSwitch();
  return STATUS_SUCCESS;
}
