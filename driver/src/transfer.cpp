// USB side of the printer: synchronous URBs, descriptors, the configuration with the
// bidirectional printer interface, bulk reads and writes with one transfer per direction on the
// bus and FIFO queues behind it, their time-outs, cancellation and the two flushes.
#include "lptbridge_private.h"

namespace {

inline PDEVICE_EXTENSION ExtensionOf(PDEVICE_OBJECT device) {
  return static_cast<PDEVICE_EXTENSION>(device->DeviceExtension);
}

PURB AllocateUrb(ULONG size) {
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, kPoolTag));
  if (urb) RtlZeroMemory(urb, size);
  return urb;
}

// ---- the two directions -------------------------------------------------------------------

struct Direction {
  PKSPIN_LOCK lock;
  PIRP* current;
  PLIST_ENTRY queue;
  PKTIMER timer;
  PKDPC dpc;
  PWORK_QUEUE_ITEM item;
  volatile LONG* itemQueued;
  UCHAR timedOutBit;
  ULONGLONG* due;
  PIRP* timedIrp;
};

Direction DirectionOf(PDEVICE_EXTENSION printer, bool write) {
  if (write) {
    return {&g_Driver.WriteLock,       &printer->CurrentWrite,  &printer->WriteQueue,
            &printer->WriteTimer,      &printer->WriteTimerDpc, &printer->WriteTimeoutItem,
            &printer->WriteItemQueued, STATE_WRITE_TIMED_OUT,   &printer->WriteDue,
            &printer->WriteTimedIrp};
  }
  return {&g_Driver.ReadLock,       &printer->CurrentRead,  &printer->ReadQueue,
          &printer->ReadTimer,      &printer->ReadTimerDpc, &printer->ReadTimeoutItem,
          &printer->ReadItemQueued, STATE_READ_TIMED_OUT,   &printer->ReadDue,
          &printer->ReadTimedIrp};
}

inline USBD_PIPE_HANDLE PipeOf(PDEVICE_EXTENSION printer, bool write) {
  return __atomic_load_n(write ? &printer->BulkOutPipe : &printer->BulkInPipe, __ATOMIC_ACQUIRE);
}
inline bool IsWrite(PIRP irp) {
  return IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_WRITE;
}
inline bool IsLinked(PLIST_ENTRY entry) { return entry->Flink != entry; }

NTSTATUS TransferComplete(PDEVICE_OBJECT, PIRP irp, PVOID context);

// A timer DPC already taken off the DPC queue cannot be removed from it, and runs on after the
// transfer's completion cancelled it: a pending timer and a queued or running DPC each hold the
// printer (an I/O count), given up by whoever ends them. Called with the direction's lock held;
// but in the removal, which waits for the last count, a transfer holds the printer meanwhile.
void DisarmTimerLocked(PDEVICE_EXTENSION printer, const Direction& d) {
  if (KeCancelTimer(d.timer)) DecrementIoCount(printer);
  if (KeRemoveQueueDpc(d.dpc)) DecrementIoCount(printer);
}

// Disarms first, so that the timer is never pending while its DPC is queued: an expiry then
// always queues the DPC, and each count is given up exactly once.
void ArmTimerLocked(PDEVICE_EXTENSION printer, const Direction& d, LARGE_INTEGER due) {
  DisarmTimerLocked(printer, d);
  IncrementIoCount(printer);
  KeSetTimer(d.timer, due, d.dpc);
}

void CancelQueued(PDEVICE_OBJECT device, PIRP irp);

// Takes the next queued request as the one on the bus; called with the direction's lock held.
PIRP TakeNextLocked(const Direction& d) {
  *d.current = nullptr;
  while (!IsListEmpty(d.queue)) {
    PLIST_ENTRY entry = RemoveHeadList(d.queue);
    InitializeListHead(entry);
    PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    IoReleaseCancelSpinLock(cancelIrql);
    if (routine) {
      *d.current = irp;
      return irp;
    }
    // Its cancellation already owns it and finds it unlinked.
  }
  return nullptr;
}

// Puts the request on the bus. It is the direction's current one already. False when it could
// not be sent (it is completed then).
bool Submit(PDEVICE_EXTENSION printer, PIRP irp) {
  const bool write = IsWrite(irp);
  Direction d = DirectionOf(printer, write);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG length = write ? stack->Parameters.Write.Length : stack->Parameters.Read.Length;
  PURB urb = AllocateUrb(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
  if (!urb) {
    CompleteRequest(irp, STATUS_INSUFFICIENT_RESOURCES);
    DecrementIoCount(printer);
    return false;
  }
  LARGE_INTEGER due;
  if (write) {
    due.QuadPart = -10000LL * (LONGLONG)printer->Timeouts.WriteTotalTimeoutConstant;
  } else {
    due.QuadPart = -10000000LL;
  }
  urb->UrbHeader.Length = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
  urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  urb->UrbBulkOrInterruptTransfer.PipeHandle = PipeOf(printer, write);
  urb->UrbBulkOrInterruptTransfer.TransferFlags =
      write ? USBD_SHORT_TRANSFER_OK : (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
  urb->UrbBulkOrInterruptTransfer.TransferBufferLength = length;
  urb->UrbBulkOrInterruptTransfer.TransferBuffer = irp->AssociatedIrp.SystemBuffer;
  stack->Parameters.Others.Argument1 = urb;

  KIRQL irql;
  KeAcquireSpinLock(d.lock, &irql);
  ClearStateFlag(printer, d.timedOutBit);
  *d.due = KeQueryInterruptTime() + (ULONGLONG)(-due.QuadPart);
  ArmTimerLocked(printer, d, due);
  KeReleaseSpinLock(d.lock, irql);

  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;
  IoSetCompletionRoutine(irp, TransferComplete, printer->Self, TRUE, TRUE, TRUE);
  IoMarkIrpPending(irp);
  IofCallDriver(printer->LowerDeviceObject, irp);
  return true;
}

// Sends `irp` (already current) and, while sending fails, the next ones. Never called with a
// direction's lock held: the stack may complete a transfer before IofCallDriver returns.
void RunTransfers(PDEVICE_EXTENSION printer, PIRP irp) {
  while (irp) {
    if (Submit(printer, irp)) return;
    Direction d = DirectionOf(printer, IsWrite(irp));
    KIRQL irql;
    KeAcquireSpinLock(d.lock, &irql);
    irp = TakeNextLocked(d);
    KeReleaseSpinLock(d.lock, irql);
  }
}

NTSTATUS TransferComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  PDEVICE_EXTENSION printer = ExtensionOf(static_cast<PDEVICE_OBJECT>(context));
  const bool write = IsWrite(irp);
  Direction d = DirectionOf(printer, write);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  auto* urb = static_cast<PURB>(stack->Parameters.Others.Argument1);

  KIRQL irql;
  KeAcquireSpinLock(d.lock, &irql);
  *d.current = nullptr;
  if (irp->IoStatus.Status == STATUS_CANCELLED && TestStateFlag(printer, d.timedOutBit)) {
    if (write) {
      if (printer->PortStatus & 0x20) {
        irp->IoStatus.Status = STATUS_DEVICE_PAPER_EMPTY;
      } else if (printer->PortStatus & 0x10) {
        irp->IoStatus.Status = STATUS_DEVICE_BUSY;
      } else {
        irp->IoStatus.Status = STATUS_DEVICE_OFF_LINE;
      }
    } else {
      irp->IoStatus.Status = STATUS_TIMEOUT;
    }
  }
  DisarmTimerLocked(printer, d);
  // A device that is gone takes nothing more: the waiting requests are flushed at its removal.
  PIRP next = irp->IoStatus.Status == STATUS_DEVICE_NOT_CONNECTED ? nullptr : TakeNextLocked(d);
  KeReleaseSpinLock(d.lock, irql);

  ExFreePoolWithTag(urb, kPoolTag);
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  if (next) RunTransfers(printer, next);
  DecrementIoCount(printer);
  return STATUS_SUCCESS;
}

void TimerFired(PDEVICE_EXTENSION printer, bool write) {
  Direction d = DirectionOf(printer, write);
  KeAcquireSpinLockAtDpcLevel(d.lock);
  // A late timer of a transfer that ended and was followed by another is not this one's.
  if (*d.current && KeQueryInterruptTime() >= *d.due && InterlockedExchange(d.itemQueued, 1) == 0) {
    *d.timedIrp = *d.current;
    IncrementIoCount(printer);  // the work item keeps the printer
    ExQueueWorkItem(d.item, DelayedWorkQueue);
  }
  KeReleaseSpinLockFromDpcLevel(d.lock);
  DecrementIoCount(printer);  // the count this run held; the printer may be gone after it
}

void WriteTimerDpc(PKDPC, PVOID context, PVOID, PVOID) {
  TimerFired(static_cast<PDEVICE_EXTENSION>(context), true);
}
void ReadTimerDpc(PKDPC, PVOID context, PVOID, PVOID) {
  TimerFired(static_cast<PDEVICE_EXTENSION>(context), false);
}

void TimeoutItem(PDEVICE_EXTENSION printer, bool write) {
  Direction d = DirectionOf(printer, write);
  UCHAR status = 0;
  if (NT_SUCCESS(GetPortStatus(printer, &status))) printer->PortStatus = status;
  KIRQL irql;
  KeAcquireSpinLock(d.lock, &irql);
  PIRP victim = (*d.current && *d.current == *d.timedIrp) ? *d.current : nullptr;
  if (victim) SetStateFlag(printer, d.timedOutBit);
  *d.timedIrp = nullptr;
  InterlockedExchange(d.itemQueued, 0);
  KeReleaseSpinLock(d.lock, irql);
  // Outside the lock: the cancelled transfer completes through TransferComplete, which takes it.
  if (victim) IoCancelIrp(victim);
  DecrementIoCount(printer);
}

void WriteTimeoutWork(PVOID parameter) {
  TimeoutItem(static_cast<PDEVICE_EXTENSION>(parameter), true);
}
void ReadTimeoutWork(PVOID parameter) {
  TimeoutItem(static_cast<PDEVICE_EXTENSION>(parameter), false);
}

void CancelQueued(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  auto* printer = static_cast<PDEVICE_EXTENSION>(irp->Tail.Overlay.DriverContext[0]);
  Direction d = DirectionOf(printer, IsWrite(irp));
  KIRQL irql;
  KeAcquireSpinLock(d.lock, &irql);
  PLIST_ENTRY entry = &irp->Tail.Overlay.ListEntry;
  if (IsLinked(entry)) {
    RemoveEntryList(entry);
    InitializeListHead(entry);
  }
  KeReleaseSpinLock(d.lock, irql);
  CompleteRequest(irp, STATUS_CANCELLED);
  DecrementIoCount(printer);
}

// Takes every waiting request out of `queue` (tail first) and completes it cancelled.
void FlushWaiting(PDEVICE_EXTENSION printer, const Direction& d, bool tailFirst) {
  LIST_ENTRY owned;
  InitializeListHead(&owned);
  KIRQL irql;
  KeAcquireSpinLock(d.lock, &irql);
  while (!IsListEmpty(d.queue)) {
    PLIST_ENTRY entry = tailFirst ? RemoveTailList(d.queue) : RemoveHeadList(d.queue);
    InitializeListHead(entry);
    PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    IoReleaseCancelSpinLock(cancelIrql);
    if (routine) InsertTailList(&owned, entry);
  }
  KeReleaseSpinLock(d.lock, irql);
  while (!IsListEmpty(&owned)) {
    PLIST_ENTRY entry = RemoveHeadList(&owned);
    InitializeListHead(entry);
    PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    CompleteRequest(irp, STATUS_CANCELLED);
    DecrementIoCount(printer);
  }
}

NTSTATUS QueueOrStart(PDEVICE_EXTENSION printer, PIRP irp) {
  Direction d = DirectionOf(printer, IsWrite(irp));
  irp->Tail.Overlay.DriverContext[0] = printer;
  InitializeListHead(&irp->Tail.Overlay.ListEntry);
  KIRQL irql;
  KeAcquireSpinLock(d.lock, &irql);
  if (*d.current) {
    irp->IoStatus.Status = STATUS_PENDING;
    IoMarkIrpPending(irp);
    InsertTailList(d.queue, &irp->Tail.Overlay.ListEntry);
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    IoSetCancelRoutine(irp, CancelQueued);
    // Cancelled before the routine was in place: it is ours to end.
    bool cancelled = irp->Cancel && IoSetCancelRoutine(irp, nullptr);
    IoReleaseCancelSpinLock(cancelIrql);
    if (cancelled) {
      RemoveEntryList(&irp->Tail.Overlay.ListEntry);
      InitializeListHead(&irp->Tail.Overlay.ListEntry);
    }
    KeReleaseSpinLock(d.lock, irql);
    if (cancelled) {
      CompleteRequest(irp, STATUS_CANCELLED);
      DecrementIoCount(printer);
    }
    return STATUS_PENDING;
  }
  *d.current = irp;
  KeReleaseSpinLock(d.lock, irql);
  RunTransfers(printer, irp);
  return STATUS_PENDING;
}

}  // namespace

// ---- synchronous requests -----------------------------------------------------------------

NTSTATUS SubmitUrbSync(PDEVICE_OBJECT device, PURB urb) {
  PDEVICE_EXTENSION printer = ExtensionOf(device);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp =
      IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, printer->LowerDeviceObject,
                                    nullptr, 0, nullptr, 0, TRUE, &done, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
  IncrementIoCount(printer);
  NTSTATUS status = IofCallDriver(printer->LowerDeviceObject, irp);
  if (status == STATUS_PENDING) {
    // The watchdog: not answered in 5 seconds, the request is cancelled.
    LARGE_INTEGER watchdog;
    watchdog.QuadPart = -50000000LL;
    if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &watchdog) == STATUS_TIMEOUT) {
      IoCancelIrp(irp);
      KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    status = iosb.Status;
  }
  DecrementIoCount(printer);
  return status;
}

NTSTATUS GetDescriptorOfSize(PDEVICE_OBJECT device, UCHAR type, UCHAR index, ULONG size,
                             PUCHAR* buffer, PULONG received) {
  *buffer = nullptr;
  *received = 0;
  PURB urb = AllocateUrb(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
  auto* data = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, size ? size : 1, kPoolTag));
  if (!urb || !data) {
    if (urb) ExFreePoolWithTag(urb, kPoolTag);
    if (data) ExFreePoolWithTag(data, kPoolTag);
    return STATUS_NO_MEMORY;
  }
  RtlZeroMemory(data, size ? size : 1);
  // An empty string descriptor, so that a short answer still reads as a valid empty string.
  const UCHAR empty[4] = {2, 3, 0, 0};
  RtlCopyMemory(data, empty, size < 4 ? size : 4);
  urb->UrbHeader.Length = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
  urb->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
  urb->UrbControlDescriptorRequest.TransferBufferLength = size;
  urb->UrbControlDescriptorRequest.TransferBuffer = data;
  urb->UrbControlDescriptorRequest.Index = index;
  urb->UrbControlDescriptorRequest.DescriptorType = type;
  urb->UrbControlDescriptorRequest.LanguageId = 0;
  NTSTATUS status = SubmitUrbSync(device, urb);
  if (NT_SUCCESS(status)) {
    *buffer = data;
    *received = urb->UrbControlDescriptorRequest.TransferBufferLength;
    if (*received > size) *received = size;
  } else {
    ExFreePoolWithTag(data, kPoolTag);
  }
  ExFreePoolWithTag(urb, kPoolTag);
  return status;
}

NTSTATUS GetDescriptor(PDEVICE_OBJECT device, UCHAR type, UCHAR index, PUCHAR* buffer,
                       PULONG received) {
  ULONG size;
  switch (type) {
    case USB_DEVICE_DESCRIPTOR_TYPE:
      size = 18;
      break;
    case USB_CONFIGURATION_DESCRIPTOR_TYPE:
      size = 265;
      break;
    case USB_STRING_DESCRIPTOR_TYPE:
      size = 256;
      break;
    case USB_INTERFACE_DESCRIPTOR_TYPE:
    case USB_ENDPOINT_DESCRIPTOR_TYPE:
      size = 0;
      break;
    default:
      return STATUS_INVALID_PARAMETER;
  }
  return GetDescriptorOfSize(device, type, index, size, buffer, received);
}

namespace {

PUSB_INTERFACE_DESCRIPTOR FindPrinterInterface(PUSB_CONFIGURATION_DESCRIPTOR configuration) {
  return USBD_ParseConfigurationDescriptorEx(configuration, configuration, -1, -1, 7, 1, 2);
}

// A configuration descriptor whose stated total length lies within what was received; one
// longer than the first fetch is fetched again whole.
NTSTATUS GetConfiguration(PDEVICE_OBJECT device, UCHAR index, PUCHAR* buffer) {
  ULONG received = 0;
  NTSTATUS status =
      GetDescriptor(device, USB_CONFIGURATION_DESCRIPTOR_TYPE, index, buffer, &received);
  if (!NT_SUCCESS(status)) return status;
  auto total = [](const UCHAR* b) { return (ULONG)b[2] | ((ULONG)b[3] << 8); };
  if (received >= sizeof(USB_CONFIGURATION_DESCRIPTOR) && total(*buffer) > received) {
    const ULONG size = total(*buffer);
    ExFreePoolWithTag(*buffer, kPoolTag);
    status = GetDescriptorOfSize(device, USB_CONFIGURATION_DESCRIPTOR_TYPE, index, size, buffer,
                                 &received);
    if (!NT_SUCCESS(status)) return status;
  }
  if (received < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
      total(*buffer) < sizeof(USB_CONFIGURATION_DESCRIPTOR) || total(*buffer) > received) {
    ExFreePoolWithTag(*buffer, kPoolTag);
    *buffer = nullptr;
    return STATUS_UNSUCCESSFUL;
  }
  return STATUS_SUCCESS;
}

NTSTATUS FindPrinterConfiguration(PDEVICE_OBJECT device, PUSB_CONFIGURATION_DESCRIPTOR* out) {
  *out = nullptr;
  PUCHAR descriptor = nullptr;
  ULONG received = 0;
  NTSTATUS status = GetDescriptor(device, USB_DEVICE_DESCRIPTOR_TYPE, 0, &descriptor, &received);
  if (!NT_SUCCESS(status)) return status;
  const ULONG count = received >= 18 ? descriptor[17] : 0;
  ExFreePoolWithTag(descriptor, kPoolTag);
  for (ULONG index = 0; index < count; ++index) {
    PUCHAR configuration = nullptr;
    if (!NT_SUCCESS(GetConfiguration(device, (UCHAR)index, &configuration))) continue;
    auto* c = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration);
    if (FindPrinterInterface(c)) {
      *out = c;
      return STATUS_SUCCESS;
    }
    ExFreePoolWithTag(configuration, kPoolTag);
  }
  return STATUS_UNSUCCESSFUL;
}

}  // namespace

NTSTATUS SelectConfiguration(PDEVICE_OBJECT device) {
  PDEVICE_EXTENSION printer = ExtensionOf(device);
  PUSB_CONFIGURATION_DESCRIPTOR configuration = nullptr;
  NTSTATUS status = FindPrinterConfiguration(device, &configuration);
  if (!NT_SUCCESS(status)) return status;
  USBD_INTERFACE_LIST_ENTRY list[2] = {{FindPrinterInterface(configuration), nullptr},
                                       {nullptr, nullptr}};
  PURB urb = USBD_CreateConfigurationRequestEx(configuration, list);
  if (!urb) {
    status = STATUS_NO_MEMORY;
  } else {
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = configuration;
    // One request is one transfer: with the default 4096-byte limit, a longer write would fail.
    for (ULONG i = 0; i < list[0].Interface->NumberOfPipes; ++i) {
      list[0].Interface->Pipes[i].MaximumTransferSize = USBD_MAXIMUM_TRANSFER_SIZE;
    }
    status = SubmitUrbSync(device, urb);
    if (NT_SUCCESS(status) && USBD_SUCCESS(urb->UrbHeader.Status)) {
      printer->ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
      PUSBD_INTERFACE_INFORMATION info = list[0].Interface;
      for (ULONG i = 0; i < info->NumberOfPipes; ++i) {
        const USBD_PIPE_INFORMATION& pipe = info->Pipes[i];
        if (pipe.PipeType != UsbdPipeTypeBulk) continue;
        // Published with release: a port request of another thread may look at them at once.
        if (pipe.EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) {
          __atomic_store_n(&printer->BulkInPipe, pipe.PipeHandle, __ATOMIC_RELEASE);
        } else {
          __atomic_store_n(&printer->BulkOutPipe, pipe.PipeHandle, __ATOMIC_RELEASE);
        }
      }
    }
    ExFreePool(urb);
  }
  ExFreePoolWithTag(configuration, kPoolTag);
  return status;
}

NTSTATUS AbortPipe(PDEVICE_OBJECT device, USBD_PIPE_HANDLE pipe) {
  PURB urb = AllocateUrb(sizeof(struct _URB_PIPE_REQUEST));
  if (!urb) return STATUS_NO_MEMORY;
  urb->UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
  urb->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
  urb->UrbPipeRequest.PipeHandle = pipe;
  NTSTATUS status = SubmitUrbSync(device, urb);
  ExFreePoolWithTag(urb, kPoolTag);
  return status;
}

NTSTATUS ClassRequestIn(PDEVICE_EXTENSION printer, UCHAR request, USHORT value, USHORT index,
                        PVOID buffer, PULONG size, USBD_STATUS* urbStatus) {
  PURB urb = AllocateUrb(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
  if (!urb) return STATUS_NO_MEMORY;
  auto& r = urb->UrbControlVendorClassRequest;
  urb->UrbHeader.Length = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
  urb->UrbHeader.Function = URB_FUNCTION_CLASS_INTERFACE;
  r.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
  r.TransferBufferLength = *size;
  r.TransferBuffer = buffer;
  r.RequestTypeReservedBits = 0;
  r.Request = request;
  r.Value = value;
  r.Index = index;
  const ULONG capacity = *size;
  NTSTATUS status = SubmitUrbSync(printer->Self, urb);
  if (urbStatus) *urbStatus = urb->UrbHeader.Status;
  *size = r.TransferBufferLength > capacity ? capacity : r.TransferBufferLength;
  ExFreePoolWithTag(urb, kPoolTag);
  return status;
}

NTSTATUS GetPortStatus(PDEVICE_EXTENSION printer, PUCHAR status) {
  ULONG size = 1;
  return ClassRequestIn(printer, USB_PRINTER_GET_PORT_STATUS, 0, 0, status, &size);
}

// ---- reads and writes ---------------------------------------------------------------------

namespace {

NTSTATUS ReadWriteOnPort(PDEVICE_EXTENSION port, PIRP irp) {
  if (!(port->Flags & DEVICE_FLAG_OPEN) || !irp->AssociatedIrp.SystemBuffer) {
    return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
  // The count taken here stays with the request until its completion.
  PDEVICE_EXTENSION printer = AcquirePortPrinter(port);
  if (!printer) return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
  // A returning printer takes its port before its pipes are selected: until then the port is
  // as good as parked.
  const bool write = IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_WRITE;
  if (!PipeOf(printer, write)) {
    DecrementIoCount(printer);
    return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
  return QueueOrStart(printer, irp);
}

}  // namespace

NTSTATUS DispatchReadWrite(PDEVICE_OBJECT device, PIRP irp) {
  PDEVICE_EXTENSION ext = ExtensionOf(device);
  // Only port devices carry data.
  if (ext->Flags & DEVICE_FLAG_IS_PRINTER)
    return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
  NTSTATUS status = EnterPort(ext) ? ReadWriteOnPort(ext, irp)
                                   : CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
  LeavePort(ext);
  return status;
}

void FlushQueue(PDEVICE_EXTENSION printer, PLIST_ENTRY queue, PIRP current) {
  const bool write = queue == &printer->WriteQueue;
  Direction d = DirectionOf(printer, write);
  FlushWaiting(printer, d, true);
  if (!current) return;
  // The transfer on the bus, if it is still the same one: the stack that holds it cancels it.
  KIRQL irql;
  KeAcquireSpinLock(d.lock, &irql);
  PIRP onBus = *d.current == current ? current : nullptr;
  KeReleaseSpinLock(d.lock, irql);
  if (onBus) IoCancelIrp(onBus);
}

void FlushWrites(PDEVICE_EXTENSION printer) {
  Direction d = DirectionOf(printer, true);
  KIRQL irql;
  KeAcquireSpinLock(d.lock, &irql);
  PIRP onBus = *d.current;
  if (onBus) SetStateFlag(printer, STATE_WRITE_TIMED_OUT);
  KeReleaseSpinLock(d.lock, irql);
  if (onBus) IoCancelIrp(onBus);
  FlushWaiting(printer, d, false);
}

void InitializeTransfers(PDEVICE_EXTENSION printer) {
  KeInitializeTimer(&printer->WriteTimer);
  KeInitializeTimer(&printer->ReadTimer);
  KeInitializeDpc(&printer->WriteTimerDpc, WriteTimerDpc, printer);
  KeInitializeDpc(&printer->ReadTimerDpc, ReadTimerDpc, printer);
  ExInitializeWorkItem(&printer->WriteTimeoutItem, WriteTimeoutWork, printer);
  ExInitializeWorkItem(&printer->ReadTimeoutItem, ReadTimeoutWork, printer);
}

void StopTimer(PDEVICE_EXTENSION printer, bool write) {
  Direction d = DirectionOf(printer, write);
  KIRQL irql;
  KeAcquireSpinLock(d.lock, &irql);
  DisarmTimerLocked(printer, d);
  KeReleaseSpinLock(d.lock, irql);
}

void StopTimers(PDEVICE_EXTENSION printer) {
  StopTimer(printer, true);
  StopTimer(printer, false);
}
