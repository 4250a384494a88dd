// File requests on both devices, the device controls with the parallel status byte, the
// device ID and the device strings, and system control.
#include "lptbridge_private.h"

namespace {

inline PDEVICE_EXTENSION ExtensionOf(PDEVICE_OBJECT device) {
  return static_cast<PDEVICE_EXTENSION>(device->DeviceExtension);
}
// Every dispatch routine branches on this flag: the printer device answers for itself, while a
// port device reaches its printer through AcquirePortPrinter.
inline bool IsPrinter(PDEVICE_EXTENSION ext) { return ext->Flags & DEVICE_FLAG_IS_PRINTER; }
// A port with no PortRecord counts as not parked.
inline bool IsParked(PDEVICE_EXTENSION port) {
  return port->PortRecord && port->PortRecord->State == PortParked;
}

// Bounds both the class request and the allocation. The two-byte length prefix leaves at most 998
// bytes of ID.
constexpr ULONG kDeviceIdReplySize = 1000;

// Answers the printer device's own requests the way its close does.
NTSTATUS CloseLike(PDEVICE_EXTENSION printer, PIRP irp) {
  // The first call on an open handle succeeds and a repeat gives STATUS_NO_SUCH_DEVICE. The open
  // flag is cleared either way.
  NTSTATUS status = (printer->Flags & DEVICE_FLAG_OPEN) ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
  printer->Flags &= ~DEVICE_FLAG_OPEN;
  return CompleteRequest(irp, status);
}

// A removed printer takes precedence over a held one. The status is also stored in the IRP, and
// device control runs Control only when this succeeds.
NTSTATUS CheckDeviceState(PDEVICE_EXTENSION printer, PIRP irp) {
  NTSTATUS status = STATUS_SUCCESS;
  if (printer->Flags & DEVICE_FLAG_REMOVED) {
    status = STATUS_DELETE_PENDING;
  } else if (TestStateFlag(printer, STATE_HELD)) {
    status = STATUS_UNSUCCESSFUL;
  }
  irp->IoStatus.Status = status;
  return status;
}

// The IEEE 1284 device ID: n from the reply's first two bytes (most significant first), the n
// bytes from byte 2 on. The reply buffer is cleared first and n is kept within it, so a stated
// length beyond what the printer sent reads zeros, never past the buffer.
NTSTATUS GetDeviceId(PDEVICE_EXTENSION printer, PUCHAR destination, ULONG capacity, PULONG n) {
  *n = 0;
  auto* reply =
      static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kDeviceIdReplySize, kPoolTag));
  if (!reply) return STATUS_UNSUCCESSFUL;
  RtlZeroMemory(reply, kDeviceIdReplySize);
  ULONG received = kDeviceIdReplySize;
  NTSTATUS status = ClassRequestIn(printer, USB_PRINTER_GET_DEVICE_ID, 0, 1, reply, &received);
  if (NT_SUCCESS(status)) {
    // Two bytes or fewer leave no ID text past the length prefix.
    if (received <= 2) {
      status = STATUS_UNSUCCESSFUL;
    } else {
      // Bytes 00 2A give 42. Bytes FF FF give 65535, which is clipped to 998.
      ULONG length = (ULONG)reply[0] * 256 + reply[1];
      if (length > kDeviceIdReplySize - 2) length = kDeviceIdReplySize - 2;
      *n = length;
      // *n is set even when it does not fit. A size query, with capacity 0 and no destination,
      // therefore learns the length through STATUS_BUFFER_TOO_SMALL, unless the length is 0.
      if (length > capacity) {
        status = STATUS_BUFFER_TOO_SMALL;
      } else if (destination) {
        RtlCopyMemory(destination, reply + 2, length);
      }
    }
  }
  ExFreePoolWithTag(reply, kPoolTag);
  return status;
}

// Manufacturer, product and serial are fetched by the indexes in device-descriptor bytes 14, 15
// and 16. A zero index keeps the two-byte empty descriptor. Each length counts the two-byte
// header, so a length of 2 means no text.
NTSTATUS BuildDeviceStrings(PDEVICE_EXTENSION printer, PUCHAR* block, PULONG size) {
  *block = nullptr;
  *size = 0;
  const UCHAR empty[4] = {2, 3, 0, 0};
  const UCHAR* strings[4] = {empty, empty, empty,
                             empty};  // manufacturer, product, serial, identity
  ULONG lengths[4] = {2, 2, 2, 2};
  PUCHAR fetched[4] = {};
  const UCHAR indexes[3] = {printer->DeviceDescriptor[14], printer->DeviceDescriptor[15],
                            printer->DeviceDescriptor[16]};
  NTSTATUS status = STATUS_SUCCESS;
  // The first failed fetch stops the loop and the whole build. Any buffers already fetched are
  // freed at the end.
  for (int i = 0; i < 3 && NT_SUCCESS(status); ++i) {
    if (!indexes[i]) continue;
    ULONG received = 0;
    status = GetDescriptor(printer->Self, USB_STRING_DESCRIPTOR_TYPE, indexes[i], &fetched[i],
                           &received);
    if (NT_SUCCESS(status)) {
      strings[i] = fetched[i];
      lengths[i] = StringDescriptorLength(fetched[i], received);
    }
  }
  if (NT_SUCCESS(status)) {
    // The identity string: the serial number when mapping by it and the printer has one.
    if (g_Driver.ComMappingBasedOnUSBPort == 0 && indexes[2] && lengths[2] > 2) {
      strings[3] = strings[2];
      lengths[3] = lengths[2];
    } else {
      status = BuildLocationDescriptor(printer, &fetched[3]);
      if (NT_SUCCESS(status)) {
        strings[3] = fetched[3];
        // The location descriptor's length comes from its own first byte.
        lengths[3] = StringDescriptorLength(fetched[3], fetched[3][0]);
      }
    }
  }
  if (NT_SUCCESS(status)) {
    // The total is a two-byte lead, each string's descriptor length (its text plus a two-byte NUL
    // in place of the header), and 6 zero bytes for three empty strings. With every string empty:
    // 2+2+2+2+2+6 = 16.
    const ULONG total = 2 + lengths[0] + lengths[1] + lengths[3] + lengths[2] + 6;
    auto* out = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, total, kPoolTag));
    if (!out) {
      status = STATUS_NO_MEMORY;
    } else {
      RtlZeroMemory(out, total);
      // Byte 0 is set to 7 and byte 1 stays zero. The order is manufacturer, product, identity,
      // the three empty strings, then serial.
      out[0] = 7;
      ULONG at = 2;
      auto put = [&](int i) {
        RtlCopyMemory(out + at, strings[i] + 2, lengths[i] - 2);
        at += lengths[i];  // the text, then its 16-bit NUL
      };
      put(0);
      put(1);
      put(3);
      at += 6;  // three empty strings
      put(2);
      *block = out;
      *size = total;
    }
  }
  // strings[] may point into these buffers, so they are freed only after the block has been
  // copied; this runs on every path.
  for (PUCHAR f : fetched) {
    if (f) ExFreePoolWithTag(f, kPoolTag);
  }
  return status;
}

// buffer is the one system buffer shared by input and output, so input is read before any output
// is written. Information is set only on success; the caller zeroes it on failure.
NTSTATUS Control(PDEVICE_EXTENSION device, PDEVICE_EXTENSION printer, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  auto* buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_PAR_QUERY_INFORMATION: {
      if (out < 1) return STATUS_BUFFER_TOO_SMALL;
      buffer[0] = 0;
      UCHAR portStatus = 0;
      NTSTATUS status = GetPortStatus(printer, &portStatus);
      if (!NT_SUCCESS(status)) return status;
      UCHAR answer = 0;
      // The port status bits are translated one by one. For example 0x28 gives
      // PARALLEL_PAPER_EMPTY only: 0x08 set means on line, and 0x10 is clear.
      if (portStatus & 0x20) answer |= PARALLEL_PAPER_EMPTY;
      if (!(portStatus & 0x08)) answer |= PARALLEL_OFF_LINE;
      if (portStatus & 0x10) answer |= PARALLEL_SELECTED;
      buffer[0] = answer;
      irp->IoStatus.Information = 1;
      return STATUS_SUCCESS;
    }
    case IOCTL_PAR_SET_INFORMATION:
      if (in < 1) return STATUS_BUFFER_TOO_SMALL;
      // Accepts only PARALLEL_INIT and changes no state.
      return buffer[0] == PARALLEL_INIT ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    case IOCTL_PAR_QUERY_DEVICE_ID: {
      if (out == 0) return STATUS_BUFFER_TOO_SMALL;
      ULONG n = 0;
      // With too small a buffer the caller zeroes Information, so the size must come from
      // IOCTL_PAR_QUERY_DEVICE_ID_SIZE.
      NTSTATUS status = GetDeviceId(printer, buffer, out, &n);
      if (NT_SUCCESS(status)) irp->IoStatus.Information = n;
      return status;
    }
    case IOCTL_PAR_QUERY_DEVICE_ID_SIZE: {
      if (out < 4) return STATUS_BUFFER_TOO_SMALL;
      ULONG n = 0;
      NTSTATUS status = GetDeviceId(printer, nullptr, 0, &n);
      // With capacity 0, any non-empty ID makes GetDeviceId report STATUS_BUFFER_TOO_SMALL, which
      // is the expected answer here. n is written as four bytes in host order.
      if (!NT_SUCCESS(status) && status != STATUS_BUFFER_TOO_SMALL) return status;
      RtlCopyMemory(buffer, &n, 4);
      irp->IoStatus.Information = 4;
      return STATUS_SUCCESS;
    }
    case IOCTL_SERIAL_SET_TIMEOUTS: {
      if (in < sizeof(SERIAL_TIMEOUTS)) return STATUS_BUFFER_TOO_SMALL;
      SERIAL_TIMEOUTS t;
      RtlCopyMemory(&t, buffer, sizeof t);
      // Only all three read values at 0xFFFFFFFF are refused. Through a port the time-outs go to
      // both the printer and the port, while reads always come from the printer's copy.
      if (t.ReadIntervalTimeout == 0xFFFFFFFF && t.ReadTotalTimeoutMultiplier == 0xFFFFFFFF &&
          t.ReadTotalTimeoutConstant == 0xFFFFFFFF) {
        return STATUS_INVALID_PARAMETER;
      }
      printer->Timeouts = t;
      if (!IsPrinter(device)) device->Timeouts = t;
      return STATUS_SUCCESS;
    }
    case IOCTL_SERIAL_GET_TIMEOUTS:
      if (out < sizeof(SERIAL_TIMEOUTS)) return STATUS_BUFFER_TOO_SMALL;
      RtlCopyMemory(buffer, &printer->Timeouts, sizeof(SERIAL_TIMEOUTS));
      irp->IoStatus.Information = sizeof(SERIAL_TIMEOUTS);
      return STATUS_SUCCESS;
    // The block is rebuilt on each request and freed afterwards. Too small a buffer gets
    // STATUS_BUFFER_TOO_SMALL with no size reported.
    case IOCTL_USBPAR_GET_DEVICE_STRINGS: {
      PUCHAR block = nullptr;
      ULONG size = 0;
      NTSTATUS status = BuildDeviceStrings(printer, &block, &size);
      if (!NT_SUCCESS(status)) return status;
      if (out < size) {
        status = STATUS_BUFFER_TOO_SMALL;
      } else {
        RtlCopyMemory(buffer, block, size);
        irp->IoStatus.Information = size;
      }
      ExFreePoolWithTag(block, kPoolTag);
      return status;
    }
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

// Each device allows one open handle; a second create gets STATUS_NO_SUCH_DEVICE. A port's first
// open resets the printer's time-outs to a 300000 ms write-total constant. Each successful
// AcquirePortPrinter is matched by the DecrementIoCount below.
NTSTATUS DispatchCreateOnDevice(PDEVICE_OBJECT device, PIRP irp) {
  PDEVICE_EXTENSION ext = ExtensionOf(device);
  if (IsPrinter(ext)) {
    NTSTATUS status = (ext->Flags & DEVICE_FLAG_OPEN) ? STATUS_NO_SUCH_DEVICE : STATUS_SUCCESS;
    ext->Flags |= DEVICE_FLAG_OPEN;
    return CompleteRequest(irp, status);
  }
  PDEVICE_EXTENSION printer = AcquirePortPrinter(ext);
  if (!printer) return CompleteRequest(irp, STATUS_NO_SUCH_DEVICE);
  NTSTATUS status = STATUS_NO_SUCH_DEVICE;
  if (!(ext->Flags & DEVICE_FLAG_OPEN)) {
    ext->Flags |= DEVICE_FLAG_OPEN;
    printer->Timeouts = SERIAL_TIMEOUTS{0, 0, 0, 0, 300000};
    status = STATUS_SUCCESS;
  }
  DecrementIoCount(printer);
  return CompleteRequest(irp, status);
}

NTSTATUS DispatchCleanupOnDevice(PDEVICE_OBJECT device, PIRP irp) {
  PDEVICE_EXTENSION ext = ExtensionOf(device);
  if (IsPrinter(ext)) return CloseLike(ext, irp);
  if (!(ext->Flags & DEVICE_FLAG_OPEN)) return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
  PDEVICE_EXTENSION printer = AcquirePortPrinter(ext);
  if (!printer) return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
  // Both the pending queues and the requests in progress are flushed; the handle stays open for
  // close.
  FlushQueue(printer, &printer->ReadQueue, printer->CurrentRead);
  FlushQueue(printer, &printer->WriteQueue, printer->CurrentWrite);
  DecrementIoCount(printer);
  return CompleteRequest(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchQueryInformationOnDevice(PDEVICE_OBJECT device, PIRP irp) {
  PDEVICE_EXTENSION ext = ExtensionOf(device);
  // The printer device answers for its own handle, as the port does; the query leaves the
  // handle open (answered as a close, it ended the handle's device controls and its veto).
  PDEVICE_EXTENSION printer;
  if (IsPrinter(ext)) {
    printer = ext;
    IncrementIoCount(printer);
  } else {
    printer = AcquirePortPrinter(ext);
    if (!printer) return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  auto* buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
  const ULONG length = stack->Parameters.QueryFile.Length;
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  ULONG_PTR information = 0;
  // The open flag is checked on the device the handle came through. This happens after the printer
  // is acquired, so the decrement below runs on every path.
  if (!(ext->Flags & DEVICE_FLAG_OPEN)) {
    status = STATUS_INVALID_DEVICE_REQUEST;
  } else {
    switch (stack->Parameters.QueryFile.FileInformationClass) {
      // Both classes answer with zeroed records: a file of size 0 at position 0. Other classes get
      // STATUS_INVALID_PARAMETER.
      case FileStandardInformation:
        if (!buffer || length < 24) {
          status = STATUS_BUFFER_TOO_SMALL;
          break;
        }
        RtlZeroMemory(buffer, 24);
        status = STATUS_SUCCESS;
        information = 24;
        break;
      case FilePositionInformation:
        if (!buffer || length < 8) {
          status = STATUS_BUFFER_TOO_SMALL;
          break;
        }
        RtlZeroMemory(buffer, 8);
        status = STATUS_SUCCESS;
        information = 8;
        break;
      default:
        break;
    }
  }
  DecrementIoCount(printer);
  return CompleteRequest(irp, status, information);
}

NTSTATUS DispatchSetInformationOnDevice(PDEVICE_OBJECT device, PIRP irp) {
  PDEVICE_EXTENSION ext = ExtensionOf(device);
  // Allocation and end-of-file requests succeed without any effect; everything else is refused.
  if (IsPrinter(ext) || !(ext->Flags & DEVICE_FLAG_OPEN) || IsParked(ext)) {
    return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
  switch (IoGetCurrentIrpStackLocation(irp)->Parameters.SetFile.FileInformationClass) {
    case FileAllocationInformation:
    case FileEndOfFileInformation:
      return CompleteRequest(irp, STATUS_SUCCESS);
    default:
      return CompleteRequest(irp, STATUS_INVALID_PARAMETER);
  }
}

NTSTATUS DispatchSystemControlOnDevice(PDEVICE_OBJECT device, PIRP irp) {
  PDEVICE_EXTENSION ext = ExtensionOf(device);
  if (IsPrinter(ext)) {
    // The printer device sits on the USB stack and provides no data of its own: the request goes
    // down whatever the handle's state, and the handle stays open.
    IncrementIoCount(ext);
    NTSTATUS status = PassDown(ext->Self, irp);
    DecrementIoCount(ext);
    return status;
  }
  // The status is reset before the request goes down to the printer's Self, and the printer's I/O
  // count is held across PassDown.
  if (!(ext->Flags & DEVICE_FLAG_OPEN)) return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
  PDEVICE_EXTENSION printer = AcquirePortPrinter(ext);
  if (!printer) return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  NTSTATUS status = PassDown(printer->Self, irp);
  DecrementIoCount(printer);
  return status;
}

NTSTATUS DispatchDeviceControlOnDevice(PDEVICE_OBJECT device, PIRP irp) {
  PDEVICE_EXTENSION ext = ExtensionOf(device);
  PDEVICE_EXTENSION printer;
  if (IsPrinter(ext)) {
    printer = ext;
    IncrementIoCount(printer);
  } else {
    printer = AcquirePortPrinter(ext);
    if (!printer) return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
  NTSTATUS status;
  irp->IoStatus.Information = 0;
  if (!(ext->Flags & DEVICE_FLAG_OPEN)) {
    status = STATUS_INVALID_DEVICE_REQUEST;
  } else {
    status = CheckDeviceState(printer, irp);
    if (NT_SUCCESS(status)) status = Control(ext, printer, irp);
  }
  // Clearing Information on failure keeps a partial count from reaching the caller. The IRP is
  // completed before the count is dropped.
  if (!NT_SUCCESS(status)) irp->IoStatus.Information = 0;
  CompleteRequest(irp, status, irp->IoStatus.Information);
  DecrementIoCount(printer);
  return status;
}

// Runs a dispatch routine; on a port device, between EnterPort and LeavePort.
NTSTATUS OnPort(PDEVICE_OBJECT device, PIRP irp, DRIVER_DISPATCH* routine) {
  PDEVICE_EXTENSION ext = ExtensionOf(device);
  if (IsPrinter(ext)) return routine(device, irp);
  // LeavePort is called whether or not EnterPort succeeded.
  NTSTATUS status =
      EnterPort(ext) ? routine(device, irp) : CompleteRequest(irp, STATUS_NO_SUCH_DEVICE);
  LeavePort(ext);
  return status;
}
}  // namespace

// On a port that EnterPort refuses, the close still completes with success. Otherwise ClosePort
// takes over, including its own LeavePort.
NTSTATUS DispatchClose(PDEVICE_OBJECT device, PIRP irp) {
  PDEVICE_EXTENSION ext = ExtensionOf(device);
  if (IsPrinter(ext)) return CloseLike(ext, irp);
  if (!EnterPort(ext)) {
    CompleteRequest(irp, STATUS_SUCCESS);
    LeavePort(ext);
    return STATUS_SUCCESS;
  }
  return ClosePort(ext, irp);  // leaves the port itself: a parked port is deleted by it
}

// Every port request other than close runs between EnterPort and LeavePort through OnPort.
NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
  return OnPort(device, irp, DispatchCreateOnDevice);
}
NTSTATUS DispatchCleanup(PDEVICE_OBJECT device, PIRP irp) {
  return OnPort(device, irp, DispatchCleanupOnDevice);
}
NTSTATUS DispatchQueryInformation(PDEVICE_OBJECT device, PIRP irp) {
  return OnPort(device, irp, DispatchQueryInformationOnDevice);
}
NTSTATUS DispatchSetInformation(PDEVICE_OBJECT device, PIRP irp) {
  return OnPort(device, irp, DispatchSetInformationOnDevice);
}
NTSTATUS DispatchSystemControl(PDEVICE_OBJECT device, PIRP irp) {
  return OnPort(device, irp, DispatchSystemControlOnDevice);
}
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp) {
  return OnPort(device, irp, DispatchDeviceControlOnDevice);
}
