// The bus: physical device objects of plugged devices, plug and play, and the URBs their
// function drivers send down. Bulk and interrupt transfers always pend and complete from the
// device's DPC at dispatch level, as a host controller's do; control requests complete at once.
#include "usbstack/bus.h"

#include <algorithm>
#include <atomic>
#include <deque>

#include "kernel/host.h"
#include "usbstack/usb.h"

namespace usbstack {

namespace {

// One endpoint of the selected configuration, made by describeInterfaces and looked up by handle.
// Requests wait in pending in arrival order, and ServeDpc only serves the front one, so a request
// that cannot be served holds back those behind it. halted is set when ServeDpc stalls a write and
// cleared only by a reset-pipe request; while it is set, transfer refuses new requests on the
// pipe.
struct Pipe {
  USBD_PIPE_HANDLE handle;
  UCHAR address;
  USBD_PIPE_TYPE type;
  ULONG maximumTransferSize;
  bool halted = false;
  // Every request here has CancelTransfer as its cancel routine. Whichever path first clears that
  // routine (IoSetCancelRoutine returning non-null) owns the request and must complete it; the
  // others drop it.
  std::deque<PIRP> pending;
};

// What the bus keeps per physical device object (its extension points here). gone,
// configuration, pipes, nextHandle and nakArmed are guarded by `lock`, a kernel spin lock
// that raises the IRQL and that the lock annotations cannot describe.
struct DeviceState {
  Bus::Port* port = nullptr;
  std::shared_ptr<EmulatedPrinter> printer;
  std::string location;
  KSPIN_LOCK lock = 0;
  bool gone = false;
  UCHAR configuration = 0;
  std::vector<Pipe> pipes;
  // Next value handed out as an interface or pipe handle; only a successful select-configuration
  // advances it, so a new configuration's handles differ from the old ones.
  uintptr_t nextHandle = 0x5000;
  // Queued by transfer and by the printer's change hook, which NakOverDpc's mode change also runs;
  // ServeDpc gets this state as its context.
  KDPC serveDpc;
  KTIMER nakTimer;
  KDPC nakDpc;
  // True while nakTimer is set, so a later ServeDpc run in NAK mode does not set the timer again
  // and push the end of the delay further out.
  bool nakArmed = false;
  // Atomic rather than under lock, since BusDispatch counts it without taking the spin lock.
  std::atomic<int> systemControls{0};
};

// The extension is only pointer-sized (see plug); it holds the DeviceState allocated there, which
// lives until deletePort.
DeviceState* stateOf(PDEVICE_OBJECT pdo) {
  return *static_cast<DeviceState**>(pdo->DeviceExtension);
}

// USBD codes not listed, among them USBD_STATUS_STALL_PID and USBD_STATUS_ENDPOINT_HALTED, map to
// STATUS_UNSUCCESSFUL, so a stalled write reaches the caller as that NT status while the URB keeps
// the exact USBD code.
NTSTATUS ntStatusOf(USBD_STATUS s) {
  switch (s) {
    case USBD_STATUS_SUCCESS:
      return STATUS_SUCCESS;
    case USBD_STATUS_CANCELED:
      return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE:
      return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_BUFFER_TOO_SMALL:
      return STATUS_INVALID_PARAMETER;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

// A submit-URB request carries its URB in Argument1 of the current stack location; it may be null,
// which submitUrb checks before anything else.
PURB urbOf(PIRP irp) {
  return static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
}

// Records the USBD code in the URB, when there is one, and the matching NT status in the IRP, then
// completes it. The caller must own the IRP: out of any pipe queue, its cancel routine cleared.
// The NT status is returned so dispatch paths can return it directly.
NTSTATUS finish(PIRP irp, PURB urb, USBD_STATUS usbd, ULONG_PTR information = 0) {
  if (urb) urb->UrbHeader.Status = usbd;
  NTSTATUS status = ntStatusOf(usbd);
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

Pipe* findPipe(DeviceState* s, USBD_PIPE_HANDLE handle) {
  for (auto& p : s->pipes) {
    if (p.handle == handle) return &p;
  }
  return nullptr;
}

// Entered with the cancel spin lock held. It is released before the device lock is taken because
// transfer takes the device lock first and the cancel spin lock second; holding both here in the
// other order could deadlock. The request may already be out of every queue when ServeDpc or
// drainLocked popped it but found the routine gone; the search then finds nothing and this routine
// still completes it.
void CancelTransfer(PDEVICE_OBJECT pdo, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  DeviceState* s = stateOf(pdo);
  KIRQL irql;
  KeAcquireSpinLock(&s->lock, &irql);
  for (auto& p : s->pipes) {
    auto it = std::find(p.pending.begin(), p.pending.end(), irp);
    if (it != p.pending.end()) p.pending.erase(it);
  }
  KeReleaseSpinLock(&s->lock, irql);
  PURB urb = urbOf(irp);
  urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
  finish(irp, urb, USBD_STATUS_CANCELED);
}

// Takes the requests of a pipe (or of all pipes) whose cancel routine this path removes first;
// called with the lock held.
void drainLocked(Pipe& pipe, std::vector<PIRP>* out) {
  while (!pipe.pending.empty()) {
    PIRP irp = pipe.pending.front();
    pipe.pending.pop_front();
    if (IoSetCancelRoutine(irp, nullptr)) out->push_back(irp);  // else its cancel routine has it
  }
}

// A completion gathered by ServeDpc while it holds the device lock. Completing only after the lock
// is released matters because a completion routine may submit the next transfer at once, and
// transfer takes the same spin lock.
struct Done {
  PIRP irp;
  USBD_STATUS status;
  ULONG length;
};

// Moves data between pending transfers and the device; runs at dispatch level.
void ServeDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* s = static_cast<DeviceState*>(context);
  std::vector<Done> done;
  KeAcquireSpinLockAtDpcLevel(&s->lock);
  // Read once per run; a later mode change takes effect when the change hook queues the DPC again.
  const DataMode mode = s->printer->dataMode();
  for (auto& pipe : s->pipes) {
    // The direction bit of the endpoint address: 0x82 is an IN pipe, 0x01 an OUT pipe.
    const bool in = pipe.address & USB_ENDPOINT_DIRECTION_MASK;
    while (!pipe.pending.empty()) {
      PIRP irp = pipe.pending.front();
      auto& transfer = urbOf(irp)->UrbBulkOrInterruptTransfer;
      if (s->gone) {
        // handled by the unplug
        break;
      }
      if (in) {
        // Reads are served only on bulk IN pipes and only while the printer has data; interrupt IN
        // requests stay queued until they are aborted, cancelled or the device is unplugged.
        if (pipe.type != UsbdPipeTypeBulk || s->printer->readable() == 0) break;
      } else if (mode == DataMode::Nak) {
        if (s->printer->nakFor().count() > 0 && !s->nakArmed) {
          s->nakArmed = true;
          LARGE_INTEGER due;
          // A negative due time is relative, in 100-nanosecond units: a 250 ms delay gives
          // -2,500,000.
          due.QuadPart = -10000LL * s->printer->nakFor().count();
          KeSetTimer(&s->nakTimer, due, &s->nakDpc);
        }
        break;
      }
      // Popped before the cancel routine is cleared; if clearing fails, the cancel routine finds
      // nothing in the queue and completes the request itself.
      pipe.pending.pop_front();
      if (!IoSetCancelRoutine(irp, nullptr)) continue;  // being cancelled: its routine completes it
      if (in) {
        // give copies at most the request's length and removes what it copied: a 64-byte read with
        // 10 bytes readable completes with 10.
        ULONG n = static_cast<ULONG>(s->printer->give(
            static_cast<uint8_t*>(transfer.TransferBuffer), transfer.TransferBufferLength));
        done.push_back({irp, USBD_STATUS_SUCCESS, n});
      } else if (mode == DataMode::Stall) {
        // The pipe is marked halted and this write fails; the loop goes on, so every write queued
        // on the pipe fails the same way in this run, and new ones are refused by transfer until
        // the pipe is reset.
        pipe.halted = true;
        done.push_back({irp, USBD_STATUS_STALL_PID, 0});
      } else {
        // A write is always taken whole and reports its full length.
        s->printer->take(static_cast<const uint8_t*>(transfer.TransferBuffer),
                         transfer.TransferBufferLength);
        done.push_back({irp, USBD_STATUS_SUCCESS, transfer.TransferBufferLength});
      }
    }
  }
  KeReleaseSpinLockFromDpcLevel(&s->lock);
  for (const auto& d : done) {
    PURB urb = urbOf(d.irp);
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = d.length;
    finish(d.irp, urb, d.status, d.length);
  }
}

// The NAK delay has passed. nakArmed is cleared under the lock so a later NAK period can arm the
// timer again; the mode change comes after the lock is released because it runs the printer's
// change hook, which queues ServeDpc.
void NakOverDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* s = static_cast<DeviceState*>(context);
  KeAcquireSpinLockAtDpcLevel(&s->lock);
  s->nakArmed = false;
  KeReleaseSpinLockFromDpcLevel(&s->lock);
  s->printer->setDataMode(DataMode::Take);  // its hook queues the serving DPC
}

// Copies as much of data as the caller's buffer holds and writes back the copied count: an 8-byte
// request for an 18-byte descriptor copies 8 and leaves the length at 8. A zero length with no
// buffer copies nothing and succeeds.
NTSTATUS copyOut(PURB urb, ULONG* length, PVOID buffer, const std::vector<uint8_t>& data,
                 PIRP irp) {
  if (*length && !buffer) return finish(irp, urb, USBD_STATUS_INVALID_PARAMETER);
  ULONG n = std::min<ULONG>(*length, static_cast<ULONG>(data.size()));
  if (n) std::memcpy(buffer, data.data(), n);
  *length = n;
  return finish(irp, urb, USBD_STATUS_SUCCESS);
}

// Unknown descriptor types and absent descriptors (an index beyond the configurations, a missing
// string) end with a stall and zero length, as a device stalls its control endpoint.
NTSTATUS getDescriptor(DeviceState* s, PIRP irp, PURB urb) {
  auto& r = urb->UrbControlDescriptorRequest;
  std::optional<std::vector<uint8_t>> data;
  switch (r.DescriptorType) {
    case USB_DEVICE_DESCRIPTOR_TYPE:
      data = s->printer->deviceDescriptor();
      break;
    case USB_CONFIGURATION_DESCRIPTOR_TYPE:
      data = s->printer->configurationDescriptor(r.Index);
      break;
    case USB_STRING_DESCRIPTOR_TYPE:
      data = s->printer->stringDescriptor(r.Index, r.LanguageId);
      break;
    default:
      break;
  }
  if (!data) {
    r.TransferBufferLength = 0;
    return finish(irp, urb, USBD_STATUS_STALL_PID);
  }
  return copyOut(urb, &r.TransferBufferLength, r.TransferBuffer, *data, irp);
}

// Each printer-class request is matched by direction and code; any other combination, including a
// known code sent the wrong way, stalls with zero length.
NTSTATUS classRequest(DeviceState* s, PIRP irp, PURB urb) {
  auto& r = urb->UrbControlVendorClassRequest;
  const bool in = r.TransferFlags & USBD_TRANSFER_DIRECTION_IN;
  if (in && r.Request == USB_PRINTER_GET_DEVICE_ID) {
    return copyOut(urb, &r.TransferBufferLength, r.TransferBuffer, s->printer->deviceIdReply(),
                   irp);
  }
  if (in && r.Request == USB_PRINTER_GET_PORT_STATUS) {
    return copyOut(urb, &r.TransferBufferLength, r.TransferBuffer, {s->printer->portStatus()}, irp);
  }
  if (!in && r.Request == USB_PRINTER_SOFT_RESET) {
    s->printer->softReset();
    r.TransferBufferLength = 0;
    return finish(irp, urb, USBD_STATUS_SUCCESS);
  }
  r.TransferBufferLength = 0;
  return finish(irp, urb, USBD_STATUS_STALL_PID);
}

// Fills the caller's interface records from the configuration and makes a pipe for each of their
// endpoints, numbering handles from *handle on.
USBD_STATUS describeInterfaces(const Configuration& config, PURB urb, uintptr_t* handle,
                               std::vector<Pipe>* pipes) {
  auto* base = reinterpret_cast<PUCHAR>(urb);
  // Interface records follow the fixed part of the select-configuration URB, each of its own
  // Length, until the URB's header length is used up.
  size_t offset = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
  while (offset + sizeof(USBD_INTERFACE_INFORMATION) <= urb->UrbHeader.Length) {
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(base + offset);
    if (info->Length < sizeof(USBD_INTERFACE_INFORMATION) ||
        offset + info->Length > urb->UrbHeader.Length) {
      return USBD_STATUS_INVALID_PARAMETER;
    }
    auto found =
        std::find_if(config.interfaces.begin(), config.interfaces.end(), [&](const Interface& i) {
          return i.number == info->InterfaceNumber && i.alternate == info->AlternateSetting;
        });
    if (found == config.interfaces.end()) return USBD_STATUS_INVALID_PARAMETER;
    // The structure already holds one pipe record; each further sizeof(USBD_PIPE_INFORMATION) in
    // Length makes room for one more, so a record of the structure plus one pipe record has room
    // for 2 endpoints.
    const size_t room =
        1 + (info->Length - sizeof(USBD_INTERFACE_INFORMATION)) / sizeof(USBD_PIPE_INFORMATION);
    if (found->endpoints.size() > room) return USBD_STATUS_BUFFER_TOO_SMALL;
    info->Class = found->interfaceClass;
    info->SubClass = found->subClass;
    info->Protocol = found->protocol;
    // The interface handle and then each pipe handle take successive numbers: from 0x5000, an
    // interface with two endpoints gets 0x5000, its pipes 0x5001 and 0x5002, and *handle ends at
    // 0x5003.
    info->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>((*handle)++);
    info->NumberOfPipes = static_cast<ULONG>(found->endpoints.size());
    for (size_t k = 0; k < found->endpoints.size(); ++k) {
      const Endpoint& e = found->endpoints[k];
      USBD_PIPE_INFORMATION& p = info->Pipes[k];
      // The caller must preset each pipe's MaximumTransferSize between 1 and
      // USBD_MAXIMUM_TRANSFER_SIZE; transfer later refuses longer requests on that pipe.
      if (p.MaximumTransferSize == 0 || p.MaximumTransferSize > USBD_MAXIMUM_TRANSFER_SIZE) {
        return USBD_STATUS_INVALID_PARAMETER;
      }
      p.MaximumPacketSize = e.maxPacketSize;
      p.EndpointAddress = e.address;
      p.Interval = e.interval;
      // Any endpoint not marked interrupt in its attributes becomes a bulk pipe.
      p.PipeType = (e.attributes & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_INTERRUPT
                       ? UsbdPipeTypeInterrupt
                       : UsbdPipeTypeBulk;
      p.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>((*handle)++);
      pipes->push_back({p.PipeHandle, e.address, p.PipeType, p.MaximumTransferSize, false, {}});
    }
    offset += info->Length;
    // Records that fill the URB exactly end the walk; a leftover tail shorter than one record is
    // left to the loop condition, which ignores it.
    if (offset == urb->UrbHeader.Length) break;
  }
  return USBD_STATUS_SUCCESS;
}

// The device takes the new configuration's pipes (none: unconfigured) unless transfers are still
// pending on the old ones; nextHandle 0 keeps the handle count.
bool replacePipes(DeviceState* s, std::vector<Pipe> pipes, UCHAR configuration,
                  uintptr_t nextHandle) {
  KIRQL irql;
  KeAcquireSpinLock(&s->lock, &irql);
  // Pending requests live inside the Pipe queues, so replacing the vector while any is queued
  // would destroy queues that cancel routines and ServeDpc still search.
  const bool busy = std::any_of(s->pipes.begin(), s->pipes.end(),
                                [](const Pipe& p) { return !p.pending.empty(); });
  if (!busy) {
    s->pipes = std::move(pipes);
    s->configuration = configuration;
    if (nextHandle != 0) s->nextHandle = nextHandle;
  }
  KeReleaseSpinLock(&s->lock, irql);
  return !busy;
}

NTSTATUS selectConfiguration(DeviceState* s, PIRP irp, PURB urb) {
  auto& r = urb->UrbSelectConfiguration;
  // Without a descriptor the device is unconfigured: all pipes go, which fails while any transfer
  // is pending.
  if (!r.ConfigurationDescriptor) {  // unconfigure
    const bool done = replacePipes(s, {}, 0, 0);
    r.ConfigurationHandle = nullptr;
    return finish(irp, urb, done ? USBD_STATUS_SUCCESS : USBD_STATUS_INVALID_PARAMETER);
  }
  const size_t fixed = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
  if (urb->UrbHeader.Length < fixed + sizeof(USBD_INTERFACE_INFORMATION)) {
    return finish(irp, urb, USBD_STATUS_INVALID_PARAMETER);
  }
  // The configuration is matched by the caller's bConfigurationValue, not by position.
  const UCHAR value = r.ConfigurationDescriptor->bConfigurationValue;
  const auto& configs = s->printer->description().configurations;
  auto config = std::find_if(configs.begin(), configs.end(),
                             [&](const Configuration& c) { return c.value == value; });
  if (config == configs.end()) return finish(irp, urb, USBD_STATUS_INVALID_PARAMETER);

  std::vector<Pipe> pipes;
  // Handles are numbered on a local copy that replacePipes commits only when the new pipes are
  // installed, so a refused request uses up no handles.
  uintptr_t handle = s->nextHandle;
  if (USBD_STATUS refused = describeInterfaces(*config, urb, &handle, &pipes);
      refused != USBD_STATUS_SUCCESS) {
    return finish(irp, urb, refused);
  }
  if (!replacePipes(s, std::move(pipes), value, handle)) {
    return finish(irp, urb, USBD_STATUS_INVALID_PARAMETER);  // transfers still on the old pipes
  }
  // Derived from the configuration value: value 1 gives 0x4001.
  r.ConfigurationHandle =
      reinterpret_cast<USBD_CONFIGURATION_HANDLE>(static_cast<uintptr_t>(0x4000 + value));
  return finish(irp, urb, USBD_STATUS_SUCCESS);
}

// Abort takes every queued request off the pipe and completes each as cancelled, after the lock is
// released and before the abort itself completes; reset only clears halted. Both succeed on any
// known handle.
NTSTATUS pipeRequest(DeviceState* s, PIRP irp, PURB urb) {
  std::vector<PIRP> aborted;
  KIRQL irql;
  KeAcquireSpinLock(&s->lock, &irql);
  Pipe* pipe = findPipe(s, urb->UrbPipeRequest.PipeHandle);
  if (pipe) {
    if (urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE)
      drainLocked(*pipe, &aborted);
    else
      pipe->halted = false;
  }
  KeReleaseSpinLock(&s->lock, irql);
  if (!pipe) return finish(irp, urb, USBD_STATUS_INVALID_PIPE_HANDLE);
  for (PIRP a : aborted) {
    PURB u = urbOf(a);
    u->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
    finish(a, u, USBD_STATUS_CANCELED);
  }
  return finish(irp, urb, USBD_STATUS_SUCCESS);
}

// Checks and queueing happen under the device lock. A zero-length transfer that passes the checks
// completes at once without being queued.
NTSTATUS transfer(DeviceState* s, PIRP irp, PURB urb) {
  auto& t = urb->UrbBulkOrInterruptTransfer;
  if (t.TransferBufferLength && !t.TransferBuffer)
    return finish(irp, urb, USBD_STATUS_INVALID_PARAMETER);
  KIRQL irql;
  KeAcquireSpinLock(&s->lock, &irql);
  Pipe* pipe = findPipe(s, t.PipeHandle);
  // Gone is checked again under the lock: an unplug between submitUrb's look and here has drained
  // the pipes already, and a transfer queued after it would wait for ever.
  USBD_STATUS refuse = s->gone ? USBD_STATUS_DEVICE_GONE
                       : !pipe ? USBD_STATUS_INVALID_PIPE_HANDLE
                       : t.TransferBufferLength > pipe->maximumTransferSize
                           ? USBD_STATUS_INVALID_PARAMETER
                       : pipe->halted ? USBD_STATUS_ENDPOINT_HALTED
                                      : USBD_STATUS_SUCCESS;
  if (refuse != USBD_STATUS_SUCCESS) {
    KeReleaseSpinLock(&s->lock, irql);
    t.TransferBufferLength = 0;
    return finish(irp, urb, refuse);
  }
  if (t.TransferBufferLength == 0) {
    KeReleaseSpinLock(&s->lock, irql);
    return finish(irp, urb, USBD_STATUS_SUCCESS);
  }
  // Marked pending before anyone else can complete it; from here the function must return
  // STATUS_PENDING, even when it completes the request itself below.
  IoMarkIrpPending(irp);
  urb->UrbHeader.Status = USBD_STATUS_PENDING;
  pipe->pending.push_back(irp);
  KIRQL cancelIrql;
  IoAcquireCancelSpinLock(&cancelIrql);
  // The routine is set and Cancel read under the cancel spin lock: a cancel that came before the
  // routine existed did not call it, so the request is taken back here. A later cancel calls
  // CancelTransfer, which waits for the device lock and then finds the request queued.
  IoSetCancelRoutine(irp, CancelTransfer);
  bool cancelled = irp->Cancel && IoSetCancelRoutine(irp, nullptr);
  IoReleaseCancelSpinLock(cancelIrql);
  if (cancelled) {
    // The device lock is still held, so the request just pushed is still at the back.
    pipe->pending.pop_back();
  } else {
    // Queued while the lock is held: once it is released an unplug may end the transfer, its
    // driver's removal may finish and the device state go.
    KeInsertQueueDpc(&s->serveDpc, nullptr, nullptr);
  }
  KeReleaseSpinLock(&s->lock, irql);
  if (cancelled) {
    t.TransferBufferLength = 0;
    finish(irp, urb, USBD_STATUS_CANCELED);
  }
  return STATUS_PENDING;
}

// The gone check answers early without keeping the lock; transfer repeats it under the lock. Each
// function requires the header length to equal its structure's size, except select-configuration,
// whose length varies with its interface records.
NTSTATUS submitUrb(PDEVICE_OBJECT pdo, PIRP irp) {
  DeviceState* s = stateOf(pdo);
  PURB urb = urbOf(irp);
  if (!urb) return finish(irp, nullptr, USBD_STATUS_INVALID_PARAMETER);
  KIRQL irql;
  KeAcquireSpinLock(&s->lock, &irql);
  const bool gone = s->gone;
  KeReleaseSpinLock(&s->lock, irql);
  if (gone) return finish(irp, urb, USBD_STATUS_DEVICE_GONE);
  const USHORT length = urb->UrbHeader.Length;
  switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
      if (length != sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST)) break;
      return getDescriptor(s, irp, urb);
    case URB_FUNCTION_CLASS_INTERFACE:
      if (length != sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST)) break;
      return classRequest(s, irp, urb);
    case URB_FUNCTION_SELECT_CONFIGURATION:
      return selectConfiguration(s, irp, urb);
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_RESET_PIPE:
      if (length != sizeof(struct _URB_PIPE_REQUEST)) break;
      return pipeRequest(s, irp, urb);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
      if (length != sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER)) break;
      return transfer(s, irp, urb);
    default:
      return finish(irp, urb, USBD_STATUS_INVALID_URB_FUNCTION);
  }
  return finish(irp, urb, USBD_STATUS_INVALID_PARAMETER);  // a header length that does not fit
}

NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Each state change listed simply succeeds; transfers, DPCs and device state are ended by unplug
// and deletePort instead.
NTSTATUS BusPnp(PDEVICE_OBJECT pdo, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      return complete(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_CAPABILITIES: {
      PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
      // Size and Version must match what sendPnp fills in, so the fields set below lie within the
      // caller's structure.
      if (!caps || caps->Size < sizeof(DEVICE_CAPABILITIES) || caps->Version != 1) {
        return complete(irp, STATUS_UNSUCCESSFUL);
      }
      caps->Removable = 1;
      caps->Address = stateOf(pdo)->port ? 1 : 0;
      return complete(irp, STATUS_SUCCESS);
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      // Answered only when no driver above has filled in a list; the list and its reference on the
      // physical device object pass to the sender, which dereferences and frees them.
      if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation &&
          irp->IoStatus.Information == 0) {
        auto* list = static_cast<PDEVICE_RELATIONS>(
            ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), PoolTag("UsbB")));
        if (!list) return complete(irp, STATUS_INSUFFICIENT_RESOURCES);
        list->Count = 1;
        list->Objects[0] = pdo;
        ObReferenceObject(pdo);
        return complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(list));
      }
      return complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    default:
      return complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);  // left as it came
  }
}

NTSTATUS BusDispatch(PDEVICE_OBJECT pdo, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MajorFunction) {
    case IRP_MJ_PNP:
      return BusPnp(pdo, irp);
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
      if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB)
        return submitUrb(pdo, irp);
      return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    case IRP_MJ_DEVICE_CONTROL:
      if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_USBSTACK_QUERY_PORT_LOCATION) {
        const std::string& location = stateOf(pdo)->location;
        // Counts the terminating zero: a location "1-2" needs 4 bytes.
        const ULONG needed = static_cast<ULONG>(location.size() + 1);
        if (stack->Parameters.DeviceIoControl.OutputBufferLength < needed ||
            !irp->AssociatedIrp.SystemBuffer) {
          return complete(irp, STATUS_BUFFER_TOO_SMALL);
        }
        std::memcpy(irp->AssociatedIrp.SystemBuffer, location.c_str(), needed);
        return complete(irp, STATUS_SUCCESS, needed);
      }
      return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    case IRP_MJ_POWER:
      return complete(irp, STATUS_SUCCESS);
    case IRP_MJ_SYSTEM_CONTROL:
      // No data provider here: the request ends as it came, as a bus driver's does.
      ++stateOf(pdo)->systemControls;
      return complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    default:
      return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

// Wakes the waiter in sendPnp and stops completion here, since sendPnp allocated the request and
// reads its status before freeing it with IoFreeIrp.
NTSTATUS PnpDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

// A plugged device. Its plug-and-play requests go one at a time under pnpLock; its state
// below changes only with pnpLock held, and is read and written under lock, so that the
// bus's listing sees it without waiting for a request in progress.
struct Bus::Port {
  // Assigned under the bus lock from nextId_ in plug; ids are not reused.
  uint32_t id = 0;
  std::string location;
  std::shared_ptr<EmulatedPrinter> printer;
  // Set before the port is listed on the bus, freed by deletePort.
  PDEVICE_OBJECT pdo = nullptr;
  DeviceState* state = nullptr;
  platform::sync::Mutex pnpLock VT_ACQUIRED_BEFORE(lock);
  mutable platform::sync::Mutex lock;
  bool stack VT_GUARDED_BY(lock) = false;  // a function driver's device sits on the physical device
  bool started VT_GUARDED_BY(lock) = false;
  // Cleared first by unplug, so devices() stops listing the port and plug lets a new device take
  // its location while the old port may still wait for its stack to close.
  bool present VT_GUARDED_BY(lock) = true;
  // Stays STATUS_PENDING until a start is tried; STATUS_NO_SUCH_DEVICE when AddDevice succeeded
  // without attaching a device.
  NTSTATUS startStatus VT_GUARDED_BY(lock) = STATUS_PENDING;
  // One entry per sendPnp call: the minor code and the status it came back with.
  std::vector<PnpStep> log VT_GUARDED_BY(lock);

  bool stacked() const VT_EXCLUDES(lock) {
    platform::sync::LockGuard hold(lock);
    return stack;
  }
  bool isStarted() const VT_EXCLUDES(lock) {
    platform::sync::LockGuard hold(lock);
    return started;
  }
};

namespace {

// Sends one plug-and-play request to the top of the stack, so the function driver sees it before
// BusPnp, and waits for it. The status starts as STATUS_NOT_SUPPORTED, which a request no driver
// handles keeps. caps lives on this frame, which holds because nothing returns before completion.
NTSTATUS sendPnp(Bus::Port* port, UCHAR minor, ULONG parameter = 0) VT_REQUIRES(port->pnpLock) {
  PDEVICE_OBJECT top = IoGetAttachedDevice(port->pdo);
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  DEVICE_CAPABILITIES caps{};
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = minor;
  if (minor == IRP_MN_QUERY_CAPABILITIES) {
    caps.Size = sizeof caps;
    caps.Version = 1;
    caps.Address = caps.UINumber = 0xFFFFFFFF;
    next->Parameters.DeviceCapabilities.Capabilities = &caps;
  } else if (minor == IRP_MN_QUERY_DEVICE_RELATIONS) {
    next->Parameters.QueryDeviceRelations.Type = static_cast<DEVICE_RELATION_TYPE>(parameter);
  }
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // Called on success, error and cancel alike, so the wait always ends.
  IoSetCompletionRoutine(irp, PnpDone, &done, TRUE, TRUE, TRUE);
  if (IoCallDriver(top, irp) == STATUS_PENDING)
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = irp->IoStatus.Status;
  // A returned relations list only counts through its status; its references are dropped and its
  // memory freed here.
  if (minor == IRP_MN_QUERY_DEVICE_RELATIONS && NT_SUCCESS(status) && irp->IoStatus.Information) {
    auto* list = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
    for (ULONG i = 0; i < list->Count; ++i) ObDereferenceObject(list->Objects[i]);
    ExFreePool(list);
  }
  IoFreeIrp(irp);
  {
    platform::sync::LockGuard hold(port->lock);
    port->log.push_back({minor, status});
  }
  return status;
}

// Sends nothing when no function driver is attached, so a second call, as the deferred unplug or
// the destructor may make, has no effect.
void sendRemove(Bus::Port* port) VT_REQUIRES(port->pnpLock) {
  if (!port->stacked()) return;
  sendPnp(port, IRP_MN_REMOVE_DEVICE);
  platform::sync::LockGuard hold(port->lock);
  port->stack = false;
  port->started = false;
}

}  // namespace

Bus::Bus(PDRIVER_OBJECT functionDriver) : functionDriver_(functionDriver) {
  busDriver_ = kernel::createBusDriver("UsbBus");
  for (auto& f : busDriver_->MajorFunction) f = BusDispatch;
}

Bus::~Bus() {
  // Ids are copied under lock_ because unplug and deletePort take lock_ themselves and erase from
  // ports_.
  std::vector<uint32_t> ids;
  {
    platform::sync::LockGuard hold(lock_);
    for (auto& p : ports_) ids.push_back(p->id);
  }
  for (uint32_t id : ids) {
    unplug(id);  // if it is still plugged
    // unplug may leave the port waiting for its stack to close; it is still found then, and is
    // removed and deleted at once.
    if (std::shared_ptr<Port> port =
            find(id)) {  // handles still open: remove anyway, the bus goes away
      {
        platform::sync::LockGuard pnp(port->pnpLock);
        sendRemove(port.get());
      }
      deletePort(port.get());
    }
  }
  kernel::settle();
  kernel::deleteBusDriver(busDriver_);
}

// The shared pointer keeps the Port object alive for the caller after deletePort has erased it
// from ports_.
std::shared_ptr<Bus::Port> Bus::find(uint32_t id) const {
  platform::sync::LockGuard hold(lock_);
  for (auto& p : ports_) {
    if (p->id == id) return p;
  }
  return nullptr;
}

NTSTATUS Bus::plug(std::shared_ptr<EmulatedPrinter> printer, const std::string& location,
                   uint32_t* id) {
  // The location and its terminating zero must fit within USBSTACK_PORT_LOCATION_SIZE.
  if (!printer || location.empty() || location.size() >= USBSTACK_PORT_LOCATION_SIZE)
    return STATUS_INVALID_PARAMETER;
  auto held = std::make_shared<Port>();
  Port* p = held.get();
  {
    platform::sync::LockGuard hold(lock_);
    // Only present ports hold their location; one still being torn down after an unplug does not
    // block a new device.
    for (auto& other : ports_) {
      platform::sync::LockGuard fields(other->lock);
      if (other->location == location && other->present) return STATUS_OBJECT_NAME_COLLISION;
    }
    p->id = nextId_++;
  }
  p->location = location;
  p->printer = printer;
  PDEVICE_OBJECT pdo = nullptr;
  NTSTATUS status = STATUS_OBJECT_NAME_COLLISION;
  // Tries numbered names until one is free: UsbBusPort001, then UsbBusPort002 if the first exists;
  // %03u widens past 999. Stops at 9999 or on any other failure, and the id taken above stays
  // used.
  for (int n = 1; status == STATUS_OBJECT_NAME_COLLISION && n < 10000; ++n) {
    WCHAR buffer[40];
    UNICODE_STRING name{0, sizeof buffer, buffer};
    RtlUnicodeStringPrintf(&name, u"\\Device\\UsbBusPort%03u", static_cast<unsigned>(n));
    status = IoCreateDevice(busDriver_, sizeof(DeviceState*), &name, FILE_DEVICE_UNKNOWN, 0, FALSE,
                            &pdo);
  }
  if (!NT_SUCCESS(status)) return status;
  // All device state is set up before DO_DEVICE_INITIALIZING is cleared and the port is listed.
  auto* state = new DeviceState;
  state->port = p;
  state->printer = printer;
  state->location = location;
  KeInitializeSpinLock(&state->lock);
  KeInitializeDpc(&state->serveDpc, ServeDpc, state);
  KeInitializeTimer(&state->nakTimer);
  KeInitializeDpc(&state->nakDpc, NakOverDpc, state);
  *static_cast<DeviceState**>(pdo->DeviceExtension) = state;
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  p->pdo = pdo;
  p->state = state;
  // A change to the printer's data or mode queues ServeDpc, which retries the waiting transfers.
  printer->setChangeHook([state] { KeInsertQueueDpc(&state->serveDpc, nullptr, nullptr); });
  platform::sync::LockGuard pnp(p->pnpLock);  // before it is listed: an unplug waits for the start
  {
    platform::sync::LockGuard hold(lock_);
    ports_.push_back(std::move(held));
  }
  *id = p->id;

  status = functionDriver_->DriverExtension->AddDevice
               ? functionDriver_->DriverExtension->AddDevice(functionDriver_, pdo)
               : STATUS_NOT_SUPPORTED;
  // Only an attached device counts as a stack, even when AddDevice reports success.
  const bool stack = pdo->AttachedDevice != nullptr;
  {
    platform::sync::LockGuard fields(p->lock);
    p->stack = stack;
    if (!NT_SUCCESS(status) || !stack)
      p->startStatus = NT_SUCCESS(status) ? STATUS_NO_SUCH_DEVICE : status;
  }
  if (!NT_SUCCESS(status) || !stack) return NT_SUCCESS(status) ? STATUS_NO_SUCH_DEVICE : status;
  // A failed start removes the function driver's device again; the port stays listed with the
  // failure in startStatus.
  status = sendPnp(p, IRP_MN_START_DEVICE);
  {
    platform::sync::LockGuard fields(p->lock);
    p->startStatus = status;
  }
  if (!NT_SUCCESS(status)) {
    sendRemove(p);
    return status;
  }
  {
    platform::sync::LockGuard fields(p->lock);
    p->started = true;
  }
  // Sent only after a successful start; their results reach only the log.
  sendPnp(p, IRP_MN_QUERY_CAPABILITIES);
  sendPnp(p, IRP_MN_QUERY_DEVICE_RELATIONS, TargetDeviceRelation);
  return STATUS_SUCCESS;
}

// The hook is cleared first so the printer no longer queues ServeDpc, then the timer and queued
// DPCs are dropped, and only after settle are the device object and state freed. The port leaves
// ports_ last, so find may still return it meanwhile.
void Bus::deletePort(Port* port) {
  port->printer->setChangeHook(nullptr);
  KeCancelTimer(&port->state->nakTimer);
  KeRemoveQueueDpc(&port->state->serveDpc);
  KeRemoveQueueDpc(&port->state->nakDpc);
  kernel::settle();
  IoDeleteDevice(port->pdo);
  delete port->state;
  platform::sync::LockGuard hold(lock_);
  ports_.erase(
      std::remove_if(ports_.begin(), ports_.end(), [&](const auto& p) { return p.get() == port; }),
      ports_.end());
}

NTSTATUS Bus::unplug(uint32_t id) {
  std::shared_ptr<Port> held = find(id);
  Port* port = held.get();
  if (!port) return STATUS_NO_SUCH_DEVICE;
  platform::sync::UniqueLock pnp(port->pnpLock);
  {
    platform::sync::LockGuard fields(port->lock);
    // present is read and cleared under pnpLock, so of two concurrent callers only one goes on.
    if (!port->present) return STATUS_NO_SUCH_DEVICE;  // unplugged by another caller meanwhile
    port->present = false;
  }
  // The device is gone: what was on its pipes ends now.
  std::vector<PIRP> ended;
  KIRQL irql;
  KeAcquireSpinLock(&port->state->lock, &irql);
  // gone is set in the same locked step that drains the pipes, so transfer, which checks gone
  // under this lock, can queue nothing behind the drain.
  port->state->gone = true;
  for (auto& pipe : port->state->pipes) drainLocked(pipe, &ended);
  KeReleaseSpinLock(&port->state->lock, irql);
  for (PIRP irp : ended) {
    PURB urb = urbOf(irp);
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
    KIRQL old;
    // Completed at dispatch level, as ServeDpc completes transfers.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    finish(irp, urb, USBD_STATUS_DEVICE_GONE);
    KeLowerIrql(old);
  }
  // Without a function driver nothing can hold the device open, so the port is deleted at once.
  if (!port->stacked()) {
    pnp.unlock();
    deletePort(port);
    return STATUS_SUCCESS;
  }
  if (port->isStarted()) sendPnp(port, IRP_MN_SURPRISE_REMOVAL);
  // pnpLock is released before the callback is registered, since the callback takes it again; the
  // raw port pointer stays valid because ports_ holds the Port until deletePort erases it.
  pnp.unlock();
  kernel::whenStackClosed(port->pdo, [this, port] {
    {
      platform::sync::LockGuard again(port->pnpLock);
      sendRemove(port);
    }
    deletePort(port);
  });
  return STATUS_SUCCESS;
}

// The remove goes out only if the stack accepts the query; a refusal is answered with a cancel and
// returned. The port stays listed and present with no stack; without a stack it succeeds with
// nothing sent.
NTSTATUS Bus::remove(uint32_t id) {
  std::shared_ptr<Port> held = find(id);
  Port* port = held.get();
  if (!port) return STATUS_NO_SUCH_DEVICE;
  platform::sync::LockGuard pnp(port->pnpLock);
  if (!port->stacked()) return STATUS_SUCCESS;
  NTSTATUS status = sendPnp(port, IRP_MN_QUERY_REMOVE_DEVICE);
  if (!NT_SUCCESS(status)) {
    sendPnp(port, IRP_MN_CANCEL_REMOVE_DEVICE);
    return status;
  }
  sendRemove(port);
  return STATUS_SUCCESS;
}

// Runs query-stop, stop and start on a started stack; a refused query is cancelled, and a failed
// restart removes the stack and returns the start failure.
NTSTATUS Bus::rebalance(uint32_t id) {
  std::shared_ptr<Port> held = find(id);
  Port* port = held.get();
  if (!port) return STATUS_NO_SUCH_DEVICE;
  platform::sync::LockGuard pnp(port->pnpLock);
  if (!port->isStarted()) return STATUS_INVALID_DEVICE_REQUEST;
  NTSTATUS status = sendPnp(port, IRP_MN_QUERY_STOP_DEVICE);
  if (!NT_SUCCESS(status)) {
    sendPnp(port, IRP_MN_CANCEL_STOP_DEVICE);
    return status;
  }
  sendPnp(port, IRP_MN_STOP_DEVICE);
  status = sendPnp(port, IRP_MN_START_DEVICE);
  if (!NT_SUCCESS(status)) sendRemove(port);
  return status;
}

std::vector<PluggedDevice> Bus::devices() const {
  platform::sync::LockGuard hold(lock_);
  std::vector<PluggedDevice> out;
  for (auto& p : ports_) {
    platform::sync::LockGuard fields(p->lock);
    if (p->present) out.push_back({p->id, p->location, p->printer, p->started, p->startStatus});
  }
  return out;
}

std::shared_ptr<EmulatedPrinter> Bus::printer(uint32_t id) const {
  std::shared_ptr<Port> p = find(id);
  return p ? p->printer : nullptr;
}

std::vector<PnpStep> Bus::pnpLog(uint32_t id) const {
  std::shared_ptr<Port> p = find(id);
  if (!p) return {};
  platform::sync::LockGuard fields(p->lock);
  return p->log;
}

int Bus::systemControls(uint32_t id) const {
  std::shared_ptr<Port> p = find(id);
  return p && p->state ? p->state->systemControls.load() : 0;
}

PDEVICE_OBJECT Bus::physicalDevice(uint32_t id) const {
  std::shared_ptr<Port> p = find(id);
  return p ? p->pdo : nullptr;
}

}  // namespace usbstack
