// Win32 error codes and their system texts, and the calling thread's last error.
#pragma once
#include <cstdint>
#include <string>

#include "platform/export.h"

namespace platform {

// The codes the kit meets. Values are those of the Win32 API, so that texts, logs and
// callers written against that API agree.
namespace err {
inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kInvalidFunction = 1;
inline constexpr uint32_t kFileNotFound = 2;
inline constexpr uint32_t kPathNotFound = 3;
inline constexpr uint32_t kAccessDenied = 5;
inline constexpr uint32_t kInvalidHandle = 6;
inline constexpr uint32_t kNotEnoughMemory = 8;
inline constexpr uint32_t kInvalidData = 13;
inline constexpr uint32_t kOutOfMemory = 14;
inline constexpr uint32_t kNotReady = 21;
inline constexpr uint32_t kOutOfPaper = 28;
inline constexpr uint32_t kGenFailure = 31;
inline constexpr uint32_t kSharingViolation = 32;
inline constexpr uint32_t kNotSupported = 50;
inline constexpr uint32_t kFileExists = 80;
inline constexpr uint32_t kInvalidParameter = 87;
inline constexpr uint32_t kDiskFull = 112;
inline constexpr uint32_t kInsufficientBuffer = 122;
inline constexpr uint32_t kInvalidName = 123;
inline constexpr uint32_t kModNotFound = 126;
inline constexpr uint32_t kProcNotFound = 127;
inline constexpr uint32_t kBadPathname = 161;
inline constexpr uint32_t kAlreadyExists = 183;
inline constexpr uint32_t kFilenameExcedRange = 206;
inline constexpr uint32_t kMoreData = 234;
inline constexpr uint32_t kWaitTimeout = 258;
inline constexpr uint32_t kNoMoreItems = 259;
inline constexpr uint32_t kNotOwner = 288;
inline constexpr uint32_t kPartialCopy = 299;
inline constexpr uint32_t kInvalidAddress = 487;
inline constexpr uint32_t kOperationAborted = 995;
inline constexpr uint32_t kNoToken = 1008;
inline constexpr uint32_t kBadDb = 1009;
inline constexpr uint32_t kBadKey = 1010;
inline constexpr uint32_t kCantOpenKey = 1011;
inline constexpr uint32_t kCantRead = 1012;
inline constexpr uint32_t kCantWrite = 1013;
inline constexpr uint32_t kKeyDeleted = 1018;
inline constexpr uint32_t kServiceRequestTimeout = 1053;
inline constexpr uint32_t kServiceAlreadyRunning = 1056;
inline constexpr uint32_t kServiceDisabled = 1058;
inline constexpr uint32_t kServiceDoesNotExist = 1060;
inline constexpr uint32_t kServiceCannotAcceptCtrl = 1061;
inline constexpr uint32_t kServiceNotActive = 1062;
inline constexpr uint32_t kInvalidServiceControl = 1052;
inline constexpr uint32_t kServiceMarkedForDelete = 1072;
inline constexpr uint32_t kCancelled = 1223;
inline constexpr uint32_t kInvalidWindowHandle = 1400;
inline constexpr uint32_t kInvalidThreadId = 1444;
inline constexpr uint32_t kUnknownPort = 1796;
inline constexpr uint32_t kNotEnoughQuota = 1816;
inline constexpr uint32_t kUnknownPrinterDriver = 1797;
inline constexpr uint32_t kUnknownPrintProcessor = 1798;
inline constexpr uint32_t kInvalidPrinterName = 1801;
inline constexpr uint32_t kPrinterAlreadyExists = 1802;
inline constexpr uint32_t kInvalidPrinterCommand = 1803;
inline constexpr uint32_t kInvalidDatatype = 1804;
inline constexpr uint32_t kInvalidEnvironment = 1805;
inline constexpr uint32_t kRpcServerUnavailable = 1722;  // RPC_S_SERVER_UNAVAILABLE
inline constexpr uint32_t kInvalidPrinterState = 1906;
inline constexpr uint32_t kUnknownPrintMonitor = 3000;
inline constexpr uint32_t kPrinterDriverInUse = 3001;
inline constexpr uint32_t kSpoolFileNotFound = 3002;
inline constexpr uint32_t kSplNoStartDoc = 3003;
inline constexpr uint32_t kPrintMonitorAlreadyInstalled = 3006;
inline constexpr uint32_t kInvalidPrintMonitor = 3007;
inline constexpr uint32_t kPrintMonitorInUse = 3008;
inline constexpr uint32_t kPrinterHasJobsQueued = 3009;
}  // namespace err

// The calling thread's last error, as failing platform calls leave it.
VT_PLATFORM_API uint32_t lastError();
VT_PLATFORM_API void setLastError(uint32_t code);

// The Win32 code for the errno of a failed file or object call, as CreateFile and its kin report
// it: ENOENT is a missing file (callers that create a file know a missing folder is meant), an
// errno without a counterpart is ERROR_GEN_FAILURE.
VT_PLATFORM_API uint32_t win32FromErrno(int error);

// The system's text for a Win32 code, without a trailing line break; for a code it does not
// know: "Unknown error <code>." (never empty).
VT_PLATFORM_API std::string systemErrorText(uint32_t code);

}  // namespace platform
