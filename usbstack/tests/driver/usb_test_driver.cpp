/*
 * A function driver for the tests: AddDevice creates a numbered device object with a DOS link and
 * attaches it above the bus's device, and DriverEntry routes every major function through
 * Dispatch. On START_DEVICE, Pnp first forwards the request down, then StartDevice reads the
 * descriptors, selects the first interface of class 7 and keeps the bulk IN and OUT pipe handles
 * in the extension. Reads, writes and the printer class IOCTLs become URBs sent to the lower
 * device, synchronously through SubmitSync or, for transfers, with a completion routine that frees
 * the URB. The extension's State records PnP minors, the started and removed flags and the
 * transfer limits, and IOCTL_USBTEST_STATE copies it out for the tests.
 */
#include "usb_test_driver.h"

namespace {

constexpr ULONG kTag = PoolTag("Utst");

// Lives in the device extension, so it is freed with the device object by IoDeleteDevice.
struct EXTENSION {
  PDEVICE_OBJECT Self;
  PDEVICE_OBJECT Lower;
  ULONG Number;
  // Count of open handles, raised by CREATE and lowered by CLOSE, and the reason QUERY_STOP and
  // QUERY_REMOVE are vetoed while nonzero.
  LONG Open;
  USBTEST_STATE State;
  USBD_PIPE_HANDLE BulkIn;
  USBD_PIPE_HANDLE BulkOut;
};

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Returning STATUS_MORE_PROCESSING_REQUIRED halts completion so the IRP stays with this driver,
// and Pnp can still read and complete it after the wait.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the current request to the lower driver and waits for it, so the lower stack finishes
// START or capabilities before this driver adds its part.
NTSTATUS ForwardAndWait(EXTENSION* ext, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(ext->Lower, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    status = irp->IoStatus.Status;
  }
  return status;
}

// The request is built as an internal device control, and the event and iosb are signalled when it
// finishes; if the call does not pend, its return value already is the status.
NTSTATUS SubmitSync(EXTENSION* ext, PURB urb) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb;
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, ext->Lower, nullptr, 0, nullptr, 0, TRUE,
                                           &done, &iosb);
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  // The URB travels in Argument1 of the lower driver's stack location.
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
  NTSTATUS status = IoCallDriver(ext->Lower, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    status = iosb.Status;
  }
  return status;
}

NTSTATUS GetDescriptor(EXTENSION* ext, UCHAR type, UCHAR index, PVOID buffer, ULONG* length) {
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), kTag));
  if (!urb) return STATUS_NO_MEMORY;
  RtlZeroMemory(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
  urb->UrbHeader.Length = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
  urb->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
  urb->UrbControlDescriptorRequest.TransferBufferLength = *length;
  urb->UrbControlDescriptorRequest.TransferBuffer = buffer;
  urb->UrbControlDescriptorRequest.DescriptorType = type;
  urb->UrbControlDescriptorRequest.Index = index;
  NTSTATUS status = SubmitSync(ext, urb);
  *length = urb->UrbControlDescriptorRequest.TransferBufferLength;
  ExFreePoolWithTag(urb, kTag);
  return status;
}

NTSTATUS ClassRequest(EXTENSION* ext, UCHAR request, ULONG flags, PVOID buffer, ULONG* length) {
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), kTag));
  if (!urb) return STATUS_NO_MEMORY;
  RtlZeroMemory(urb, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
  urb->UrbHeader.Length = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
  urb->UrbHeader.Function = URB_FUNCTION_CLASS_INTERFACE;
  urb->UrbControlVendorClassRequest.TransferFlags = flags;
  urb->UrbControlVendorClassRequest.TransferBufferLength = *length;
  urb->UrbControlVendorClassRequest.TransferBuffer = buffer;
  urb->UrbControlVendorClassRequest.Request = request;
  NTSTATUS status = SubmitSync(ext, urb);
  *length = urb->UrbControlVendorClassRequest.TransferBufferLength;
  ExFreePoolWithTag(urb, kTag);
  return status;
}

NTSTATUS AbortPipe(EXTENSION* ext, USBD_PIPE_HANDLE pipe) {
  if (!pipe) return STATUS_SUCCESS;
  struct _URB_PIPE_REQUEST urb {};
  urb.Hdr.Length = sizeof urb;
  urb.Hdr.Function = URB_FUNCTION_ABORT_PIPE;
  urb.PipeHandle = pipe;
  return SubmitSync(ext, reinterpret_cast<PURB>(&urb));
}

NTSTATUS StartDevice(EXTENSION* ext) {
  USB_DEVICE_DESCRIPTOR device;
  ULONG length = sizeof device;
  NTSTATUS status = GetDescriptor(ext, USB_DEVICE_DESCRIPTOR_TYPE, 0, &device, &length);
  if (!NT_SUCCESS(status)) return status;
  // Configuration descriptors up to 512 bytes can be read in full.
  const ULONG configSize = 512;
  auto* config = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(ExAllocatePoolWithTag(NonPagedPool, configSize, kTag));
  if (!config) return STATUS_NO_MEMORY;
  length = configSize;
  status = GetDescriptor(ext, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, config, &length);
  // A reply shorter than the header, or one whose wTotalLength exceeds the bytes read, fails the
  // start so the parser never walks past the buffer.
  if (NT_SUCCESS(status) && (length < sizeof *config || config->wTotalLength > length)) status = STATUS_UNSUCCESSFUL;
  PUSB_INTERFACE_DESCRIPTOR found = nullptr;
  // Asks for the first interface of class 7 with any number, alternate setting, subclass or
  // protocol.
  if (NT_SUCCESS(status)) found = USBD_ParseConfigurationDescriptorEx(config, config, -1, -1, 7, -1, -1);
  if (NT_SUCCESS(status) && !found) status = STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(status)) {
    // The list ends with a null descriptor, and the call fills list[0].Interface with a pointer
    // into the URB.
    USBD_INTERFACE_LIST_ENTRY list[2] = {{found, nullptr}, {nullptr, nullptr}};
    PURB urb = USBD_CreateConfigurationRequestEx(config, list);
    if (!urb) {
      status = STATUS_NO_MEMORY;
    } else {
      status = SubmitSync(ext, urb);
      if (NT_SUCCESS(status)) {
        PUSBD_INTERFACE_INFORMATION info = list[0].Interface;
        for (ULONG i = 0; i < info->NumberOfPipes; ++i) {
          USBD_PIPE_INFORMATION& pipe = info->Pipes[i];
          // Only bulk pipes are kept; the direction bit of the endpoint address marks IN, and if a
          // direction has several bulk pipes the last one wins.
          if (pipe.PipeType != UsbdPipeTypeBulk) continue;
          if (pipe.EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) {
            ext->BulkIn = pipe.PipeHandle;
            ext->State.MaxTransferIn = pipe.MaximumTransferSize;
          } else {
            ext->BulkOut = pipe.PipeHandle;
            ext->State.MaxTransferOut = pipe.MaximumTransferSize;
          }
        }
      }
      // The pipe handles were copied into the extension before the URB, and list[0].Interface with
      // it, is freed.
      ExFreePool(urb);
    }
  }
  ExFreePoolWithTag(config, kTag);
  return status;
}

NTSTATUS Pnp(EXTENSION* ext, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // Every request is counted, but its minor code is stored only while PnpCount is below the
  // array's size in bytes.
  if (ext->State.PnpCount < sizeof ext->State.Pnp) ext->State.Pnp[ext->State.PnpCount] = stack->MinorFunction;
  ++ext->State.PnpCount;
  NTSTATUS status;
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      status = ForwardAndWait(ext, irp);
      // The device is configured only after the lower stack has started, and State.Started
      // reflects the combined result.
      if (NT_SUCCESS(status)) status = StartDevice(ext);
      ext->State.Started = NT_SUCCESS(status);
      return Complete(irp, status);
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
      if (ext->Open) return Complete(irp, STATUS_DEVICE_BUSY);
      break;
    case IRP_MN_STOP_DEVICE:
      ext->State.Started = 0;
      break;
    case IRP_MN_SURPRISE_REMOVAL:
      ext->State.Removed = 1;
      break;
    case IRP_MN_QUERY_CAPABILITIES:
      status = ForwardAndWait(ext, irp);
      if (NT_SUCCESS(status)) stack->Parameters.DeviceCapabilities.Capabilities->SurpriseRemovalOK = 1;
      return Complete(irp, status);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
        auto* list = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kTag));
        // If allocation fails, the request is passed down unchanged.
        if (list) {
          list->Count = 1;
          list->Objects[0] = ext->Self;
          ObReferenceObject(ext->Self);
          // The list carries a referenced pointer to this device object and is handed to whoever
          // sent the request.
          irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(list);
          irp->IoStatus.Status = STATUS_SUCCESS;
        }
      }
      break;
    case IRP_MN_REMOVE_DEVICE: {
      // Aborting both pipes ends any pending read or write before the stack goes away.
      AbortPipe(ext, ext->BulkIn);
      AbortPipe(ext, ext->BulkOut);
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoSkipCurrentIrpStackLocation(irp);
      // The status is taken before the device object, and the extension inside it, are deleted;
      // nothing after IoDeleteDevice touches ext.
      status = IoCallDriver(ext->Lower, irp);
      WCHAR buffer[32];
      UNICODE_STRING link{0, sizeof buffer, buffer};
      RtlUnicodeStringPrintf(&link, u"\\DosDevices\\USBTEST%u", ext->Number);
      IoDeleteSymbolicLink(&link);
      IoDetachDevice(ext->Lower);
      IoDeleteDevice(ext->Self);
      return status;
    }
    default:
      break;
  }
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(ext->Lower, irp);
}

NTSTATUS TransferDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  ExFreePoolWithTag(context, kTag);
  // Completion continues past this routine, so a pended IRP must be marked pending again at this
  // level.
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  return STATUS_SUCCESS;
}

NTSTATUS ReadWrite(EXTENSION* ext, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const bool read = stack->MajorFunction == IRP_MJ_READ;
  const ULONG length = read ? stack->Parameters.Read.Length : stack->Parameters.Write.Length;
  USBD_PIPE_HANDLE pipe = read ? ext->BulkIn : ext->BulkOut;
  // A missing pipe, as after a failed start, or a zero length is refused without reaching the bus.
  if (!pipe || !length) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), kTag));
  if (!urb) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
  RtlZeroMemory(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER));
  urb->UrbHeader.Length = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
  urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  urb->UrbBulkOrInterruptTransfer.PipeHandle = pipe;
  urb->UrbBulkOrInterruptTransfer.TransferFlags = read ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : USBD_SHORT_TRANSFER_OK;
  urb->UrbBulkOrInterruptTransfer.TransferBufferLength = length;
  // Buffered I/O, set in AddDevice, puts the caller's data in SystemBuffer.
  urb->UrbBulkOrInterruptTransfer.TransferBuffer = irp->AssociatedIrp.SystemBuffer;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;
  // The same IRP goes down as an internal URB request, and TransferDone frees the URB whichever
  // way it ends.
  IoSetCompletionRoutine(irp, TransferDone, urb, TRUE, TRUE, TRUE);
  return IoCallDriver(ext->Lower, irp);
}

NTSTATUS DeviceControl(EXTENSION* ext, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  PVOID buffer = irp->AssociatedIrp.SystemBuffer;
  // The output length is passed as the transfer size and replaced by the bytes actually moved,
  // which become the request's Information on success.
  ULONG length = stack->Parameters.DeviceIoControl.OutputBufferLength;
  NTSTATUS status;
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_USBTEST_PORT_STATUS:
      status = ClassRequest(ext, USB_PRINTER_GET_PORT_STATUS, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, buffer, &length);
      return Complete(irp, status, NT_SUCCESS(status) ? length : 0);
    case IOCTL_USBTEST_DEVICE_ID:
      status = ClassRequest(ext, USB_PRINTER_GET_DEVICE_ID, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, buffer, &length);
      return Complete(irp, status, NT_SUCCESS(status) ? length : 0);
    case IOCTL_USBTEST_SOFT_RESET:
      length = 0;
      return Complete(irp, ClassRequest(ext, USB_PRINTER_SOFT_RESET, 0, nullptr, &length));
    case IOCTL_USBTEST_ABORT:
      // The OUT pipe is aborted only if the IN abort succeeds.
      status = AbortPipe(ext, ext->BulkIn);
      if (NT_SUCCESS(status)) status = AbortPipe(ext, ext->BulkOut);
      return Complete(irp, status);
    case IOCTL_USBTEST_LOCATION: {
      KEVENT done;
      KeInitializeEvent(&done, NotificationEvent, FALSE);
      IO_STATUS_BLOCK iosb{};
      // Forwarded as an ordinary device control whose output is written straight into this
      // request's buffer; for port "1.1" it returns 4 bytes.
      PIRP request = IoBuildDeviceIoControlRequest(IOCTL_USBSTACK_QUERY_PORT_LOCATION, ext->Lower, nullptr, 0, buffer,
                                                   length, FALSE, &done, &iosb);
      if (!request) return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
      status = IoCallDriver(ext->Lower, request);
      if (status == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
      return Complete(irp, iosb.Status, iosb.Information);
    }
    case IOCTL_USBTEST_STATE:
      if (length < sizeof(USBTEST_STATE)) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
      RtlCopyMemory(buffer, &ext->State, sizeof(USBTEST_STATE));
      return Complete(irp, STATUS_SUCCESS, sizeof(USBTEST_STATE));
    default:
      return Complete(irp, STATUS_INVALID_PARAMETER);
  }
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<EXTENSION*>(device->DeviceExtension);
  switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
    case IRP_MJ_PNP:
      return Pnp(ext, irp);
    case IRP_MJ_CREATE:
      InterlockedIncrement(&ext->Open);
      return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_CLOSE:
      InterlockedDecrement(&ext->Open);
      return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_CLEANUP:
      return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
      return ReadWrite(ext, irp);
    case IRP_MJ_DEVICE_CONTROL:
      return DeviceControl(ext, irp);
    default:
      return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = STATUS_OBJECT_NAME_COLLISION;
  ULONG n = 0;
  // Tries numbers 1, 2, 3 and so on until a name is free, so the first device is
  // \Device\UsbTest001 with link USBTEST1; any error other than a collision ends the loop.
  while (status == STATUS_OBJECT_NAME_COLLISION) {
    ++n;
    WCHAR buffer[32];
    UNICODE_STRING name{0, sizeof buffer, buffer};
    RtlUnicodeStringPrintf(&name, u"\\Device\\UsbTest%03u", n);
    status = IoCreateDevice(driver, sizeof(EXTENSION), &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (NT_SUCCESS(status)) {
      WCHAR linkBuffer[32];
      UNICODE_STRING link{0, sizeof linkBuffer, linkBuffer};
      RtlUnicodeStringPrintf(&link, u"\\DosDevices\\USBTEST%u", n);
      IoCreateSymbolicLink(&link, &name);
    }
  }
  if (!NT_SUCCESS(status)) return status;
  auto* ext = static_cast<EXTENSION*>(device->DeviceExtension);
  ext->Self = device;
  ext->Number = n;
  ext->Lower = IoAttachDeviceToDeviceStack(device, pdo);
  // Buffered I/O is chosen before DO_DEVICE_INITIALIZING is cleared, so requests never reach a
  // device that is half set up.
  device->Flags |= DO_BUFFERED_IO;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

}  // namespace

extern "C" NTSTATUS UsbTestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  // Every slot from 0 through IRP_MJ_MAXIMUM_FUNCTION goes to Dispatch, which completes any
  // unhandled major code with STATUS_INVALID_DEVICE_REQUEST.
  for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) driver->MajorFunction[i] = Dispatch;
  driver->DriverExtension->AddDevice = AddDevice;
  return STATUS_SUCCESS;
}
