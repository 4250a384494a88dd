// Command texts, composed by the exchange's forms (exchange/command_text.h) from words loaded
// out of the string table; arguments are inserted unchanged.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace mvl::commands {

std::string initialize(std::string_view portName, std::string_view tid);
std::string shutdown(std::string_view tid);
std::string claimMicr(std::string_view tid);
std::string releaseMicr(std::string_view tid);
std::string resumePrinter(std::string_view tid);
std::string timeoutReset(std::string_view tid);
std::string resetPrinter(std::string_view tid);
std::string openCashDrawer(std::string_view tid);
std::string openCashDrawer2(std::string_view tid);
std::string generateTone(std::string_view tid);
std::string knifeCut(std::string_view tid);
std::string writeRawData(std::string_view data, std::string_view extra, std::string_view tid);
std::string writeRemoteDiagnostics(std::string_view text, std::string_view tid);
std::string readRemoteDiagnostics(std::string_view text, std::string_view tid);
std::string readAndEject(std::string_view tid);
std::string reRead(std::string_view tid);
std::string readException(int16_t number, std::string_view tid);
std::string setException(int16_t number, uint8_t first, uint8_t second, std::string_view tid);
std::string setAndStoreParseParams(std::string_view params, std::string_view tid);
std::string setParseParams(std::string_view params, std::string_view tid);
// type 1 to 3 (RecoverRestart, RecoverClear, CancelSlipWaiting); callers check the range.
std::string realTimeRequest(int type, std::string_view tid);
// type 1 to 6 (Printer ... PaperJam); callers map other types first.
std::string realTimeStatus(int type, std::string_view tid);
std::string realTimePrinterStatus(std::string_view tid);

// Object names of a connection (the section's uses the whole system directory).
std::string sectionName(std::string_view systemDirectory, std::string_view portName,
                        std::string_view tid);
std::string commandEventName(std::string_view portName, std::string_view tid);
std::string answerEventName(std::string_view portName, std::string_view tid);

}  // namespace mvl::commands
