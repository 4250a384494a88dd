// The 46 exports. Every body runs inside a catch-all that returns MVL_E_EXCEPTION, and every
// pointer the caller hands in is probed before it is read or written (see probe.h), so neither
// an exception nor a fault leaves the library.
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "Veltrane310.h"
#include "clock.h"
#include "commands.h"
#include "exchange/command_text.h"
#include "init_job.h"
#include "platform/kernel_objects.h"
#include "platform/machine_root.h"
#include "port_link.h"
#include "probe.h"
#include "status_bits.h"
#include "thread_table.h"

namespace mvl {
namespace {

// Turns any exception from body, such as std::bad_alloc while building a string or out_of_range
// from a form lookup, into MVL_E_EXCEPTION. With noexcept, nothing reaches the C caller.
template <class F>
int guarded(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return MVL_E_EXCEPTION;
  }
}

// Same for the short getters. The int result is narrowed to short: MVL_E_EXCEPTION comes back as
// -16, and a cached byte from 0 to 255 keeps its value.
template <class F>
short guarded16(F&& body) noexcept {
  try {
    return static_cast<short>(body());
  } catch (...) {
    return static_cast<short>(MVL_E_EXCEPTION);
  }
}

// Names given to Initialize: a text without its zero within this many bytes is unusable.
constexpr std::size_t kMaxName = 4096;
// Command arguments: anything longer cannot fit a command text.
constexpr std::size_t kMaxArgument = exchange::text::kMaxTextLength;

// 0, MVL_E_EXCEPTION (points nowhere) or MVL_E_COMMAND_TOO_LONG.
int argument(const char* text, std::string* out) {
  // A Text value with no case here falls out of the switch and returns MVL_E_EXCEPTION, just as
  // Fault does.
  switch (probe::copyText(text, kMaxArgument, out)) {
    case probe::Text::Ok:
      return MVL_OK;
    case probe::Text::TooLong:
      return MVL_E_COMMAND_TOO_LONG;
    case probe::Text::Fault:
      break;
  }
  return MVL_E_EXCEPTION;
}

// The calling thread's stack between here and its top is mapped and writable: an out variable
// there needs no probe, which keeps the cached getters cheap.
struct StackBounds {
  // Stays 0 when the stack could not be queried; intWritable then always uses the probe.
  uintptr_t top = 0;
  StackBounds() {
    pthread_attr_t attr;
    // pthread_getattr_np reports the calling thread's stack as a base and a size; base plus size
    // is the end of that range.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* base = nullptr;
      std::size_t size = 0;
      if (pthread_attr_getstack(&attr, &base, &size) == 0)
        top = reinterpret_cast<uintptr_t>(base) + size;
      pthread_attr_destroy(&attr);
    }
  }
};

__attribute__((noinline)) bool intWritable(int* out) {
  // The stack is queried once per thread, on that thread's first getter call.
  static thread_local StackBounds bounds;
  const auto p = reinterpret_cast<uintptr_t>(out);
  // This function is noinline, so its frame lies below the callers' frames. An application's local
  // int passed as out sits between here and top.
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  // All four conditions must hold. For example, an int at top-4 passes, while one at top-2 fails
  // both the end check and the alignment check.
  if (p >= here && bounds.top && p + sizeof(int) <= bounds.top && p % alignof(int) == 0)
    return true;
  // Heap and global variables, and anything below this frame, go through the page probe.
  return probe::writable(out, sizeof(int));
}

// A null block is refused before blockWritable is reached.
bool blockUsable(MVL_REQUEST* block) { return block && blockWritable(block); }

// Sends a command text composed from the connection's thread id.
template <class Compose>
int plainCommand(int handle, Compose compose) {
  // Each command carries the thread-id text recorded when the connection was opened; send's result
  // is returned unchanged.
  PortLink* c = findConnection(handle);
  if (!c) return MVL_E_NO_CONNECTION;
  return c->send(compose(c->threadIdText));
}

// Arms and attaches a caller block to the pending list, sends text, and withdraws the block
// again when the send fails. A block that an answer has already completed meanwhile was
// handed back by its message, so the call then reports success.
int sendWithPending(PortLink& c, MVL_REQUEST* block, int32_t code, int32_t kind,
                    const std::string& text) {
  // Arming first fills the fields the dispatcher matches on. Attaching before the send lets an
  // answer that comes back at once find the block.
  c.arm(block, code, kind, true);
  c.attachPending(block);
  const int rc = c.send(text);
  // If send returns MVL_E_SIGNAL_FAILED but an answer has already taken the block off the list,
  // withdrawPending is false and the call returns 0, not -13.
  if (rc != MVL_OK && !c.withdrawPending(block)) return MVL_OK;
  return rc;
}

int sendWithStatusAnswer(PortLink& c, MVL_REQUEST* block, int32_t code, int32_t kind,
                         const std::string& text) {
  // Same order and the same rule for a failed send, but on the status-answer list used by the
  // real-time status calls.
  c.arm(block, code, kind, true);
  c.attachStatusAnswer(block);
  const int rc = c.send(text);
  if (rc != MVL_OK && !c.withdrawStatusAnswer(block)) return MVL_OK;
  return rc;
}

// The connection adds to posts any block it completes during the attach; postAll sends those
// messages only after attachRequest has returned.
int attachRequest(int handle, MVL_REQUEST* block, PortLink::Request which) {
  PortLink* c = findConnection(handle);
  if (!c) return MVL_E_NO_CONNECTION;
  if (!blockUsable(block)) return MVL_E_BAD_REQUEST;
  PostList posts;
  c->attachRequest(which, block, posts);
  postAll(posts);
  return MVL_OK;
}

int claimOrRelease(int handle, MVL_REQUEST* block, bool claim) {
  PortLink* c = findConnection(handle);
  if (!c) return MVL_E_NO_CONNECTION;
  // The text is built before the block is checked, because the command is sent with or without a
  // block.
  const std::string text =
      claim ? commands::claimMicr(c->threadIdText) : commands::releaseMicr(c->threadIdText);
  int rc;
  if (blockUsable(block)) {
    c->fillHeader(block);
    const int32_t code = claim ? MVL_ANSWER_CLAIM : MVL_ANSWER_RELEASE;
    // For claim and release, kind equals answerCode.
    rc = sendWithPending(*c, block, code, code, text);
  } else {
    rc = c->send(text);  // without a usable block the command goes all the same
  }
  // micrClaimed changes only after a send that returned MVL_OK, before any answer arrives. A
  // failed send leaves it as it was.
  if (rc != MVL_OK) return rc;
  c->micrClaimed.store(claim);
  return MVL_OK;
}

enum class Read { AndEject, Again, Exception };

int micrRead(int handle, MVL_REQUEST* block, Read read, short number) {
  PortLink* c = findConnection(handle);
  if (!c) return MVL_E_NO_CONNECTION;
  if (!blockUsable(block)) return MVL_E_BAD_REQUEST;
  // fillHeader runs before the claim check, so even an MVL_E_MICR_NOT_CLAIMED return leaves the
  // header written into the block.
  c->fillHeader(block);
  switch (read) {
    case Read::AndEject:
      // Only ReadAndEject needs a claimed MICR; ReRead and ReadException are sent without this
      // check.
      if (!c->micrClaimed.load()) return MVL_E_MICR_NOT_CLAIMED;
      return sendWithPending(*c, block, MVL_ANSWER_MICR_READ, MVL_ANSWER_MICR_READ,
                             commands::readAndEject(c->threadIdText));
    case Read::Again:
      return sendWithPending(*c, block, MVL_ANSWER_MICR_REREAD, MVL_ANSWER_MICR_REREAD,
                             commands::reRead(c->threadIdText));
    case Read::Exception:
      return sendWithPending(*c, block, MVL_ANSWER_MICR_EXCEPTION, MVL_ANSWER_MICR_EXCEPTION,
                             commands::readException(number, c->threadIdText));
  }
  // Reached only for a Read value outside the three cases.
  return MVL_E_EXCEPTION;
}

int parseParams(int handle, const char* params, bool store) {
  PortLink* c = findConnection(handle);
  if (!c) return MVL_E_NO_CONNECTION;
  // The claim is checked before the argument is copied, so an unclaimed MICR returns
  // MVL_E_MICR_NOT_CLAIMED even when params is unreadable.
  if (!c->micrClaimed.load()) return MVL_E_MICR_NOT_CLAIMED;
  std::string text;
  if (int rc = argument(params, &text); rc != MVL_OK) return rc;
  return c->send(store ? commands::setAndStoreParseParams(text, c->threadIdText)
                       : commands::setParseParams(text, c->threadIdText));
}

int diagnostics(int handle, const CMvlString& string, MVL_REQUEST* block, bool read) {
  PortLink* c = findConnection(handle);
  if (!c) return MVL_E_NO_CONNECTION;
  // Only a read uses a block; the write path passes nullptr and never touches it.
  if (read && !blockUsable(block)) return MVL_E_BAD_REQUEST;
  std::string text;
  // c_str() only computes an address; the probe reads the characters.
  if (int rc = argument(string.c_str(), &text); rc != MVL_OK) return rc;
  if (!read) return c->send(commands::writeRemoteDiagnostics(text, c->threadIdText));
  c->fillHeader(block);
  return sendWithPending(*c, block, MVL_ANSWER_DIAGNOSTICS, MVL_ANSWER_DIAGNOSTICS,
                         commands::readRemoteDiagnostics(text, c->threadIdText));
}

// Status getters: 0 with *out 1 when the condition holds.
int statusBit(int handle, int* out, StatusBit bit) {
  PortLink* c = findConnection(handle);
  if (!c) return MVL_E_NO_CONNECTION;
  // This order decides which error wins: invalid status (-21), then not initialized (-8), then an
  // unwritable out (-16). *out is written only on success.
  if (c->statusInvalid.load(std::memory_order_acquire)) return MVL_E_STATUS_INVALID;
  if (!c->initialized.load(std::memory_order_acquire)) return MVL_E_NOT_INITIALIZED;
  if (!intWritable(out)) return MVL_E_EXCEPTION;
  // bit.byte picks the cached status byte and bit.mask the flag. An inverted bit reports 1 when
  // the flag is clear: set false and inverted true gives 1.
  const bool set = (c->status[bit.byte].load(std::memory_order_acquire) & bit.mask) != 0;
  *out = set != bit.inverted ? 1 : 0;
  return MVL_OK;
}

// The cached byte comes back as the result itself, so callers get 0 to 255 or a negative code. The
// member pointer picks which byte.
int identification(int handle, std::atomic<uint8_t> PortLink::*field) {
  PortLink* c = findConnection(handle);
  if (!c) return MVL_E_NO_CONNECTION;
  if (c->statusInvalid.load(std::memory_order_acquire)) return MVL_E_STATUS_INVALID;
  if (!c->initialized.load(std::memory_order_acquire)) return MVL_E_NOT_INITIALIZED;
  return (c->*field).load(std::memory_order_acquire);
}

int initialize(int* handleOut, const char* driverName, const char* printerName,
               const char* portName) {
  // All three names are copied first. A name that is unreadable or has no zero within 4096 bytes
  // returns MVL_E_EXCEPTION before any table is touched.
  std::string driver, printer, port;
  for (auto [text, out] :
       {std::pair{driverName, &driver}, {printerName, &printer}, {portName, &port}}) {
    if (probe::copyText(text, kMaxName, out) != probe::Text::Ok) return MVL_E_EXCEPTION;
  }

  // With a null table there is nothing to search, and the call ends below with
  // MVL_E_NO_CONNECTION.
  ThreadTable* table = registerCurrentThread();
  PortLink* found = nullptr;
  if (table) {
    for (std::size_t h = 0; h < table->entries.size(); ++h) {
      PortLink* c = table->entries[h];
      // Only the first live entry for the same port is considered; the loop breaks after it in
      // either branch.
      if (!c || !c->live() || c->portName != port) continue;
      if (c->stopRequested.load()) {
        // Stopped (by the monitor): release it and start afresh.
        releaseConnection(table, static_cast<int>(h), true);
        // The table is fetched again after the release, and a new connection goes into the table
        // fetched here.
        table = registerCurrentThread();
      } else {
        found = c;
      }
      break;
    }
  }

  // A found entry that is not established is passed over. reuse stays false and a new entry is
  // appended under a fresh handle.
  const bool reuse = found && found->established.load();
  PortLink* c = found;
  if (!reuse) {
    if (!table) return MVL_E_NO_CONNECTION;
    if (!probe::writable(handleOut, sizeof(int))) return MVL_E_EXCEPTION;
    auto fresh = std::make_unique<PortLink>();
    // Handles are indices into the thread's table: a table with 2 entries hands out handle 2.
    fresh->handle = static_cast<int>(table->entries.size());
    fresh->driverName = driver;
    fresh->printerName = printer;
    fresh->portName = port;
    table->entries.push_back(fresh.get());
    // The table entry takes ownership once push_back has succeeded; until then unique_ptr frees
    // the record if anything throws.
    c = fresh.release();
    *handleOut = c->handle;
  }

  // This also runs for a reused connection, so every Initialize queues the identification requests
  // again.
  c->queueIdentificationRequests();
  if (!reuse) {
    // A reused connection keeps the thread id and thread-id text it was opened with.
    c->threadId = platform::currentThreadId();
    c->threadIdText = std::to_string(c->threadId);
  }
  // The channel is opened on every call. If it fails, the call returns before the workers start
  // and before initialized is set.
  if (int rc = c->openChannel(
          commands::sectionName(platform::systemDirectory(), c->portName, c->threadIdText),
          commands::commandEventName(c->portName, c->threadIdText),
          commands::answerEventName(c->portName, c->threadIdText));
      rc != MVL_OK) {
    return rc;
  }
  // The job's outcome is not the call's: a monitor that is not there answers nothing.
  static_cast<void>(
      submitInitializationJob(c->printerName, commands::initialize(c->portName, c->threadIdText)));

  // Workers start once per connection. Only after they run are established and initialized set, so
  // MVLSystem_IsInitialized reports 1 from then on.
  if (!reuse) {
    if (!c->startWorkers()) return MVL_E_EXCEPTION;
    c->established.store(true);
    c->initialized.store(true);
  }
  return MVL_OK;
}

int shutdown(int handle) {
  PortLink* c = findConnection(handle);
  if (!c) return MVL_E_NO_CONNECTION;
  // If the shutdown command cannot be sent, nothing is torn down and send's code is returned.
  if (int rc = c->send(commands::shutdown(c->threadIdText)); rc != MVL_OK) return rc;
  // With established cleared, a later Initialize for this port no longer reuses the entry.
  c->established.store(false);
  // Both waits are library time: with a test divisor of 10, each lasts 100 ms.
  clock::sleepMs(1000);
  c->requestStop();
  clock::sleepMs(1000);
  releaseConnection(currentTable(), handle, true);
  return MVL_OK;
}

}  // namespace
}  // namespace mvl

using namespace mvl;

extern "C" {

// ---- life of a connection ----

int MVLSystem_Initialize(int* handle, const char* driverName, const char* printerName,
                         const char* portName, void* /*reserved*/) {
  // The reserved argument is not used.
  return guarded([&] { return initialize(handle, driverName, printerName, portName); });
}

int MVLSystem_Shutdown(int handle) {
  return guarded([&] { return shutdown(handle); });
}

// Not wrapped in guarded, because this call returns 1 or 0, never an error code. A pending stop
// request reports 0 even while initialized is still set.
int MVLSystem_IsInitialized(int handle) {
  try {
    PortLink* c = findConnection(handle);
    if (!c || c->stopRequested.load(std::memory_order_acquire)) return 0;
    return c->initialized.load(std::memory_order_acquire) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int MVLSystem_IsInitializedAsync(int handle, MVL_REQUEST* block) {
  return guarded([&] { return attachRequest(handle, block, PortLink::Request::Initialized); });
}

int MVLSystem_IsShuttingDownAsync(int handle, MVL_REQUEST* block) {
  return guarded([&] { return attachRequest(handle, block, PortLink::Request::ShuttingDown); });
}

// ---- MICR claim ----

int MVLSystem_ClaimMICR(int handle, MVL_REQUEST* block) {
  return guarded([&] { return claimOrRelease(handle, block, true); });
}

int MVLSystem_ReleaseMICR(int handle, MVL_REQUEST* block) {
  return guarded([&] { return claimOrRelease(handle, block, false); });
}

// When install is 0 the block argument is ignored, and cancelling with nothing installed returns
// MVL_E_NO_NOTIFICATION.
int MVLSystem_RequestClaimedMICRNotification(int handle, MVL_REQUEST* block, int install) {
  return guarded([&] {
    PortLink* c = findConnection(handle);
    if (!c) return MVL_E_NO_CONNECTION;
    if (install) {
      if (!blockUsable(block)) return MVL_E_BAD_REQUEST;
      // Installing posts nothing here and returns MVL_OK once the block has passed the probe.
      c->attachClaimNotification(block);
      return MVL_OK;
    }
    PostList posts;
    // Completions produced by the cancel are collected in posts and sent only after
    // cancelClaimNotification returns.
    if (!c->cancelClaimNotification(posts)) return MVL_E_NO_NOTIFICATION;
    postAll(posts);
    return MVL_OK;
  });
}

// ---- commands ----

int MVL_CMD_GenerateTone(int handle) {
  return guarded([&] { return plainCommand(handle, commands::generateTone); });
}
int MVL_CMD_KnifeCut(int handle) {
  return guarded([&] { return plainCommand(handle, commands::knifeCut); });
}
int MVL_CMD_OpenCashDrawer(int handle) {
  return guarded([&] { return plainCommand(handle, commands::openCashDrawer); });
}
int MVL_CMD_OpenCashDrawer2(int handle) {
  return guarded([&] { return plainCommand(handle, commands::openCashDrawer2); });
}
int MVL_CMD_ResetPrinter(int handle) {
  return guarded([&] { return plainCommand(handle, commands::resetPrinter); });
}
int MVL_CMD_ResumePrinter(int handle) {
  return guarded([&] { return plainCommand(handle, commands::resumePrinter); });
}

// Both arguments are copied before anything is composed. If either is too long, the call returns
// MVL_E_COMMAND_TOO_LONG and nothing is sent.
int MVL_CMD_WriteRawData(int handle, const char* data, const char* extra) {
  return guarded([&] {
    PortLink* c = findConnection(handle);
    if (!c) return MVL_E_NO_CONNECTION;
    std::string d, e;
    if (int rc = argument(data, &d); rc != MVL_OK) return rc;
    if (int rc = argument(extra, &e); rc != MVL_OK) return rc;
    return c->send(commands::writeRawData(d, e, c->threadIdText));
  });
}

int MVL_CMD_SelectReceiptStation(int handle) {
  return guarded([&] {
    const std::string data(exchange::text::kReceiptStationData);
    // The call goes through the public WriteRawData, so the station bytes get the same argument
    // checks; its guarded runs nested inside this one.
    return MVL_CMD_WriteRawData(handle, data.c_str(), nullptr);
  });
}

int MVL_CMD_SelectSlipStation(int handle) {
  return guarded([&] {
    const std::string data(exchange::text::kSlipStationData);
    return MVL_CMD_WriteRawData(handle, data.c_str(), nullptr);
  });
}

int MVL_CMD_WriteRemoteDiagnostics(int handle, CMvlString text) {
  // diagnostics takes the by-value string by reference, so no further copy shares its buffer.
  return guarded([&] { return diagnostics(handle, text, nullptr, false); });
}

int MVL_CMD_ReadRemoteDiagnostics(int handle, CMvlString text, MVL_REQUEST* block) {
  return guarded([&] { return diagnostics(handle, text, block, true); });
}

// ---- MICR ----

int MVL_MICR_ReadAndEject(int handle, MVL_REQUEST* block) {
  return guarded([&] { return micrRead(handle, block, Read::AndEject, 0); });
}
int MVL_MICR_ReRead(int handle, MVL_REQUEST* block) {
  return guarded([&] { return micrRead(handle, block, Read::Again, 0); });
}
// exceptionNumber is sent as decimal text, with no range check here.
int MVL_MICR_ReadException(int handle, MVL_REQUEST* block, short exceptionNumber) {
  return guarded([&] { return micrRead(handle, block, Read::Exception, exceptionNumber); });
}
int MVL_MICR_SetAndStoreParseParams(int handle, const char* params) {
  return guarded([&] { return parseParams(handle, params, true); });
}
int MVL_MICR_SetParseParams(int handle, const char* params) {
  return guarded([&] { return parseParams(handle, params, false); });
}

int MVL_MICR_SetException(int handle, short exceptionNumber, unsigned char firstValue,
                          unsigned char secondValue) {
  return guarded([&] {
    PortLink* c = findConnection(handle);
    if (!c) return MVL_E_NO_CONNECTION;
    // Unlike MVL_MICR_ReadException, setting exception values requires a claimed MICR.
    if (!c->micrClaimed.load()) return MVL_E_MICR_NOT_CLAIMED;
    return c->send(
        commands::setException(exceptionNumber, firstValue, secondValue, c->threadIdText));
  });
}

int MVL_MICR_SetCommandTimeout(int handle, int seconds) {
  return guarded([&] {
    PortLink* c = findConnection(handle);
    if (!c) return MVL_E_NO_CONNECTION;
    c->timeoutSeconds.store(seconds);  // any value: a negative one never expires
    return MVL_OK;
  });
}

// ---- real time ----

int MVL_RT_SendRealTimeRequest(int handle, short type) {
  return guarded([&] {
    PortLink* c = findConnection(handle);
    if (!c) return MVL_E_NO_CONNECTION;
    // Types outside 1 to 3 are refused here, before the table lookup in realTimeRequest.
    if (type < MVL_RT_RECOVER_RESTART || type > MVL_RT_CANCEL_SLIP_WAITING)
      return MVL_E_BAD_REQUEST;
    return c->send(commands::realTimeRequest(type, c->threadIdText));
  });
}

int MVL_RT_SendRealTimeStatus(int handle, short type, MVL_REQUEST* block) {
  return guarded([&] {
    PortLink* c = findConnection(handle);
    if (!c) return MVL_E_NO_CONNECTION;
    if (!blockUsable(block)) return MVL_E_BAD_REQUEST;
    // Unlike MVL_RT_SendRealTimeRequest, an out-of-range type is not refused: type 0 or 9 is sent
    // as kind 1.
    const int kind = type >= MVL_RT_STATUS_PRINTER && type <= MVL_RT_STATUS_PAPER_JAM
                         ? type
                         : MVL_RT_STATUS_PRINTER;
    return sendWithStatusAnswer(*c, block, MVL_ANSWER_RT_STATUS, kind,
                                commands::realTimeStatus(kind, c->threadIdText));
  });
}

int MVL_RT_SendRealTimePrinterStatus(int handle, MVL_REQUEST* block) {
  return guarded([&] {
    PortLink* c = findConnection(handle);
    if (!c) return MVL_E_NO_CONNECTION;
    if (!blockUsable(block)) return MVL_E_BAD_REQUEST;
    // For the printer-status request, kind equals answer code 13.
    return sendWithStatusAnswer(*c, block, MVL_ANSWER_PRINTER_STATUS, MVL_ANSWER_PRINTER_STATUS,
                                commands::realTimePrinterStatus(c->threadIdText));
  });
}

// ---- status ----

int MVL_STAT_EASB(int handle, int slot, MVL_REQUEST* block, int enable) {
  return guarded([&] {
    PortLink* c = findConnection(handle);
    if (!c) return MVL_E_NO_CONNECTION;
    // Only the slot range is checked here; subscribe decides about the block. enable counts as on
    // only when it equals 1, so 2 means off.
    if (slot < 0 || slot >= MVL_EASB_SLOT_COUNT) return MVL_E_BAD_REQUEST;
    return c->subscribe(static_cast<std::size_t>(slot), block, enable == 1) ? MVL_OK
                                                                            : MVL_E_BAD_REQUEST;
  });
}

// Returns the cached identification byte, or a negative result code narrowed to short.
short MVL_STAT_GetModelID(int handle) {
  return guarded16([&] { return identification(handle, &PortLink::modelId); });
}
short MVL_STAT_GetTypeID(int handle) {
  return guarded16([&] { return identification(handle, &PortLink::typeId); });
}
short MVL_STAT_GetROMVersion(int handle) {
  return guarded16([&] { return identification(handle, &PortLink::romVersion); });
}

// Each use expands to an extern "C" getter that runs statusBit under guarded, with the given
// cached status bit.
#define MVL_STATUS_GETTER(name, bit)                             \
  int name(int handle, int* out) {                               \
    return guarded([&] { return statusBit(handle, out, bit); }); \
  }
MVL_STATUS_GETTER(MVL_STAT_GetCashDrawerStatus, bit::kCashDrawerOpen)
MVL_STATUS_GETTER(MVL_STAT_GetDoorStatus, bit::kDoorOpen)
MVL_STATUS_GETTER(MVL_STAT_GetMechanicalErrorStatus, bit::kMechanicalError)
MVL_STATUS_GETTER(MVL_STAT_GetKnifeStatus, bit::kKnifeError)
MVL_STATUS_GETTER(MVL_STAT_IsUnrecoverableError, bit::kUnrecoverableError)
MVL_STATUS_GETTER(MVL_STAT_GetHeadOverTemperature, bit::kHeadOverTemperature)
MVL_STATUS_GETTER(MVL_STAT_IsReceiptPaperLow, bit::kReceiptPaperLow)
MVL_STATUS_GETTER(MVL_STAT_IsReceiptPaperExhausted, bit::kReceiptPaperExhausted)
MVL_STATUS_GETTER(MVL_STAT_IsSlipPresent, bit::kSlipPresent)
MVL_STATUS_GETTER(MVL_STAT_IsSlipLeadingEdgePresent, bit::kSlipPresent)
MVL_STATUS_GETTER(MVL_STAT_IsSlipTrailingEdgePresent, bit::kSlipTrailingEdge)
MVL_STATUS_GETTER(MVL_STAT_IsSlipPaperSelected, bit::kSlipSelected)
MVL_STATUS_GETTER(MVL_STAT_IsSlipPaperPrintable, bit::kSlipPrintable)
#undef MVL_STATUS_GETTER

}  // extern "C"
