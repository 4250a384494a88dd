// The library's numbered string table: every command word is loaded by number. The texts are
// the exchange's (exchange/command_text.h, exchange/names.h).
#pragma once
#include <cstdint>
#include <string_view>

#include "exchange/command_text.h"

namespace mvl {

namespace ids {
inline constexpr uint32_t kCommandEventPrefix = 3;
inline constexpr uint32_t kModel = 4106;
inline constexpr uint32_t kPrefix = 10400;
inline constexpr uint32_t kSystem = 10401;
inline constexpr uint32_t kInitialize = 10402;
inline constexpr uint32_t kAnswerEventPrefix = 10405;
inline constexpr uint32_t kShutdown = 10408;
inline constexpr uint32_t kVeltrane = 10409;
inline constexpr uint32_t kMicr = 10428;
inline constexpr uint32_t kReadAndEject = 10429;
inline constexpr uint32_t kReRead = 10431;
inline constexpr uint32_t kReset = 10432;
inline constexpr uint32_t kOpenCashDrawer1 = 10433;
inline constexpr uint32_t kCommand = 10434;
inline constexpr uint32_t kOpenCashDrawer2 = 10435;
inline constexpr uint32_t kGenerateTone = 10436;
inline constexpr uint32_t kKnifeCut = 10437;
inline constexpr uint32_t kWriteRawData = 10439;
inline constexpr uint32_t kWriteRemoteDiagnostics = 10440;
inline constexpr uint32_t kReadRemoteDiagnostics = 10441;
inline constexpr uint32_t kResumePrint = 10444;
inline constexpr uint32_t kRecoverRestart = 10500;  // real-time request words, by type
inline constexpr uint32_t kRecoverClear = 10501;
inline constexpr uint32_t kCancelSlipWaiting = 10502;
inline constexpr uint32_t kPrinter = 10503;  // real-time status words, by type
inline constexpr uint32_t kOffline = 10504;
inline constexpr uint32_t kError = 10505;
inline constexpr uint32_t kPaperLow = 10506;
inline constexpr uint32_t kSlip = 10507;
inline constexpr uint32_t kPaperJam = 10508;
inline constexpr uint32_t kRealTime = 10600;
inline constexpr uint32_t kRequestToPrinter = 10601;
inline constexpr uint32_t kStatus = 10602;
inline constexpr uint32_t kPrinterStatus = 10603;
inline constexpr uint32_t kReadException = 57346;
inline constexpr uint32_t kSetException = 57347;
inline constexpr uint32_t kSetAndStoreParseParams = 57348;
inline constexpr uint32_t kSetParseParams = 57349;
inline constexpr uint32_t kClaimMicr = 57350;
inline constexpr uint32_t kReleaseMicr = 57352;
}  // namespace ids

// The text of string id; an id the table lacks is a programming error and throws.
std::string_view loadString(uint32_t id);
// The id of a command word (not of Blank or Argument, which have none).
uint32_t wordId(exchange::Word word);

}  // namespace mvl
