// Command texts: "  1234567@MVL ", the command's words and arguments, the thread id, a form feed.
// The words come from the string table; arguments are inserted unchanged.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace mvl::commands {

inline constexpr char kFormFeed = '\x0C';
// The length byte holds text length - 2, so no longer text can be sent.
inline constexpr std::size_t kMaxTextLength = 257;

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

// The data texts of the station selections: a quote, the hex sequence, a quote.
inline constexpr std::string_view kReceiptStationData = "\"1B 63 30 01 1E\"";
inline constexpr std::string_view kSlipStationData = "\"1B 63 30 04 1C\"";

// Object names of a connection (the section's uses the whole system directory).
std::string sectionName(std::string_view systemDirectory, std::string_view portName,
                        std::string_view tid);
std::string commandEventName(std::string_view portName, std::string_view tid);
std::string answerEventName(std::string_view portName, std::string_view tid);

}  // namespace mvl::commands
