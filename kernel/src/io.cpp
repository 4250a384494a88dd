// The I/O manager: driver and device objects, device stacks, IRPs with their stack locations,
// completion and cancellation, and the entry for requests from applications.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "internal.h"
#include "platform/thread_safety.h"

namespace kernel {

namespace {

// Who made a request, which decides what completion does at its end: Allocated comes from
// IoAllocateIrp and is left to its owner to free, Threaded comes from
// IoBuildDeviceIoControlRequest, and User comes from File::submit.
enum class Origin { Allocated, Threaded, User };

// Kernel-side bookkeeping kept in front of each IRP in its block, read and written under S().lock.
struct IrpTrack {
  Origin origin = Origin::Allocated;
  bool completed = false;  // completion reached the originator
  bool inFlight = false;   // handed to a driver and not yet back with its originator
  bool reported = false;   // already reported as never completed
  std::string sentAt;      // position of the last IofCallDriver
  // Threaded requests (IoBuildDeviceIoControlRequest).
  bool bufferedOutput = false;
  // The caller's output buffer and its usable length. finishLocked copies the system buffer back
  // into it, at most outputLength bytes. outputLength is zero when no output pointer was given.
  void* outputBuffer = nullptr;
  ULONG outputLength = 0;
  // User requests.
  std::shared_ptr<Request::State> user;
};

// One allocation holds the tracking record, the IRP and its stack locations. stack[1] names only
// the first element; allocateIrp sizes the block for StackCount locations, so stack[i] is valid
// for each i below StackCount.
struct IrpBlock {
  IrpTrack track;
  IRP irp;
  IO_STACK_LOCATION stack[1];
};

// Kernel state of a device object, reached through its DeviceObjectExtension pointer.
struct DeviceRecord {
  std::u16string name;
  PDEVICE_OBJECT attachedTo = nullptr;  // the device this one sits on
  // Number of File objects open on this device, counted from open to close. A deleted device is
  // freed only when this count and its ReferenceCount are both zero.
  int openFiles = 0;
  bool deleted = false;
  bool keep = false;  // deleted with requests in flight: kept until shutdown
};

// Process-wide I/O state. One lock covers the sets of live and retired requests, the known devices
// and drivers, and the close watches.
struct IoState {
  platform::sync::Mutex lock;
  // Requests allocated and not yet retired. Membership is how the entry points tell a valid
  // request from an ended or foreign pointer.
  std::unordered_set<PIRP> live VT_GUARDED_BY(lock);
  // Holds the same members as retired, kept as a set so IofCompleteRequest can look up a retired
  // request without scanning the deque.
  std::unordered_set<PIRP> retiredSet VT_GUARDED_BY(lock);
  // Recently ended requests, kept so that a late call is caught.
  std::deque<PIRP> retired VT_GUARDED_BY(lock);
  std::unordered_set<PDEVICE_OBJECT> devices VT_GUARDED_BY(lock);
  std::unordered_set<PDRIVER_OBJECT> drivers VT_GUARDED_BY(lock);
  // Actions to run once a device stack has no open file, each keyed by its bottom device; see
  // whenStackClosed.
  std::vector<std::pair<PDEVICE_OBJECT, std::function<void()>>> closeWatches VT_GUARDED_BY(lock);
  // Backing for IoAcquireCancelSpinLock; it is zeroed again at shutdown.
  KSPIN_LOCK cancelLock = 0;
};

// Created on first use and never destroyed, so the state is there for any caller whatever the
// order of static initialisation or exit.
IoState& S() {
  static IoState* s = new IoState;
  return *s;
}

// How many retired requests keep their memory; the 4097th retirement destroys the oldest block.
constexpr size_t kRetiredKept = 4096;

// Recovers the block from the IRP embedded in it; this holds only for IRPs made by allocateIrp.
IrpBlock* blockOf(PIRP irp) {
  return reinterpret_cast<IrpBlock*>(reinterpret_cast<char*>(irp) - offsetof(IrpBlock, irp));
}
// The device's DeviceObjectExtension holds its DeviceRecord, set by IoCreateDevice.
DeviceRecord* recordOf(PDEVICE_OBJECT d) {
  return static_cast<DeviceRecord*>(d->DeviceObjectExtension);
}

std::string deviceName(PDEVICE_OBJECT d) {
  if (!d) return "(none)";
  auto* r = recordOf(d);
  return r && !r->name.empty() ? detail::toUtf8(r->name) : "(unnamed device)";
}

// Example: stackSize 3 allocates the block plus two more stack locations, sets CurrentLocation to
// 4 and points one past stack[2]. The first IofCallDriver then moves both to location 3, which is
// stack[2]. A stackSize of zero or less still gets one location of memory.
PIRP allocateIrp(CCHAR stackSize, Origin origin) {
  const int n = std::max<int>(1, stackSize);
  size_t bytes = sizeof(IrpBlock) + (n - 1) * sizeof(IO_STACK_LOCATION);
  auto* block = static_cast<IrpBlock*>(detail::allocateInternal(bytes));
  new (&block->track) IrpTrack;
  block->track.origin = origin;
  PIRP irp = &block->irp;
  irp->Type = 6;
  // Size is 16 bits wide, so a larger block records 0xFFFF.
  irp->Size = static_cast<USHORT>(std::min<size_t>(bytes, 0xFFFF));
  irp->StackCount = stackSize;
  irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
  irp->Tail.Overlay.CurrentStackLocation = &block->stack[0] + stackSize;
  InitializeListHead(&irp->ThreadListEntry);
  platform::sync::LockGuard lock(S().lock);
  S().live.insert(irp);
  return irp;
}

// Runs the tracking record's destructor, which releases a user request's shared state if it is
// still held, then frees the whole block.
void destroyBlock(PIRP irp) {
  IrpBlock* block = blockOf(irp);
  block->track.~IrpTrack();
  detail::freeInternal(block);
}

// Ends the life of a request; its memory is kept a while longer.
void retireLocked(PIRP irp) VT_REQUIRES(S().lock) {
  // The IRP leaves the live set, so later calls on it fail the live checks, while its memory stays
  // readable in the retired queue.
  S().live.erase(irp);
  // Drops this request's hold on the application's state; the Request object may still hold its
  // own.
  blockOf(irp)->track.user.reset();
  S().retired.push_back(irp);
  S().retiredSet.insert(irp);
  // Oldest first: once the queue exceeds kRetiredKept, blocks are destroyed and leave retiredSet
  // too. A completion of such a request is then reported as unknown, not as a second completion.
  while (S().retired.size() > kRetiredKept) {
    PIRP old = S().retired.front();
    S().retired.pop_front();
    S().retiredSet.erase(old);
    destroyBlock(old);
  }
}

// Removes the device from the known set and frees its record and memory; callers check the
// conditions first.
void freeDeviceLocked(PDEVICE_OBJECT d) VT_REQUIRES(S().lock) {
  S().devices.erase(d);
  delete recordOf(d);
  detail::freeInternal(d);
}

// A device's memory goes only when IoDeleteDevice has run, no request was in flight at that
// deletion, and no reference or open file is left. Each path that drops one of these calls this.
void maybeFreeDeviceLocked(PDEVICE_OBJECT d) VT_REQUIRES(S().lock) {
  DeviceRecord* r = recordOf(d);
  if (r->deleted && !r->keep && d->ReferenceCount <= 0 && r->openFiles == 0) freeDeviceLocked(d);
}

// Counts open files on every device from the bottom up through AttachedDevice, so a file opened on
// any layer keeps the stack open.
int stackHandlesLocked(PDEVICE_OBJECT bottom) {
  int open = 0;
  for (PDEVICE_OBJECT d = bottom; d; d = d->AttachedDevice) open += recordOf(d)->openFiles;
  return open;
}

// Takes the watches whose stacks have no handle left.
std::vector<std::function<void()>> readyWatchesLocked() VT_REQUIRES(S().lock) {
  // The actions are moved out and returned, not run, so the caller can run them after dropping
  // S().lock. A watch whose bottom device is no longer known is taken too.
  std::vector<std::function<void()>> ready;
  auto& watches = S().closeWatches;
  for (auto it = watches.begin(); it != watches.end();) {
    if (!S().devices.count(it->first) || stackHandlesLocked(it->first) == 0) {
      ready.push_back(std::move(it->second));
      it = watches.erase(it);
    } else {
      ++it;
    }
  }
  return ready;
}

// The default dispatch for every major function a driver does not set, and for majors beyond the
// table. It completes the request itself with STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS invalidDeviceRequest(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

// Builds a driver object named "\Driver\<service>" with its extension, both holding counted UTF-16
// strings.
PDRIVER_OBJECT createDriverObject(const std::string& service) {
  auto* driver = static_cast<PDRIVER_OBJECT>(detail::allocateInternal(sizeof(DRIVER_OBJECT)));
  auto* ext = static_cast<PDRIVER_EXTENSION>(detail::allocateInternal(sizeof(DRIVER_EXTENSION)));
  driver->Type = 4;
  driver->Size = sizeof(DRIVER_OBJECT);
  driver->DriverExtension = ext;
  ext->DriverObject = driver;
  for (auto& f : driver->MajorFunction) f = invalidDeviceRequest;
  // Example: "abc" gives Length 6 and MaximumLength 8; the extra slot covers a terminator that
  // Length does not count.
  auto makeString = [](const std::u16string& text, UNICODE_STRING* out) {
    auto* buffer = static_cast<PWSTR>(detail::allocateInternal((text.size() + 1) * sizeof(WCHAR)));
    std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
    out->Buffer = buffer;
    out->Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    out->MaximumLength = static_cast<USHORT>(out->Length + sizeof(WCHAR));
  };
  makeString(u"\\Driver\\" + detail::toUtf16(service), &driver->DriverName);
  makeString(detail::toUtf16(service), &ext->ServiceKeyName);
  platform::sync::LockGuard lock(S().lock);
  S().drivers.insert(driver);
  return driver;
}

// Removes the driver from the known set first, so ioShutdown cannot free it again, then frees the
// strings, extension and object.
void deleteDriverObject(PDRIVER_OBJECT driver) {
  {
    platform::sync::LockGuard lock(S().lock);
    S().drivers.erase(driver);
  }
  detail::freeInternal(driver->DriverName.Buffer);
  detail::freeInternal(driver->DriverExtension->ServiceKeyName.Buffer);
  detail::freeInternal(driver->DriverExtension);
  detail::freeInternal(driver);
}

// NTSTATUS keeps its severity in the top two bits, and 3 means error. Example: 0xC0000010 shifted
// by 30 gives 3, an error. A warning such as 0x80000005 gives 2 and does not count as an error, so
// its output is still copied.
bool severityError(NTSTATUS status) { return (static_cast<ULONG>(status) >> 30) == 3; }

}  // namespace

// ---- requests of applications -----------------------------------------------------------
struct Request::State {
  // m guards done and result; cv is signalled under it when finishLocked sets done.
  platform::sync::Mutex m;
  std::condition_variable cv;
  bool done VT_GUARDED_BY(m) = false;
  IoResult result VT_GUARDED_BY(m);
  // Set once by submit. It stays null when submit refused the request for a deleted device.
  PIRP irp = nullptr;
  // A descriptor that gets an 8-byte value of one when the request finishes; -1 means none.
  int notifyFd = -1;
  UCHAR major = 0;
  // Whether the request uses systemBuffer; set by useSystemBuffer.
  bool buffered = false;
  void* systemBuffer = nullptr;     // buffered I/O
  std::vector<uint8_t> userBuffer;  // neither I/O: output lands here
  std::vector<uint8_t> userInput;   // neither I/O: input
  // Bytes the caller wants back; zero means nothing is copied into output.
  uint32_t outputLength = 0;
  // Result bytes copied out at completion, at most outputLength long.
  std::vector<uint8_t> output;
};

namespace {

// The last step of a request that has reached its originator.
void finishLocked(PIRP irp, IrpTrack& track) VT_REQUIRES(S().lock) {
  // For Allocated requests nothing more happens here; their owner ends them with IoFreeIrp.
  track.completed = true;
  track.inFlight = false;
  if (track.origin == Origin::Threaded) {
    // Output is copied back only for a status that is not of error severity, and only up to the
    // smaller of Information and the caller's length. Example: Information 100 with an output
    // length of 64 copies 64 bytes.
    if (!severityError(irp->IoStatus.Status) && track.bufferedOutput && track.outputBuffer &&
        irp->AssociatedIrp.SystemBuffer) {
      size_t n = std::min<size_t>(irp->IoStatus.Information, track.outputLength);
      std::memcpy(track.outputBuffer, irp->AssociatedIrp.SystemBuffer, n);
    }
    // The system buffer is freed whether or not it was copied.
    if (track.bufferedOutput) detail::freeInternal(irp->AssociatedIrp.SystemBuffer);
    if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
    // The event is read before the request is retired and signalled after, so a thread woken by it
    // finds the status block written and the request already ended.
    PKEVENT event = irp->UserEvent;
    retireLocked(irp);
    if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
  } else if (track.origin == Origin::User) {
    // A local copy of the shared pointer keeps the state alive while its lock is held here.
    auto state = track.user;
    platform::sync::LockGuard lock(state->m);
    state->result = {irp->IoStatus.Status, irp->IoStatus.Information};
    if (!severityError(irp->IoStatus.Status) && state->outputLength) {
      size_t n = std::min<size_t>(irp->IoStatus.Information, state->outputLength);
      // Neither I/O reads from userBuffer. Buffered I/O reads the system buffer, which is not
      // freed until the Request is destroyed.
      const void* from = state->buffered ? state->systemBuffer : state->userBuffer.data();
      if (from)
        state->output.assign(static_cast<const uint8_t*>(from),
                             static_cast<const uint8_t*>(from) + n);
      // Information larger than the caller's buffer is clamped, so the reported count never
      // exceeds what output holds.
      if (state->result.information > state->outputLength)
        state->result.information = state->outputLength;
    }
    state->done = true;
    state->cv.notify_all();
    // This runs under state->m, the same lock notifyFd takes, so a descriptor set before
    // completion is written here and one set after is written by notifyFd.
    if (state->notifyFd >= 0) {
      uint64_t one = 1;
      (void)!::write(state->notifyFd, &one, sizeof one);
    }
  }
}

}  // namespace

// A Request still running is cancelled and waited for before its memory goes, since finishLocked
// writes into the shared state and reads the system buffer. The IRP of a user request stays live
// until this destructor, not just until completion.
Request::~Request() {
  if (!state_) return;
  if (!done()) {
    cancel();
    wait();
  }
  // Freeing and retiring under S().lock keeps this in step with other retirements and with the
  // scans of live requests.
  platform::sync::LockGuard lock(S().lock);
  detail::freeInternal(state_->systemBuffer);
  state_->systemBuffer = nullptr;
  // This is null when submit ended the request at once for a deleted device.
  if (state_->irp) retireLocked(state_->irp);
}

bool Request::done() const {
  platform::sync::LockGuard lock(state_->m);
  return state_->done;
}

// Blocks until finishLocked sets done. Output is copied from the state only by a call that finds
// output_ empty.
IoResult Request::wait() {
  platform::sync::UniqueLock lock(state_->m);
  while (!state_->done) lock.wait(state_->cv);
  if (output_.empty()) output_ = state_->output;
  return state_->result;
}

// A request refused at submit is already done, so its null IRP never reaches IoCancelIrp.
// IoCancelIrp itself returns FALSE for an IRP that is no longer live.
void Request::cancel() {
  if (!done()) IoCancelIrp(state_->irp);
}

void Request::notifyFd(int fd) {
  bool already;
  {
    platform::sync::LockGuard lock(state_->m);
    state_->notifyFd = fd;
    already = state_->done;
  }
  // The request has already finished, so no completion will write the descriptor; it is written
  // here instead.
  if (already) {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
}

// Opening reserves an open file and a reference on the device under S().lock before the create
// request is sent, so the device cannot be freed while IRP_MJ_CREATE is in flight.
NTSTATUS File::open(std::string_view name, std::unique_ptr<File>* out) {
  PDEVICE_OBJECT device = findDevice(name);
  if (!device) return STATUS_OBJECT_NAME_NOT_FOUND;
  {
    platform::sync::LockGuard lock(S().lock);
    // findDevice's result is checked again under the lock, since the device could have been freed
    // in between.
    if (!S().devices.count(device)) return STATUS_OBJECT_NAME_NOT_FOUND;
    DeviceRecord* r = recordOf(device);
    // The driver clears DO_DEVICE_INITIALIZING when the device is ready, without the kernel's
    // lock; read with acquire, a driver that clears it with release publishes its extension.
    const ULONG flags = __atomic_load_n(&device->Flags, __ATOMIC_ACQUIRE);
    // A device that is deleted, or still initializing because its driver has not cleared the flag
    // IoCreateDevice set, cannot be opened. Both cases give the same status.
    if (r->deleted || (flags & DO_DEVICE_INITIALIZING)) return STATUS_NO_SUCH_DEVICE;
    // An exclusive device takes one open file at a time; openFiles counts files on this device
    // only, not on its stack.
    if ((flags & DO_EXCLUSIVE) && r->openFiles > 0) return STATUS_ACCESS_DENIED;
    ++r->openFiles;
    ++device->ReferenceCount;
  }
  std::unique_ptr<File> file(new File);
  file->device_ = device;
  file->object_ = static_cast<PFILE_OBJECT>(detail::allocateInternal(sizeof(FILE_OBJECT)));
  file->object_->Type = 5;
  file->object_->Size = sizeof(FILE_OBJECT);
  file->object_->DeviceObject = device;
  // The create goes down the stack like any request and is waited on synchronously; the Request is
  // destroyed right after, which retires its IRP.
  auto request = file->submit(IRP_MJ_CREATE, 0, nullptr, 0, 0);
  IoResult result = request->wait();
  request.reset();
  if (!NT_SUCCESS(result.status)) {
    // Marking the file as cleaned up and closed keeps the File destructor from sending cleanup or
    // close after a failed create. The counts taken above are given back here instead.
    file->cleanedUp_ = file->closed_ = true;
    platform::sync::LockGuard lock(S().lock);
    --recordOf(device)->openFiles;
    --device->ReferenceCount;
    maybeFreeDeviceLocked(device);
    return result.status;
  }
  *out = std::move(file);
  return result.status;
}

// close sends cleanup and close if they are not yet done. The file object is freed only
// afterwards, since both requests carry it in FileObject.
File::~File() {
  if (!closed_) close();
  detail::freeInternal(object_);
}

namespace {

// A system buffer of the size for the request, the input copied into its start.
void useSystemBuffer(Request::State& state, PIRP irp, uint32_t size, const void* input,
                     uint32_t inputLength) {
  // A size of zero gives no buffer. No input is then copied, since inputLength is never above size
  // in the calls here.
  state.buffered = true;
  state.systemBuffer = size ? detail::allocateInternal(size) : nullptr;
  if (inputLength) std::memcpy(state.systemBuffer, input, inputLength);
  irp->AssociatedIrp.SystemBuffer = state.systemBuffer;
}

// The parameters and buffers of an application's request in its first stack location, the way
// the top device takes them (buffered or not).
void describeUserRequest(Request::State& state, PIRP irp, bool buffered, ULONG code,
                         const void* input, uint32_t inputLength, uint32_t outputLength) {
  // This is the first location the top device will see; IofCallDriver moves the IRP onto it before
  // dispatch.
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  const auto* in = static_cast<const uint8_t*>(input);
  switch (state.major) {
    case IRP_MJ_READ:
      // Reads report their length in Parameters.Read, and their result is copied into output at
      // completion.
      next->Parameters.Read.Length = outputLength;
      state.outputLength = outputLength;
      if (buffered) {
        useSystemBuffer(state, irp, outputLength, nullptr, 0);
      } else {
        state.userBuffer.resize(outputLength);
        irp->UserBuffer = outputLength ? state.userBuffer.data() : nullptr;
      }
      break;
    // Writes have no output, so outputLength stays zero and nothing comes back beyond the status.
    case IRP_MJ_WRITE:
      next->Parameters.Write.Length = inputLength;
      if (buffered) {
        useSystemBuffer(state, irp, inputLength, input, inputLength);
      } else {
        state.userInput.assign(in, in + inputLength);
        irp->UserBuffer = inputLength ? state.userInput.data() : nullptr;
      }
      break;
    // The low two bits of the control code choose the method. METHOD_NEITHER gets raw pointers to
    // separate copies owned by the state. Any other method gets one system buffer of the larger
    // length with the input at its start. Example: 16 bytes in and 64 out give a 64-byte buffer.
    case IRP_MJ_DEVICE_CONTROL:
      next->Parameters.DeviceIoControl.IoControlCode = code;
      next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
      next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
      state.outputLength = outputLength;
      if ((code & 3) == METHOD_NEITHER) {
        state.userInput.assign(in, in + inputLength);
        state.userBuffer.resize(outputLength);
        next->Parameters.DeviceIoControl.Type3InputBuffer =
            inputLength ? state.userInput.data() : nullptr;
        irp->UserBuffer = outputLength ? state.userBuffer.data() : nullptr;
      } else {
        // Buffered; the direct methods are carried the same way (no memory descriptor lists).
        useSystemBuffer(state, irp, std::max(inputLength, outputLength), input, inputLength);
      }
      break;
    case IRP_MJ_QUERY_INFORMATION:
      next->Parameters.QueryFile.Length = outputLength;
      // For query and set, code carries the information class.
      next->Parameters.QueryFile.FileInformationClass = static_cast<FILE_INFORMATION_CLASS>(code);
      state.outputLength = outputLength;
      // Queries always use a system buffer, whatever the device's flags.
      useSystemBuffer(state, irp, outputLength, nullptr, 0);
      // What the driver does not write reads as this, not as zeros.
      if (outputLength) std::memset(state.systemBuffer, kUnwrittenByte, outputLength);
      break;
    case IRP_MJ_SET_INFORMATION:
      next->Parameters.SetFile.Length = inputLength;
      next->Parameters.SetFile.FileInformationClass = static_cast<FILE_INFORMATION_CLASS>(code);
      // Set information also always goes buffered, with the input copied in.
      useSystemBuffer(state, irp, inputLength, input, inputLength);
      break;
    case IRP_MJ_SYSTEM_CONTROL:
      // For system control, code carries the minor function. The status is preset to
      // STATUS_NOT_SUPPORTED, so a request completed without a status of its own reports that.
      next->MinorFunction = static_cast<UCHAR>(code);
      irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
      break;
    // Other majors, such as create, cleanup and close, carry no parameters or buffers.
    default:
      break;
  }
}

}  // namespace

// The new state is shared by the Request object and, through track.user, by the IRP; either one
// may be the last to let it go.
std::unique_ptr<Request> File::submit(UCHAR major, ULONG code, const void* input,
                                      uint32_t inputLength, uint32_t outputLength) {
  std::unique_ptr<Request> request(new Request);
  auto state = std::make_shared<Request::State>();
  request->state_ = state;
  state->major = major;
  PDEVICE_OBJECT top;
  {
    platform::sync::LockGuard lock(S().lock);
    // On a deleted device no IRP is built. Cleanup and close still succeed, so File::close can
    // balance its counts; any other request ends at once with STATUS_DELETE_PENDING.
    if (recordOf(device_)->deleted) {
      const bool ending = major == IRP_MJ_CLEANUP || major == IRP_MJ_CLOSE;
      platform::sync::LockGuard stateLock(state->m);
      state->done = true;
      state->result = {ending ? STATUS_SUCCESS : STATUS_DELETE_PENDING, 0};
      return request;
    }
    // Requests go to the top of the stack, found under the lock since attach and detach change the
    // stack.
    top = IoGetAttachedDevice(device_);
  }
  // The IRP gets one location per device in the stack, as the top device's StackSize counts them.
  PIRP irp = allocateIrp(top->StackSize, Origin::User);
  state->irp = irp;
  blockOf(irp)->track.user = state;
  irp->RequestorMode = UserMode;
  irp->Tail.Overlay.OriginalFileObject = object_;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = major;
  next->FileObject = object_;
  // Direct I/O is treated as buffered here, so either flag selects a system buffer for reads and
  // writes.
  const bool buffered = (top->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO)) != 0;
  describeUserRequest(*state, irp, buffered, code, input, inputLength, outputLength);
  // The returned status is not kept. The result arrives through completion, which may happen
  // before this call returns.
  IofCallDriver(top, irp);
  return request;
}

std::unique_ptr<Request> File::read(uint32_t length) {
  return submit(IRP_MJ_READ, 0, nullptr, 0, length);
}
std::unique_ptr<Request> File::write(const void* data, uint32_t length) {
  return submit(IRP_MJ_WRITE, 0, data, length, 0);
}
std::unique_ptr<Request> File::deviceControl(uint32_t code, const void* input, uint32_t inputLength,
                                             uint32_t outputLength) {
  return submit(IRP_MJ_DEVICE_CONTROL, code, input, inputLength, outputLength);
}

std::unique_ptr<Request> File::queryInformation(FILE_INFORMATION_CLASS infoClass, uint32_t length) {
  return submit(IRP_MJ_QUERY_INFORMATION, infoClass, nullptr, 0, length);
}
std::unique_ptr<Request> File::setInformation(FILE_INFORMATION_CLASS infoClass, const void* data,
                                              uint32_t length) {
  return submit(IRP_MJ_SET_INFORMATION, infoClass, data, length, 0);
}
std::unique_ptr<Request> File::systemControl(UCHAR minor) {
  return submit(IRP_MJ_SYSTEM_CONTROL, minor, nullptr, 0, 0);
}

// cleanedUp_ is set before the request is sent, so a second call does nothing even if the first
// failed.
NTSTATUS File::cleanup() {
  if (cleanedUp_) return STATUS_SUCCESS;
  cleanedUp_ = true;
  return submit(IRP_MJ_CLEANUP, 0, nullptr, 0, 0)->wait().status;
}

// Cleanup always comes before close. The counts are given back only after the close request
// completes.
NTSTATUS File::close() {
  if (closed_) return STATUS_SUCCESS;
  cleanup();
  closed_ = true;
  NTSTATUS status = submit(IRP_MJ_CLOSE, 0, nullptr, 0, 0)->wait().status;
  std::vector<std::function<void()>> ready;
  {
    platform::sync::LockGuard lock(S().lock);
    --recordOf(device_)->openFiles;
    --device_->ReferenceCount;
    // Watches are collected before maybeFreeDeviceLocked may free device_. They run after S().lock
    // is released, so they may call back into the I/O manager.
    ready = readyWatchesLocked();
    maybeFreeDeviceLocked(device_);
  }
  for (auto& action : ready) action();
  return status;
}

// output holds at most length bytes, so the copy stays inside the caller's buffer. Nothing is
// copied when the status is an error or no data came back.
IoResult File::readSync(void* buffer, uint32_t length) {
  auto r = read(length);
  IoResult result = r->wait();
  if (!r->output().empty()) std::memcpy(buffer, r->output().data(), r->output().size());
  return result;
}

IoResult File::writeSync(const void* data, uint32_t length) { return write(data, length)->wait(); }

IoResult File::deviceControlSync(uint32_t code, const void* input, uint32_t inputLength,
                                 void* output, uint32_t outputLength) {
  auto r = deviceControl(code, input, inputLength, outputLength);
  IoResult result = r->wait();
  if (!r->output().empty()) std::memcpy(output, r->output().data(), r->output().size());
  return result;
}

IoResult File::queryInformationSync(FILE_INFORMATION_CLASS infoClass, void* output,
                                    uint32_t length) {
  auto r = queryInformation(infoClass, length);
  IoResult result = r->wait();
  if (!r->output().empty()) std::memcpy(output, r->output().data(), r->output().size());
  return result;
}

// ---- drivers ----------------------------------------------------------------------------
namespace detail {
void reportPoolLeaks(const std::string& who);
void clearNames();
}  // namespace detail

namespace {

// The registry path lives on this frame, so the entry routine can use it only during the call.
// Length and MaximumLength are in bytes, two per UTF-16 unit, with no terminator counted.
NTSTATUS runEntry(DriverEntryRoutine entry, PDRIVER_OBJECT driver, const std::string& service) {
  std::u16string path =
      u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + detail::toUtf16(service);
  UNICODE_STRING registryPath{static_cast<USHORT>(path.size() * 2),
                              static_cast<USHORT>(path.size() * 2), path.data()};
  return entry(driver, &registryPath);
}

}  // namespace

// A failed entry routine leaves no driver object behind, and out is left untouched.
NTSTATUS Driver::start(DriverEntryRoutine entry, const std::string& service,
                       std::unique_ptr<Driver>* out) {
  std::unique_ptr<Driver> d(new Driver);
  d->service_ = service;
  d->object_ = createDriverObject(service);
  NTSTATUS status = runEntry(entry, d->object_, service);
  if (!NT_SUCCESS(status)) {
    deleteDriverObject(d->object_);
    d->object_ = nullptr;
    return status;
  }
  *out = std::move(d);
  return status;
}

NTSTATUS Driver::load(const std::string& modulePath, const std::string& service,
                      std::unique_ptr<Driver>* out, std::string* error) {
  // RTLD_NOW resolves every symbol of the module at load, so a missing import fails here, not at a
  // later call.
  void* module = ::dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    if (error) *error = ::dlerror();
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  auto entry = reinterpret_cast<DriverEntryRoutine>(::dlsym(module, "DriverEntry"));
  if (!entry) {
    if (error) *error = modulePath + " has no DriverEntry";
    ::dlclose(module);
    return STATUS_INVALID_PARAMETER;
  }
  // On failure the module is closed; start has already removed the driver object.
  NTSTATUS status = start(entry, service, out);
  if (!NT_SUCCESS(status)) {
    if (error) *error = "DriverEntry failed";
    ::dlclose(module);
    return status;
  }
  (*out)->module_ = module;
  return status;
}

// The driver's unload routine runs between two settle calls, and pool allocations left behind are
// reported afterwards.
Driver::~Driver() {
  if (!object_) return;
  settle();
  if (object_->DriverUnload) object_->DriverUnload(object_);
  settle();
  detail::reportPoolLeaks("driver " + service_ + " unloaded");
  bool devicesLeft;
  {
    platform::sync::LockGuard lock(S().lock);
    // The list is read under S().lock, since IoCreateDevice and IoDeleteDevice change it under
    // that lock.
    devicesLeft = object_->DeviceObject != nullptr;
  }
  // While devices are left, neither the driver object nor the module is released here; ioShutdown
  // frees the objects.
  if (!devicesLeft) {
    deleteDriverObject(object_);
    if (module_) ::dlclose(module_);
  }
  // With devices left the driver's code stays loaded; the objects go at shutdown.
}

PDRIVER_OBJECT createBusDriver(const std::string& name) { return createDriverObject(name); }

// Runs the action at once when bottom is not a known device or its stack has no open file.
// Otherwise File::close runs it after the last file on the stack closes. Either way it runs
// outside S().lock.
void whenStackClosed(PDEVICE_OBJECT bottom, std::function<void()> action) {
  {
    platform::sync::LockGuard lock(S().lock);
    if (S().devices.count(bottom) && stackHandlesLocked(bottom) > 0) {
      S().closeWatches.emplace_back(bottom, std::move(action));
      return;
    }
  }
  action();
}
void deleteBusDriver(PDRIVER_OBJECT driver) { deleteDriverObject(driver); }

namespace verifier {

// Each request a driver holds without completing it is reported once, as reported marks it. The
// reports go out after S().lock is released.
void checkIdle() {
  std::vector<std::pair<std::string, std::string>> lost;
  {
    platform::sync::LockGuard lock(S().lock);
    for (PIRP irp : S().live) {
      IrpTrack& t = blockOf(irp)->track;
      if (t.inFlight && !t.completed && !t.reported) {
        t.reported = true;
        // While CurrentLocation is above StackCount the request is with its originator, so there
        // is no current location to name.
        PDEVICE_OBJECT at = irp->CurrentLocation <= irp->StackCount
                                ? IoGetCurrentIrpStackLocation(irp)->DeviceObject
                                : nullptr;
        lost.emplace_back(t.sentAt,
                          "request of major function " +
                              std::to_string(irp->CurrentLocation <= irp->StackCount
                                                 ? IoGetCurrentIrpStackLocation(irp)->MajorFunction
                                                 : 0) +
                              " held by " + deviceName(at) + " was never completed");
      }
    }
  }
  for (auto& [at, what] : lost) detail::report(Rule::IrpNeverCompleted, at, what);
}

}  // namespace verifier

namespace detail {

void ioBoot() {}

// Frees every request, device and driver object still known, whatever state each is in; no driver
// routine is called here.
void ioShutdown() {
  IoState& s = S();
  platform::sync::LockGuard lock(s.lock);
  for (PIRP irp : s.live) destroyBlock(irp);
  s.live.clear();
  for (PIRP irp : s.retired) destroyBlock(irp);
  s.retired.clear();
  s.retiredSet.clear();
  for (PDEVICE_OBJECT d : s.devices) {
    delete recordOf(d);
    freeInternal(d);
  }
  s.devices.clear();
  for (PDRIVER_OBJECT driver : s.drivers) {
    freeInternal(driver->DriverName.Buffer);
    freeInternal(driver->DriverExtension->ServiceKeyName.Buffer);
    freeInternal(driver->DriverExtension);
    freeInternal(driver);
  }
  s.drivers.clear();
  s.closeWatches.clear();
  s.cancelLock = 0;
  clearNames();
}

}  // namespace detail

}  // namespace kernel

using namespace kernel;

// ---- device objects ---------------------------------------------------------------------
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG extensionSize, PUNICODE_STRING name,
                        ULONG deviceType, ULONG characteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* device) {
  // Only driver and device are required; a null name makes an unnamed device.
  if (!driver || !device) return STATUS_INVALID_PARAMETER;
  // The extension starts at the next multiple of 16 after the object. Example: an object of 344
  // bytes puts it at offset 352.
  const size_t head = (sizeof(DEVICE_OBJECT) + 15) & ~size_t(15);
  auto* d = static_cast<PDEVICE_OBJECT>(detail::allocateInternal(head + extensionSize));
  if (!d) return STATUS_INSUFFICIENT_RESOURCES;
  auto* record = new DeviceRecord;
  record->name = name ? detail::fromCounted(name) : std::u16string();
  // The name is registered first, so a duplicate or failing name leaves nothing allocated behind.
  if (!record->name.empty()) {
    NTSTATUS status = detail::insertDevice(record->name, d);
    if (!NT_SUCCESS(status)) {
      delete record;
      detail::freeInternal(d);
      return status;
    }
  }
  d->Type = 3;
  d->Size = static_cast<USHORT>(std::min<size_t>(head + extensionSize, 0xFFFF));
  d->DriverObject = driver;
  // A new device stays initializing until its driver clears the flag, and File::open refuses it
  // until then.
  d->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
  d->Characteristics = characteristics;
  d->DeviceExtension = extensionSize ? reinterpret_cast<char*>(d) + head : nullptr;
  d->DeviceType = deviceType;
  // A lone device needs one stack location; IoAttachDeviceToDeviceStack raises this for a device
  // placed above others.
  d->StackSize = 1;
  d->DeviceObjectExtension = record;
  platform::sync::LockGuard lock(S().lock);
  // The device goes to the front of the driver's list.
  d->NextDevice = driver->DeviceObject;
  driver->DeviceObject = d;
  S().devices.insert(d);
  *device = d;
  return STATUS_SUCCESS;
}

// Whether a request in flight has a stack location on `device`. Other threads move requests
// through their stack locations without the kernel's lock (drivers do, as on NT), so this
// verifier check reads a moving request: a benign race, kept out of ThreadSanitizer's view.
// Its bounds come from the request's own block, never from the moving pair of current number and
// pointer, which can be read half old and half new.
static __attribute__((no_sanitize("thread"))) bool hasLocationOn(PIRP irp, PDEVICE_OBJECT device,
                                                                 UCHAR* major) {
  // stack[loc-1] holds location loc. Locations from CurrentLocation up to StackCount belong to the
  // current holder and the devices that passed the request down. Example: StackCount 3 and
  // CurrentLocation 2 check stack[1] and stack[2]; an unsent request sits at 4 and checks none.
  const PIO_STACK_LOCATION stack = &blockOf(irp)->stack[0];
  for (int loc = std::max<int>(1, irp->CurrentLocation); loc <= irp->StackCount; ++loc) {
    if (stack[loc - 1].DeviceObject == device) {
      *major = stack[loc - 1].MajorFunction;
      return true;
    }
  }
  return false;
}

// Deletion marks the device deleted and unlinks it from its driver and its name. Its memory is
// freed only once no reference, open file or in-flight request needs it.
void IoDeleteDevice(PDEVICE_OBJECT device, NtCallSite where) {
  std::vector<std::string> inFlight;
  {
    platform::sync::LockGuard lock(S().lock);
    // A device that is not known or is already marked is reported and left as it is.
    if (!S().devices.count(device) || recordOf(device)->deleted) {
      detail::report(verifier::Rule::DeviceDeletedTwice, where,
                     "the device object is already deleted");
      return;
    }
    DeviceRecord* r = recordOf(device);
    for (PIRP irp : S().live) {
      IrpTrack& t = blockOf(irp)->track;
      // Completed requests and those back with their originator no longer reach the device.
      if (t.completed || !t.inFlight) continue;
      UCHAR major = 0;
      if (hasLocationOn(irp, device, &major)) {
        inFlight.push_back("a request of major function " + std::to_string(major) + " sent at " +
                           t.sentAt);
      }
    }
    // keep holds the memory until shutdown, since drivers may still reach the device through those
    // requests.
    if (!inFlight.empty()) r->keep = true;
    r->deleted = true;
    // Walks the links by address, so the list head and a NextDevice field are updated the same
    // way.
    for (PDEVICE_OBJECT* p = &device->DriverObject->DeviceObject; *p; p = &(*p)->NextDevice) {
      if (*p == device) {
        *p = device->NextDevice;
        break;
      }
    }
    if (!r->name.empty()) detail::removeDevice(r->name);
    maybeFreeDeviceLocked(device);
  }
  // Reports go out after the lock is released, one for each request found.
  for (const auto& what : inFlight) {
    detail::report(verifier::Rule::DeviceDeletedWithRequestsInFlight, where,
                   deviceName(device) + " deleted with " + what);
  }
}

// Walks AttachedDevice without taking a lock; the callers in this file hold S().lock.
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT device) {
  while (device->AttachedDevice) device = device->AttachedDevice;
  return device;
}

// Attaches above whatever is on top now, not necessarily target itself. It returns that device,
// which is where the new device sends requests down. Example: a top device with StackSize 2 gives
// the source 3.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target) {
  platform::sync::LockGuard lock(S().lock);
  if (!target || !S().devices.count(target) || recordOf(target)->deleted) return nullptr;
  PDEVICE_OBJECT top = IoGetAttachedDevice(target);
  top->AttachedDevice = source;
  source->StackSize = static_cast<CCHAR>(top->StackSize + 1);
  recordOf(source)->attachedTo = top;
  return top;
}

// Clears only the link from target and the record of the device above it; StackSize is left as it
// is.
void IoDetachDevice(PDEVICE_OBJECT target) {
  platform::sync::LockGuard lock(S().lock);
  if (PDEVICE_OBJECT above = target->AttachedDevice) recordOf(above)->attachedTo = nullptr;
  target->AttachedDevice = nullptr;
}

// Only device objects known here are counted; any other pointer is ignored.
void ObfReferenceObject(PVOID object) {
  platform::sync::LockGuard lock(S().lock);
  auto* d = static_cast<PDEVICE_OBJECT>(object);
  if (S().devices.count(d)) ++d->ReferenceCount;
}

// Dropping the last reference of a deleted device may free it here.
void ObfDereferenceObject(PVOID object) {
  platform::sync::LockGuard lock(S().lock);
  auto* d = static_cast<PDEVICE_OBJECT>(object);
  if (!S().devices.count(d)) return;
  --d->ReferenceCount;
  maybeFreeDeviceLocked(d);
}

// ---- IRPs -------------------------------------------------------------------------------
PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN, NtCallSite) {
  return allocateIrp(stackSize, Origin::Allocated);
}

// Requests are retired, not freed, so a later use of one can still be caught.
void IoFreeIrp(PIRP irp, NtCallSite where) {
  platform::sync::LockGuard lock(S().lock);
  if (!S().live.count(irp)) {
    detail::report(verifier::Rule::PoolFreeInvalid, where,
                   "IoFreeIrp of a request that is not allocated");
    return;
  }
  retireLocked(irp);
}

PIRP IoBuildDeviceIoControlRequest(ULONG code, PDEVICE_OBJECT device, PVOID input,
                                   ULONG inputLength, PVOID output, ULONG outputLength,
                                   BOOLEAN internal, PKEVENT event, PIO_STATUS_BLOCK ioStatus,
                                   NtCallSite) {
  // A null device gives no request.
  if (!device) return nullptr;
  PIRP irp = allocateIrp(device->StackSize, Origin::Threaded);
  IrpTrack& track = blockOf(irp)->track;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = code;
  next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
  next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
  // METHOD_NEITHER passes the caller's pointers through as they are, and nothing is copied back at
  // completion.
  if ((code & 3) == METHOD_NEITHER) {
    next->Parameters.DeviceIoControl.Type3InputBuffer = input;
    irp->UserBuffer = output;
  } else {
    // Example: 8 bytes in and 32 out give a 32-byte system buffer holding the input at its start;
    // finishLocked copies up to 32 bytes back into output.
    ULONG size = std::max(inputLength, outputLength);
    track.bufferedOutput = true;
    track.outputBuffer = output;
    // Without an output pointer nothing is copied back.
    track.outputLength = output ? outputLength : 0;
    if (size) {
      irp->AssociatedIrp.SystemBuffer = detail::allocateInternal(size);
      if (input && inputLength) std::memcpy(irp->AssociatedIrp.SystemBuffer, input, inputLength);
    }
  }
  irp->UserIosb = ioStatus;
  irp->UserEvent = event;
  irp->RequestorMode = KernelMode;
  return irp;
}

// Moves the IRP one stack location down, records where it was sent, and calls the device's
// dispatch routine directly on this thread.
NTSTATUS IofCallDriver(PDEVICE_OBJECT device, PIRP irp, NtCallSite where) {
  {
    platform::sync::LockGuard lock(S().lock);
    // A retired or unknown pointer is refused before it is touched further.
    if (!S().live.count(irp)) {
      detail::report(verifier::Rule::IrpCompletedTwice, where,
                     "IofCallDriver with a request that has already ended");
      return STATUS_INVALID_PARAMETER;
    }
    // Location 1 is the last one, so a request already there has none left to move onto. Example:
    // an IRP with StackSize 1 starts at 2 and can be sent once.
    if (irp->CurrentLocation <= 1) {
      detail::report(verifier::Rule::NoMoreStackLocations, where,
                     "the request has no stack location left for " + deviceName(device));
      return STATUS_INVALID_PARAMETER;
    }
    IrpTrack& t = blockOf(irp)->track;
    // inFlight stays true until completion reaches the originator, or until a completion routine
    // stops the walk at the top.
    t.inFlight = true;
    t.completed = false;
    t.sentAt = detail::where(where);
  }
  IoSetNextIrpStackLocation(irp);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  stack->DeviceObject = device;
  // The caller wrote MajorFunction into this location while it was still the next one.
  UCHAR major = stack->MajorFunction;
  PDRIVER_DISPATCH dispatch = major <= IRP_MJ_MAXIMUM_FUNCTION
                                  ? device->DriverObject->MajorFunction[major]
                                  : invalidDeviceRequest;
  // The level before and after dispatch is compared, so a routine that returns at another level is
  // reported.
  const KIRQL before = KeGetCurrentIrql();
  NTSTATUS status = dispatch(device, irp);
  if (KeGetCurrentIrql() != before) {
    detail::report(verifier::Rule::IrqlMisuse, where,
                   "a dispatch routine of " + deviceName(device) +
                       " returned at another level than it was called");
  }
  return status;
}

// Completion walks the stack upward, calling each completion routine that was asked for. It stops
// when one returns STATUS_MORE_PROCESSING_REQUIRED or the request reaches its originator.
void IofCompleteRequest(PIRP irp, CCHAR, NtCallSite where) {
  {
    platform::sync::LockGuard lock(S().lock);
    // A retired request and a live one already at its originator both count as a second
    // completion.
    if (S().retiredSet.count(irp) || (S().live.count(irp) && blockOf(irp)->track.completed)) {
      detail::report(verifier::Rule::IrpCompletedTwice, where, "the request was already completed");
      return;
    }
    if (!S().live.count(irp)) {
      detail::report(verifier::Rule::IrpCompletedTwice, where, "completion of an unknown request");
      return;
    }
  }
  // A pending status would leave the originator waiting, so it is reported and replaced.
  if (irp->IoStatus.Status == STATUS_PENDING) {
    detail::report(verifier::Rule::CompletedWithPendingStatus, where,
                   "completed with STATUS_PENDING");
    irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
  }
  // A cancel routine left set could be called by IoCancelIrp on a request that is ending, so it is
  // reported and cleared.
  if (__atomic_load_n(&irp->CancelRoutine, __ATOMIC_SEQ_CST)) {
    detail::report(verifier::Rule::CancelRoutineOnCompletedIrp, where,
                   "completed with its cancel routine still set");
    IoSetCancelRoutine(irp, nullptr);
  }
  while (irp->CurrentLocation <= irp->StackCount) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // PendingReturned reflects the location being left, so a completion routine sees whether the
    // lower driver marked the request pending.
    irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
    PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
    PVOID context = stack->Context;
    const UCHAR control = stack->Control;
    // The routine and control are cleared before the call, so a location the driver above reuses
    // starts clean.
    stack->CompletionRoutine = nullptr;
    stack->Control = 0;
    // Moving up one location makes the location of the driver that set the routine the current one
    // while the routine runs.
    IoSkipCurrentIrpStackLocation(irp);
    const NTSTATUS status = irp->IoStatus.Status;
    // A routine runs only when its flags match the outcome. Example: SL_INVOKE_ON_SUCCESS alone
    // with a failing status skips the routine; a cancelled request also runs a routine flagged for
    // cancel.
    const bool invoke =
        routine &&
        ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
         (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
         (__atomic_load_n(&irp->Cancel, __ATOMIC_SEQ_CST) && (control & SL_INVOKE_ON_CANCEL)));
    if (invoke) {
      PDEVICE_OBJECT device = irp->CurrentLocation <= irp->StackCount
                                  ? IoGetCurrentIrpStackLocation(irp)->DeviceObject
                                  : nullptr;
      // The walk stops here, and the driver that set the routine keeps the request; nothing above
      // it is touched.
      if (routine(device, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) {
        platform::sync::LockGuard lock(S().lock);
        // Back with the driver that set the routine; with its originator when none is above.
        if (S().live.count(irp) && irp->CurrentLocation > irp->StackCount)
          blockOf(irp)->track.inFlight = false;
        return;
      }
    } else if (irp->PendingReturned && irp->CurrentLocation <= irp->StackCount) {
      IoMarkIrpPending(irp);
    }
  }
  // Only the originator's step is left, and finishLocked runs under S().lock.
  platform::sync::LockGuard lock(S().lock);
  finishLocked(irp, blockOf(irp)->track);
}

void IoAcquireCancelSpinLock(PKIRQL irql, NtCallSite where) {
  KeAcquireSpinLock(&S().cancelLock, irql, where);
}
void IoReleaseCancelSpinLock(KIRQL irql, NtCallSite where) {
  KeReleaseSpinLock(&S().cancelLock, irql, where);
}

// Sets Cancel and takes the cancel routine, both under the cancel spin lock; a request without a
// routine is only marked.
BOOLEAN IoCancelIrp(PIRP irp, NtCallSite where) {
  {
    platform::sync::LockGuard lock(S().lock);
    if (!S().live.count(irp)) return FALSE;  // ended already: nothing to cancel
  }
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql, where);
  __atomic_store_n(&irp->Cancel, TRUE, __ATOMIC_SEQ_CST);
  // Taking and clearing the routine in one step means only one of cancel and completion gets it.
  PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
  if (!routine) {
    IoReleaseCancelSpinLock(irql, where);
    return FALSE;
  }
  // The cancel spin lock stays held here. The routine gets the level to restore in CancelIrql and
  // releases the lock itself.
  irp->CancelIrql = irql;
  PDEVICE_OBJECT device = irp->CurrentLocation <= irp->StackCount
                              ? IoGetCurrentIrpStackLocation(irp)->DeviceObject
                              : nullptr;
  // device is the current holder, or null when the request is back with its originator.
  routine(device, irp);
  return TRUE;
}
