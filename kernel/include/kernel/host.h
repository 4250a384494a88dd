// The host side of the kernel: starting and stopping it, the clock, the verifier, loading a
// driver module, and the I/O manager's entry for requests from applications (device files).
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/nt.h"

namespace kernel {

// ---- the kernel of this process ---------------------------------------------------------
struct BootOptions {
  bool drivenClock = false;  // time moves only when a test advances it
  int delayedWorkers = 3;    // threads of the delayed work queue
};
// Starts the DPC, timer and worker threads and makes the registry's hardware key, as a boot
// does. One kernel per process; boot() again after shutdown() starts a fresh one.
void boot(const BootOptions& options = {});
// Stops the threads; objects still alive are reported by the verifier (see checkIdle).
void shutdown();
bool booted();

// RAII form for tests and programs.
class Session {
 public:
  explicit Session(const BootOptions& options = {}) { boot(options); }
  ~Session() { shutdown(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

// ---- the clock --------------------------------------------------------------------------
namespace clock {
bool driven();
// Moves a driven clock forward. Timers fall due in their order, each at its own time, and the
// DPCs of each have run before the clock moves on. Work items queued on the way may still run.
void advance(std::chrono::nanoseconds by);
// Waits (in real time, at most `limit`) until `count` threads are blocked in waits with a
// time-out or delays on the driven clock; false when they never are.
bool waitForTimedWaiters(int count, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Interrupt time: 100 ns units since boot.
uint64_t interruptTime();
}  // namespace clock

// Waits until no DPC and no work item is queued or running (at most `limit` of real time).
bool settle(std::chrono::milliseconds limit = std::chrono::seconds(10));

// ---- the verifier -----------------------------------------------------------------------
namespace verifier {
enum class Rule {
  IrpCompletedTwice,
  IrpNeverCompleted,
  WaitAtRaisedLevel,
  SpinLockReleasedOutOfOrder,
  SpinLockHeldAcrossWait,
  PoolLeakedAtUnload,
  CancelRoutineOnCompletedIrp,
  DeviceDeletedWithRequestsInFlight,
  // further misuses the kernel refuses rather than corrupt itself
  SpinLockNotHeld,
  SpinLockAcquiredTwice,
  IrqlMisuse,
  CompletedWithPendingStatus,
  NoMoreStackLocations,
  PoolFreeInvalid,
  PagedPoolAtRaisedLevel,
  WorkItemQueuedTwice,
  DeviceDeletedTwice,
};
const char* ruleName(Rule rule);

struct Violation {
  Rule rule;
  std::string where;  // file:line of the call that misused the kernel
  std::string what;
};
// Every violation goes to the sink (the default writes it to standard error) and is kept
// until taken.
void setSink(std::function<void(const Violation&)> sink);
std::vector<Violation> take();
// Reports requests that were handed to a driver and never completed.
void checkIdle();
}  // namespace verifier

// ---- pool -------------------------------------------------------------------------------
namespace pool {
struct Usage {
  uint32_t tag;
  size_t blocks;
  size_t bytes;
};
std::vector<Usage> outstanding();
// The next `count` allocations with this tag (0: any tag) fail, as with no memory left.
void failNext(uint32_t tag, int count);
std::string tagText(uint32_t tag);
}  // namespace pool

// ---- drivers ------------------------------------------------------------------------------
using DriverEntryRoutine = NTSTATUS (*)(PDRIVER_OBJECT, PUNICODE_STRING);

class Driver {
 public:
  // Loads a module (dlopen) and calls its DriverEntry with the service's registry path
  // "\Registry\Machine\System\CurrentControlSet\Services\<service>".
  static NTSTATUS load(const std::string& modulePath, const std::string& service,
                       std::unique_ptr<Driver>* out, std::string* error);
  // A driver linked into this program (tests).
  static NTSTATUS start(DriverEntryRoutine entry, const std::string& service,
                        std::unique_ptr<Driver>* out);
  ~Driver();  // unloads: DriverUnload when no device is left, then the pool check
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  PDRIVER_OBJECT object() const { return object_; }
  const std::string& service() const { return service_; }

 private:
  Driver() = default;
  PDRIVER_OBJECT object_ = nullptr;
  void* module_ = nullptr;
  std::string service_;
};

// The bus driver's object for stand-in stacks below function drivers (usbstack).
PDRIVER_OBJECT createBusDriver(const std::string& name);
void deleteBusDriver(PDRIVER_OBJECT driver);

// ---- the object name space --------------------------------------------------------------
// "\\.\LPT1", "\??\LPT1", "\DosDevices\LPT1" and "\Device\X" name devices; links are followed.
PDEVICE_OBJECT findDevice(std::string_view name);
std::vector<std::string> symbolicLinks();  // "\??\NAME" of every link

// Runs `action` once no handle is open on any device of the stack that has `bottom` at its
// base: at once when none is, else in the thread that closes the last one.
void whenStackClosed(PDEVICE_OBJECT bottom, std::function<void()> action);

// ---- the I/O manager's entry for applications --------------------------------------------
struct IoResult {
  NTSTATUS status = STATUS_SUCCESS;
  uint64_t information = 0;
};

// Fills the buffer of an information query before the driver answers.
inline constexpr uint8_t kUnwrittenByte = 0xA5;

class File;  // one open handle

// One request of an application on its way through a driver.
class Request {
 public:
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  bool done() const;
  IoResult wait();  // until the driver has completed it
  void cancel();    // IoCancelIrp; harmless once completed
  // Output of a read or device control (valid after wait()).
  const std::vector<uint8_t>& output() const { return output_; }
  // Written when the request completes (eventfd-like: any fd that poll() can watch).
  void notifyFd(int fd);

  struct State;

 private:
  friend class File;
  Request() = default;
  std::shared_ptr<State> state_;
  std::vector<uint8_t> output_;
};

class File {
 public:
  // Opens a device by name as CreateFile would: exclusive devices take one handle at a time.
  static NTSTATUS open(std::string_view name, std::unique_ptr<File>* out);
  ~File();  // cleans up and closes when not done yet
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  std::unique_ptr<Request> read(uint32_t length);
  std::unique_ptr<Request> write(const void* data, uint32_t length);
  std::unique_ptr<Request> deviceControl(uint32_t code, const void* input, uint32_t inputLength,
                                         uint32_t outputLength);
  // IRP_MJ_QUERY_INFORMATION and IRP_MJ_SET_INFORMATION of one information class, always
  // through a system buffer; the query's buffer is not cleared, as the I/O manager's is not.
  std::unique_ptr<Request> queryInformation(FILE_INFORMATION_CLASS infoClass, uint32_t length);
  std::unique_ptr<Request> setInformation(FILE_INFORMATION_CLASS infoClass, const void* data,
                                          uint32_t length);
  // IRP_MJ_SYSTEM_CONTROL with its minor function, started with STATUS_NOT_SUPPORTED as the
  // system starts such requests.
  std::unique_ptr<Request> systemControl(UCHAR minor);
  NTSTATUS cleanup();  // IRP_MJ_CLEANUP (once)
  NTSTATUS close();    // cleanup if not done, then IRP_MJ_CLOSE

  // Synchronous forms.
  IoResult readSync(void* buffer, uint32_t length);
  IoResult writeSync(const void* data, uint32_t length);
  IoResult deviceControlSync(uint32_t code, const void* input, uint32_t inputLength, void* output,
                             uint32_t outputLength);
  IoResult queryInformationSync(FILE_INFORMATION_CLASS infoClass, void* output, uint32_t length);

  PFILE_OBJECT object() const { return object_; }

 private:
  File() = default;
  std::unique_ptr<Request> submit(UCHAR major, ULONG code, const void* input, uint32_t inputLength,
                                  uint32_t outputLength);
  PFILE_OBJECT object_ = nullptr;
  PDEVICE_OBJECT device_ = nullptr;  // the named device
  bool cleanedUp_ = false;
  bool closed_ = false;
};

}  // namespace kernel
