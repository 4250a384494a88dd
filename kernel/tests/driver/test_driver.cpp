/*
 * Implements the tests' driver as three device objects that share one Dispatch: a lower device
 * holding a byte store, an upper device attached on top of it, and a sink. Dispatch tells them
 * apart by the Kind field that each extension starts with. The upper device answers create, close
 * and two controls of its own, and forwards every other request down through a completion routine.
 * The lower device keeps written bytes in one nonpaged buffer and serves them to reads in order.
 * Reads that find nothing wait on a list guarded by its spin lock, with a cancel routine set.
 * DriverEntry builds the devices and links in order, and calls Unload to undo whatever was built
 * when a step fails.
 */
#include "test_driver.h"

namespace {

constexpr ULONG kTag = PoolTag("Tdrv");
// Capacity of the lower device's store. The buffer is allocated once at this size, and a write
// that would push StoredLength past it is refused whole.
constexpr ULONG kMaxStored = 65536;

// Every extension begins with a ULONG Kind set to one of these, which is how kindOf and Dispatch
// tell the devices apart.
enum DeviceKind { kUpper = 1, kLower = 2, kSink = 3 };

struct SINK_EXTENSION {
  ULONG Kind;
  UCHAR Last[4096];  // the start of the last write
};

// Lock guards Stored, StoredLength, PendingReads and the slots TimedIrp, WorkIrp and
// CancelableIrp. A non-null slot means that request is pending and held by the driver.
struct LOWER_EXTENSION {
  ULONG Kind;
  KSPIN_LOCK Lock;
  LIST_ENTRY PendingReads;   // reads waiting for data, with CancelRead set
  PUCHAR Stored;
  ULONG StoredLength;
  KTIMER Timer;
  KDPC TimerDpc;
  PIRP TimedIrp;             // completed by the timer's DPC
  WORK_QUEUE_ITEM Work;
  PIRP WorkIrp;
  ULONG WorkDelayMs;
  KEVENT TestEvent;          // notification event set by IOCTL_TEST_SET_EVENT
  PIRP CancelableIrp;
};

// Lower is the device returned by the attach, and forwarded requests go to it. Counters is read
// with IOCTL_TEST_COUNTERS and changed only by interlocked increments.
struct UPPER_EXTENSION {
  ULONG Kind;
  PDEVICE_OBJECT Lower;
  TESTDRV_COUNTERS Counters;
};

// Reads the first ULONG of the extension, so Kind must stay the first field of every extension
// type.
ULONG kindOf(PDEVICE_OBJECT device) { return *static_cast<PULONG>(device->DeviceExtension); }

// Sets both IoStatus fields and completes the IRP, which must not be touched afterwards. The
// status is returned so that a dispatch path can end with return Complete(...).
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// ---- lower device ------------------------------------------------------------------------
void CancelRead(PDEVICE_OBJECT device, PIRP irp) {
  // Runs as the cancel routine of a waiting read, with the cancel spin lock held. That lock is
  // dropped before ext->Lock is taken, which never reverses LowerRead's order of holding ext->Lock
  // and then taking the cancel spin lock.
  auto* ext = static_cast<LOWER_EXTENSION*>(device->DeviceExtension);
  IoReleaseCancelSpinLock(irp->CancelIrql);
  KIRQL irql;
  KeAcquireSpinLock(&ext->Lock, &irql);
  // The entry is either still on PendingReads, or LowerWrite or LowerCleanup left it linked to
  // itself after losing the race for the cancel routine. Either way the unlink works.
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&ext->Lock, irql);
  Complete(irp, STATUS_CANCELLED, 0);
}

void CancelPending(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<LOWER_EXTENSION*>(device->DeviceExtension);
  IoReleaseCancelSpinLock(irp->CancelIrql);
  KIRQL irql;
  KeAcquireSpinLock(&ext->Lock, &irql);
  // The slot is cleared only when it still names this IRP, so any other request stored there stays
  // in place.
  if (ext->CancelableIrp == irp) ext->CancelableIrp = nullptr;
  KeReleaseSpinLock(&ext->Lock, irql);
  Complete(irp, STATUS_CANCELLED, 0);
}

// Takes bytes for a read from what is stored; called with the lock held.
ULONG TakeStored(LOWER_EXTENSION* ext, PIRP irp) {
  ULONG want = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
  // Example: with 12 bytes stored and an 8-byte read, n = 8. The first 8 bytes go to the read, the
  // last 4 move to the front and StoredLength becomes 4, so bytes keep their write order.
  ULONG n = want < ext->StoredLength ? want : ext->StoredLength;
  RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, ext->Stored, n);
  // A move is used because the ranges overlap whenever more bytes remain than were taken.
  RtlMoveMemory(ext->Stored, ext->Stored + n, ext->StoredLength - n);
  ext->StoredLength -= n;
  return n;
}

void TimerDpcRoutine(PKDPC, PVOID context, PVOID, PVOID) {
  // Runs when the timer armed by IOCTL_TEST_COMPLETE_LATER or IOCTL_TEST_FIRE_TIMER expires. It
  // empties the slot under the lock and completes the request outside it with STATUS_SUCCESS. If
  // the slot is already empty, nothing is completed.
  auto* ext = static_cast<LOWER_EXTENSION*>(context);
  KeAcquireSpinLockAtDpcLevel(&ext->Lock);
  PIRP irp = ext->TimedIrp;
  ext->TimedIrp = nullptr;
  KeReleaseSpinLockFromDpcLevel(&ext->Lock);
  if (irp) Complete(irp, STATUS_SUCCESS, 0);
}

void WorkRoutine(PVOID parameter) {
  // Queued by IOCTL_TEST_WORK_ITEM. It reads the delay under the lock, sleeps without holding the
  // lock, then empties WorkIrp and completes that request.
  auto* ext = static_cast<LOWER_EXTENSION*>(parameter);
  KIRQL irql;
  KeAcquireSpinLock(&ext->Lock, &irql);
  LARGE_INTEGER delay;
  // A negative time is relative, in 100 ns units, so 250 ms gives -2,500,000.
  delay.QuadPart = -10000LL * ext->WorkDelayMs;
  KeReleaseSpinLock(&ext->Lock, irql);
  KeDelayExecutionThread(KernelMode, FALSE, &delay);
  KeAcquireSpinLock(&ext->Lock, &irql);
  PIRP irp = ext->WorkIrp;
  ext->WorkIrp = nullptr;
  KeReleaseSpinLock(&ext->Lock, irql);
  // Information reports the IRQL seen here: 1 at PASSIVE_LEVEL and 0 otherwise.
  Complete(irp, STATUS_SUCCESS, KeGetCurrentIrql() == PASSIVE_LEVEL ? 1 : 0);
}

NTSTATUS LowerWrite(LOWER_EXTENSION* ext, PIRP irp) {
  ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
  KIRQL irql;
  KeAcquireSpinLock(&ext->Lock, &irql);
  // The write is refused whole when it would not fit. With 65,530 bytes stored, a 10-byte write
  // gives 65,540, which exceeds 65,536, so nothing is stored.
  if (ext->StoredLength + length > kMaxStored) {
    KeReleaseSpinLock(&ext->Lock, irql);
    return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  }
  if (length) RtlCopyMemory(ext->Stored + ext->StoredLength, irp->AssociatedIrp.SystemBuffer, length);
  ext->StoredLength += length;
  // Serve a waiting read whose cancel routine this path takes off first.
  PIRP reader = nullptr;
  // At most one reader is served per write, even when bytes remain afterwards.
  while (!IsListEmpty(&ext->PendingReads) && ext->StoredLength) {
    PLIST_ENTRY entry = RemoveHeadList(&ext->PendingReads);
    PIRP candidate = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    // A non-null return means this path took the cancel routine away and now owns the IRP.
    if (IoSetCancelRoutine(candidate, nullptr)) {
      reader = candidate;
      break;
    }
    // Its cancel routine runs now and unlinks it; keep the entry linked to itself for that.
    InitializeListHead(entry);
  }
  // Bytes are taken while the lock is held, but both completions happen after it is released.
  ULONG n = reader ? TakeStored(ext, reader) : 0;
  KeReleaseSpinLock(&ext->Lock, irql);
  // The reader completes first with its own byte count, then the write completes with its full
  // length.
  if (reader) Complete(reader, STATUS_SUCCESS, n);
  return Complete(irp, STATUS_SUCCESS, length);
}

NTSTATUS LowerRead(PDEVICE_OBJECT device, LOWER_EXTENSION* ext, PIRP irp) {
  // A zero-length read succeeds at once with 0 bytes instead of waiting.
  if (IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length == 0) return Complete(irp, STATUS_SUCCESS, 0);
  KIRQL irql;
  KeAcquireSpinLock(&ext->Lock, &irql);
  if (ext->StoredLength) {
    ULONG n = TakeStored(ext, irp);
    KeReleaseSpinLock(&ext->Lock, irql);
    return Complete(irp, STATUS_SUCCESS, n);
  }
  // The IRP is marked pending and listed before its cancel routine is set, all under ext->Lock, so
  // LowerWrite and LowerCleanup never see it half-listed.
  IoMarkIrpPending(irp);
  InsertTailList(&ext->PendingReads, &irp->Tail.Overlay.ListEntry);
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  IoSetCancelRoutine(irp, CancelRead);
  // If the IRP was cancelled before the routine was set, IoCancelIrp had no routine to call, and
  // taking the routine back makes this path complete it. If Cancel is set but the routine is
  // already gone, CancelRead is running and unlinks the IRP once ext->Lock is released.
  const bool cancelled = irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr;
  IoReleaseCancelSpinLock(cancelIrql);
  if (cancelled) RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&ext->Lock, irql);
  if (cancelled) Complete(irp, STATUS_CANCELLED, 0);
  (void)device;
  // STATUS_PENDING is returned even when the IRP was just completed as cancelled, which matches
  // the earlier IoMarkIrpPending.
  return STATUS_PENDING;
}

// Ends the waiting reads of the handle being cleaned up only: the device is shared, and
// another handle's close must not end a reader's wait.
NTSTATUS LowerCleanup(LOWER_EXTENSION* ext, PIRP irp) {
  PFILE_OBJECT closing = IoGetCurrentIrpStackLocation(irp)->FileObject;
  LIST_ENTRY flushed;
  InitializeListHead(&flushed);
  KIRQL irql;
  KeAcquireSpinLock(&ext->Lock, &irql);
  // The forward pass saves next first because the entry may be unlinked. Reads sent through the
  // upper device carry the same file object, because the upper device copies its stack location
  // down.
  for (PLIST_ENTRY entry = ext->PendingReads.Flink; entry != &ext->PendingReads;) {
    PLIST_ENTRY next = entry->Flink;
    PIRP reader = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    if (IoGetCurrentIrpStackLocation(reader)->FileObject == closing) {
      RemoveEntryList(entry);
      // As in LowerWrite, a null return means CancelRead is already running, so the entry is left
      // linked to itself for it.
      if (IoSetCancelRoutine(reader, nullptr)) {
        InsertTailList(&flushed, entry);
      } else {
        InitializeListHead(entry);
      }
    }
    entry = next;
  }
  KeReleaseSpinLock(&ext->Lock, irql);
  // Reads are completed from the private flushed list, outside the spin lock.
  while (!IsListEmpty(&flushed)) {
    PIRP reader = CONTAINING_RECORD(RemoveHeadList(&flushed), IRP, Tail.Overlay.ListEntry);
    Complete(reader, STATUS_CANCELLED, 0);
  }
  return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS LowerDeviceControl(LOWER_EXTENSION* ext, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  PVOID buffer = irp->AssociatedIrp.SystemBuffer;
  // Codes of another method carry no system buffer.
  ULONG ms = in >= sizeof(ULONG) && buffer ? *static_cast<PULONG>(buffer) : 0;
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_TEST_ECHO:
      // Under the buffered method, input and output share SystemBuffer, so the echo only reports
      // in bytes. For example, 10 bytes in with 4 bytes out fails and returns no data.
      if (out < in) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      return Complete(irp, STATUS_SUCCESS, in);
    case IOCTL_TEST_COMPLETE_LATER: {
      if (in < sizeof(ULONG)) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      KIRQL irql;
      KeAcquireSpinLock(&ext->Lock, &irql);
      // Only one timed request is held at a time, so a second COMPLETE_LATER fails with
      // STATUS_DEVICE_BUSY.
      if (ext->TimedIrp) {
        KeReleaseSpinLock(&ext->Lock, irql);
        return Complete(irp, STATUS_DEVICE_BUSY, 0);
      }
      // No cancel routine is set, so a cancelled request stays here until the DPC completes it
      // with STATUS_SUCCESS.
      IoMarkIrpPending(irp);
      ext->TimedIrp = irp;
      LARGE_INTEGER due;
      due.QuadPart = -10000LL * ms;
      KeSetTimer(&ext->Timer, due, &ext->TimerDpc);
      KeReleaseSpinLock(&ext->Lock, irql);
      return STATUS_PENDING;
    }
    case IOCTL_TEST_WORK_ITEM: {
      if (in < sizeof(ULONG)) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      KIRQL irql;
      KeAcquireSpinLock(&ext->Lock, &irql);
      if (ext->WorkIrp) {
        KeReleaseSpinLock(&ext->Lock, irql);
        return Complete(irp, STATUS_DEVICE_BUSY, 0);
      }
      IoMarkIrpPending(irp);
      ext->WorkIrp = irp;
      ext->WorkDelayMs = ms;
      ExInitializeWorkItem(&ext->Work, WorkRoutine, ext);
      KeReleaseSpinLock(&ext->Lock, irql);
      // Queued after the lock is released, because WorkRoutine takes the same lock.
      ExQueueWorkItem(&ext->Work, DelayedWorkQueue);
      return STATUS_PENDING;
    }
    case IOCTL_TEST_WAIT_EVENT: {
      if (in < sizeof(ULONG)) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      LARGE_INTEGER timeout;
      timeout.QuadPart = -10000LL * ms;
      // Waits in the caller's thread. It returns STATUS_TIMEOUT when ms pass, or STATUS_SUCCESS
      // once the event is set. This driver never resets TestEvent, so after one SET_EVENT every
      // later wait ends at once.
      NTSTATUS status = KeWaitForSingleObject(&ext->TestEvent, Executive, KernelMode, FALSE, &timeout);
      return Complete(irp, status, 0);
    }
    case IOCTL_TEST_SET_EVENT:
      // Also reached by IOCTL_TEST_FORWARD_AND_WAIT, which the upper device rewrites to this code.
      KeSetEvent(&ext->TestEvent, IO_NO_INCREMENT, FALSE);
      return Complete(irp, STATUS_SUCCESS, 0);
    case IOCTL_TEST_PEND_CANCELABLE: {
      KIRQL irql;
      KeAcquireSpinLock(&ext->Lock, &irql);
      // CancelPending is this request's only way out, so it completes only when cancelled.
      IoMarkIrpPending(irp);
      ext->CancelableIrp = irp;
      KIRQL cancelIrql;
      IoAcquireCancelSpinLock(&cancelIrql);
      IoSetCancelRoutine(irp, CancelPending);
      IoReleaseCancelSpinLock(cancelIrql);
      KeReleaseSpinLock(&ext->Lock, irql);
      return STATUS_PENDING;
    }
    case IOCTL_TEST_TIME: {
      // The output is the 8-byte tick count followed by the 8-byte system time in 100 ns units.
      if (out < 16) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      LARGE_INTEGER ticks, now;
      KeQueryTickCount(&ticks);
      KeQuerySystemTime(&now);
      RtlCopyMemory(buffer, &ticks, 8);
      RtlCopyMemory(static_cast<PUCHAR>(buffer) + 8, &now, 8);
      return Complete(irp, STATUS_SUCCESS, 16);
    }
    case IOCTL_TEST_FIRE_TIMER: {
      KIRQL irql;
      KeAcquireSpinLock(&ext->Lock, &irql);
      if (ext->TimedIrp) {
        LARGE_INTEGER due;
        // Setting the timer again with -1, meaning 100 ns from now, replaces the earlier due time,
        // so the DPC completes TimedIrp almost at once.
        due.QuadPart = -1;
        KeSetTimer(&ext->Timer, due, &ext->TimerDpc);
      }
      KeReleaseSpinLock(&ext->Lock, irql);
      return Complete(irp, STATUS_SUCCESS, 0);
    }
    case IOCTL_TEST_PENDING: {
      if (out < sizeof(ULONG)) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
      KIRQL irql;
      KeAcquireSpinLock(&ext->Lock, &irql);
      // Counts each filled slot plus every listed read. For example, one waiting read plus a
      // COMPLETE_LATER in progress gives 2.
      ULONG held = (ext->CancelableIrp ? 1 : 0) + (ext->TimedIrp ? 1 : 0) + (ext->WorkIrp ? 1 : 0);
      for (PLIST_ENTRY e = ext->PendingReads.Flink; e != &ext->PendingReads; e = e->Flink) ++held;
      KeReleaseSpinLock(&ext->Lock, irql);
      *static_cast<PULONG>(buffer) = held;
      return Complete(irp, STATUS_SUCCESS, sizeof(ULONG));
    }
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

// ---- upper device ------------------------------------------------------------------------
NTSTATUS UpperCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  // The routine was set on the stack location belonging to the upper device. CompletionSawUpper
  // counts the calls whose device is that upper device.
  auto* ext = static_cast<UPPER_EXTENSION*>(context);
  InterlockedIncrement(&ext->Counters.CompletionCalls);
  if (device && device->DeviceExtension == ext) InterlockedIncrement(&ext->Counters.CompletionSawUpper);
  // UpperDispatch returned the lower device's status, which was STATUS_PENDING whenever
  // PendingReturned is set, so the upper stack location is marked pending too.
  if (irp->PendingReturned) {
    InterlockedIncrement(&ext->Counters.PendingPropagated);
    IoMarkIrpPending(irp);
  }
  // STATUS_SUCCESS lets completion continue up to the caller.
  return STATUS_SUCCESS;
}

NTSTATUS SignalAndStop(PDEVICE_OBJECT, PIRP, PVOID context) {
  // STATUS_MORE_PROCESSING_REQUIRED stops completion here and hands the IRP back to UpperDispatch,
  // which completes it again itself.
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS UpperDispatch(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<UPPER_EXTENSION*>(device->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
      return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_DEVICE_CONTROL:
      if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_TEST_COUNTERS) {
        if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(TESTDRV_COUNTERS)) {
          return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        }
        RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &ext->Counters, sizeof(TESTDRV_COUNTERS));
        return Complete(irp, STATUS_SUCCESS, sizeof(TESTDRV_COUNTERS));
      }
      if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_TEST_FORWARD_AND_WAIT) {
        // The event lives on this stack. This works because the path waits for it whenever the
        // lower device returns STATUS_PENDING, and otherwise the completion routine has already
        // run.
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IoCopyCurrentIrpStackLocationToNext(irp);
        // The forwarded copy asks the lower device to set TestEvent, which completes at once with
        // STATUS_SUCCESS.
        IoGetNextIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode = IOCTL_TEST_SET_EVENT;
        IoSetCompletionRoutine(irp, SignalAndStop, &done, TRUE, TRUE, TRUE);
        NTSTATUS status = IoCallDriver(ext->Lower, irp);
        if (status == STATUS_PENDING) {
          KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
          status = irp->IoStatus.Status;
        }
        return Complete(irp, status, 0);
      }
      break;
    default:
      break;
  }
  // Every other request goes down with the same file object and through UpperCompletion, including
  // cleanup, reads and writes. The lower device's status is returned unchanged.
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, UpperCompletion, ext, TRUE, TRUE, TRUE);
  return IoCallDriver(ext->Lower, irp);
}

NTSTATUS SinkDispatch(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // Every request other than a write succeeds with 0 bytes.
  if (stack->MajorFunction != IRP_MJ_WRITE) return Complete(irp, STATUS_SUCCESS, 0);
  auto* ext = static_cast<SINK_EXTENSION*>(device->DeviceExtension);
  ULONG length = stack->Parameters.Write.Length;
  // Only the first 4096 bytes are kept, but the full length is reported. A 10,000-byte write
  // stores 4096 bytes and returns Information 10,000.
  RtlCopyMemory(ext->Last, irp->AssociatedIrp.SystemBuffer, length < sizeof ext->Last ? length : sizeof ext->Last);
  return Complete(irp, STATUS_SUCCESS, length);
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
  if (kindOf(device) == kUpper) return UpperDispatch(device, irp);
  if (kindOf(device) == kSink) return SinkDispatch(device, irp);
  // Any device that is neither upper nor sink is treated as the lower device.
  auto* ext = static_cast<LOWER_EXTENSION*>(device->DeviceExtension);
  switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
      return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLEANUP:
      return LowerCleanup(ext, irp);
    case IRP_MJ_READ:
      return LowerRead(device, ext, irp);
    case IRP_MJ_WRITE:
      return LowerWrite(ext, irp);
    case IRP_MJ_DEVICE_CONTROL:
      return LowerDeviceControl(ext, irp);
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

void Unload(PDRIVER_OBJECT driver) {
  UNICODE_STRING link;
  // Also called by DriverEntry on failure, when some links do not exist yet; the delete statuses
  // are not used.
  RtlInitUnicodeString(&link, TESTDRV_LINK);
  IoDeleteSymbolicLink(&link);
  RtlInitUnicodeString(&link, TESTDRV_SINK_LINK);
  IoDeleteSymbolicLink(&link);
  // IoDeleteDevice unlinks each device from driver->DeviceObject, so the loop runs until the list
  // is empty.
  while (PDEVICE_OBJECT device = driver->DeviceObject) {
    if (kindOf(device) == kUpper) {
      // Detaches the device attached to the lower one, which is this upper device.
      IoDetachDevice(static_cast<UPPER_EXTENSION*>(device->DeviceExtension)->Lower);
    } else if (kindOf(device) == kLower) {
      auto* ext = static_cast<LOWER_EXTENSION*>(device->DeviceExtension);
      // The timer is cancelled before the extension that holds it goes away with the device.
      KeCancelTimer(&ext->Timer);
      ExFreePoolWithTag(ext->Stored, kTag);
    }
    IoDeleteDevice(device);
  }
}

}  // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  // Every major function goes to Dispatch, whether or not it is handled.
  for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) driver->MajorFunction[i] = Dispatch;
  driver->DriverUnload = Unload;

  UNICODE_STRING lowerName, upperName, link;
  RtlInitUnicodeString(&lowerName, TESTDRV_LOWER_NAME);
  RtlInitUnicodeString(&upperName, TESTDRV_UPPER_NAME);
  RtlInitUnicodeString(&link, TESTDRV_LINK);

  PDEVICE_OBJECT lower = nullptr, upper = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(LOWER_EXTENSION), &lowerName, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower);
  if (!NT_SUCCESS(status)) return status;
  auto* lowerExt = static_cast<LOWER_EXTENSION*>(lower->DeviceExtension);
  lowerExt->Kind = kLower;
  lowerExt->Stored = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kMaxStored, kTag));
  if (!lowerExt->Stored) {
    IoDeleteDevice(lower);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  KeInitializeSpinLock(&lowerExt->Lock);
  InitializeListHead(&lowerExt->PendingReads);
  KeInitializeTimer(&lowerExt->Timer);
  KeInitializeDpc(&lowerExt->TimerDpc, TimerDpcRoutine, lowerExt);
  KeInitializeEvent(&lowerExt->TestEvent, NotificationEvent, FALSE);
  lower->Flags |= DO_BUFFERED_IO;
  lower->Flags &= ~DO_DEVICE_INITIALIZING;

  // The upper device is exclusive, so only one handle can be open on it at a time. The lower and
  // sink devices are not exclusive.
  status = IoCreateDevice(driver, sizeof(UPPER_EXTENSION), &upperName, FILE_DEVICE_UNKNOWN, 0, TRUE, &upper);
  if (!NT_SUCCESS(status)) {
    Unload(driver);
    return status;
  }
  auto* upperExt = static_cast<UPPER_EXTENSION*>(upper->DeviceExtension);
  upperExt->Kind = kUpper;
  // Attaching gives the upper device a stack size one more than the lower device's, so forwarded
  // IRPs have a stack location for the lower device.
  upperExt->Lower = IoAttachDeviceToDeviceStack(upper, lower);
  upper->Flags |= DO_BUFFERED_IO;
  upper->Flags &= ~DO_DEVICE_INITIALIZING;
  // Only the upper device gets the TESTDEV0 link, so opening it by link goes through the upper
  // device's completion routine.
  status = IoCreateSymbolicLink(&link, &upperName);
  if (!NT_SUCCESS(status)) {
    Unload(driver);
    return status;
  }

  UNICODE_STRING sinkName, sinkLink;
  RtlInitUnicodeString(&sinkName, TESTDRV_SINK_NAME);
  RtlInitUnicodeString(&sinkLink, TESTDRV_SINK_LINK);
  PDEVICE_OBJECT sink = nullptr;
  status = IoCreateDevice(driver, sizeof(SINK_EXTENSION), &sinkName, FILE_DEVICE_UNKNOWN, 0, FALSE, &sink);
  if (NT_SUCCESS(status)) {
    static_cast<SINK_EXTENSION*>(sink->DeviceExtension)->Kind = kSink;
    sink->Flags |= DO_BUFFERED_IO;
    sink->Flags &= ~DO_DEVICE_INITIALIZING;
    status = IoCreateSymbolicLink(&sinkLink, &sinkName);
  }
  // A failure in the sink's creation or its link undoes everything, including the upper and lower
  // devices.
  if (!NT_SUCCESS(status)) Unload(driver);
  return status;
}
