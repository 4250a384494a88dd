/*
 * Keeps a per-thread last-error code, turns codes into fixed message texts, and turns errno values
 * into codes. setLastError and lastError touch only a thread_local word, so each thread reads back
 * only what it set itself. systemErrorText searches the table and falls back to a generated text
 * for codes without an entry. win32FromErrno folds many errno values into a few codes and sends
 * everything it does not name to kGenFailure.
 */
#include "platform/errors.h"

#include <cerrno>

#include "platform/module.h"

namespace platform {
namespace {

// Every thread starts with 0 here, so a thread that never called setLastError reads 0.
thread_local uint32_t t_lastError = 0;

// One table row: a code and the text systemErrorText returns for it.
struct ErrorText {
  uint32_t code;
  const char* text;
};

// Searched front to back on every lookup, so the order of rows does not matter unless a code
// appears twice, in which case the first row wins.
constexpr ErrorText kErrorTexts[] = {
    {err::kSuccess, "The operation completed successfully."},
    {err::kInvalidFunction, "Incorrect function."},
    {err::kFileNotFound, "The system cannot find the file specified."},
    {err::kPathNotFound, "The system cannot find the path specified."},
    {err::kAccessDenied, "Access is denied."},
    {err::kInvalidHandle, "The handle is invalid."},
    {err::kNotEnoughMemory, "Not enough storage is available to process this command."},
    {err::kInvalidData, "The data is invalid."},
    {err::kOutOfMemory, "Not enough storage is available to complete this operation."},
    {err::kNotReady, "The device is not ready."},
    {err::kOutOfPaper, "The printer is out of paper."},
    {err::kGenFailure, "A device attached to the system is not functioning."},
    {err::kSharingViolation,
     "The process cannot access the file because it is being used by another process."},
    {err::kNotSupported, "The request is not supported."},
    {err::kFileExists, "The file exists."},
    {err::kInvalidParameter, "The parameter is incorrect."},
    {err::kDiskFull, "There is not enough space on the disk."},
    {err::kInsufficientBuffer, "The data area passed to a system call is too small."},
    {err::kInvalidName, "The filename, directory name, or volume label syntax is incorrect."},
    {err::kModNotFound, "The specified module could not be found."},
    {err::kProcNotFound, "The specified procedure could not be found."},
    {err::kBadPathname, "The specified path is invalid."},
    {err::kAlreadyExists, "Cannot create a file when that file already exists."},
    {err::kBadExeFormat, "The file is not a valid module for this system."},
    {err::kFilenameExcedRange, "The filename or extension is too long."},
    {err::kMoreData, "More data is available."},
    {err::kWaitTimeout, "The wait operation timed out."},
    {err::kNoMoreItems, "No more data is available."},
    {err::kNotOwner, "Attempt to release mutex not owned by caller."},
    {err::kPartialCopy,
     "Only part of a ReadProcessMemory or WriteProcessMemory request was completed."},
    {err::kInvalidAddress, "Attempt to access invalid address."},
    {err::kOperationAborted,
     "The I/O operation has been aborted because of either a thread exit or an application "
     "request."},
    {err::kBadDb, "The configuration registry database is corrupt."},
    {err::kBadKey, "The configuration registry key is invalid."},
    {err::kCantOpenKey, "The configuration registry key could not be opened."},
    {err::kCantRead, "The configuration registry key could not be read."},
    {err::kCantWrite, "The configuration registry key could not be written."},
    {err::kKeyDeleted,
     "Illegal operation attempted on a registry key that has been marked for deletion."},
    {err::kInvalidServiceControl, "The requested control is not valid for this service."},
    {err::kServiceRequestTimeout,
     "The service did not respond to the start or control request in a timely fashion."},
    {err::kServiceAlreadyRunning, "An instance of the service is already running."},
    {err::kServiceDisabled,
     "The service cannot be started, either because it is disabled or because it has no enabled "
     "devices associated with it."},
    {err::kServiceDoesNotExist, "The specified service does not exist as an installed service."},
    {err::kServiceCannotAcceptCtrl, "The service cannot accept control messages at this time."},
    {err::kServiceNotActive, "The service has not been started."},
    {err::kServiceMarkedForDelete, "The specified service has been marked for deletion."},
    {err::kCancelled, "The operation was canceled by the user."},
    {err::kInvalidWindowHandle, "Invalid window handle."},
    {err::kInvalidThreadId, "Invalid thread identifier."},
    {err::kRpcServerUnavailable, "The RPC server is unavailable."},
    {err::kUnknownPort, "The specified port is unknown."},
    {err::kNotEnoughQuota, "Not enough quota is available to process this command."},
    {err::kUnknownPrinterDriver, "The printer driver is unknown."},
    {err::kUnknownPrintProcessor, "The print processor is unknown."},
    {err::kInvalidPrinterName, "The printer name is invalid."},
    {err::kPrinterAlreadyExists, "The printer already exists."},
    {err::kInvalidPrinterCommand, "The printer command is invalid."},
    {err::kInvalidDatatype, "The specified datatype is invalid."},
    {err::kInvalidEnvironment, "The environment specified is invalid."},
    {err::kInvalidPrinterState, "The state of the printer is invalid."},
    {err::kUnknownPrintMonitor, "The specified print monitor is unknown."},
    {err::kSplNoStartDoc, "No StartDocPrinter call was issued."},
    {err::kPrinterDriverInUse, "The specified printer driver is currently in use."},
    {err::kSpoolFileNotFound, "The spool file was not found."},
    {err::kPrintMonitorAlreadyInstalled, "The specified print monitor has already been installed."},
    {err::kInvalidPrintMonitor,
     "The specified print monitor does not have the required functions."},
    {err::kPrintMonitorInUse, "The specified print monitor is currently in use."},
    {err::kPrinterHasJobsQueued,
     "The requested operation is not allowed when there are jobs queued to the printer."},
};

}  // namespace

// No lock is needed: the value is per thread, so concurrent calls in different threads never see
// each other's codes.
uint32_t lastError() { return t_lastError; }
void setLastError(uint32_t code) { t_lastError = code; }

// A code with no row yields "Unknown error " followed by the code in decimal and a full stop, so
// callers always get some text, never an empty string.
std::string systemErrorText(uint32_t code) {
  for (const ErrorText& entry : kErrorTexts) {
    if (entry.code == code) return entry.text;
  }
  return "Unknown error " + std::to_string(code) + ".";
}

// A many-to-one mapping. errorFromErrno in kernel_objects_files.cpp maps EEXIST on its own and
// rewrites this function's kGenFailure result to kNotEnoughMemory.
uint32_t win32FromErrno(int error) {
  switch (error) {
    // An errno of 0 maps to kSuccess, so passing errno after a call that did not set it reports
    // success.
    case 0:
      return err::kSuccess;
    case ENOENT:
      return err::kFileNotFound;
    case ENOTDIR:
      return err::kPathNotFound;
    // Missing permission and a read-only file system all report as access denied.
    case EACCES:
    case EPERM:
    case EROFS:
      return err::kAccessDenied;
    case EEXIST:
      return err::kFileExists;
    // Both a busy executable and a busy resource count as another user holding the file.
    case ETXTBSY:
    case EBUSY:
      return err::kSharingViolation;
    // Running out of quota reports the same as a full disk.
    case ENOSPC:
    case EDQUOT:
      return err::kDiskFull;
    case ENAMETOOLONG:
      return err::kFilenameExcedRange;
    case ENOMEM:
      return err::kNotEnoughMemory;
    // Opening a directory as a file is reported as a bad parameter, like EINVAL.
    case EISDIR:
    case EINVAL:
      return err::kInvalidParameter;
    // Any errno not listed above, ENOTEMPTY for example, becomes the generic device failure.
    default:
      return err::kGenFailure;
  }
}

}  // namespace platform
