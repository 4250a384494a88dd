// Command texts of the exchange channel: recognising what the library wrote into the section.
//
// A text, as it sits in the section after the length byte, is the tag, the words and arguments
// of one of the exchange's forms (exchange/command_text.h), the thread id and a form feed. The
// initialisation job carries the same text with two leading blanks. Every form is recognised
// exactly, blanks included; anything else is refused with a reason.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mvlmon {

enum class CommandKind {
  Initialize,
  Shutdown,
  ClaimMicr,
  ReleaseMicr,
  ResumePrint,
  TimeoutReset,  // "System System Reset": sent when a request timed out
  ResetPrinter,  // "Veltrane System System Reset"
  OpenCashDrawer1,
  OpenCashDrawer2,
  GenerateTone,
  KnifeCut,
  WriteRawData,
  WriteRemoteDiagnostics,
  ReadRemoteDiagnostics,
  MicrReadAndEject,
  MicrReRead,
  MicrReadException,
  MicrSetException,
  MicrSetAndStoreParseParams,
  MicrSetParseParams,
  RealTimeRequest,
  RealTimeStatus,
  RealTimePrinterStatus,
};

std::string_view commandName(CommandKind kind);

// Real-time request words, numbered as the library's request types.
enum class RealTimeRequestKind { RecoverRestart = 1, RecoverClear = 2, CancelSlipWaiting = 3 };
// Real-time status words, numbered as the library's status types.
enum class RealTimeStatusKind {
  Printer = 1,
  Offline = 2,
  Error = 3,
  PaperLow = 4,
  Slip = 5,
  PaperJam = 6
};

struct Command {
  CommandKind kind = CommandKind::Shutdown;
  uint32_t threadId = 0;
  std::string portName;     // Initialize
  std::string data;         // WriteRawData: the data text as sent (quotes included)
  std::string extra;        // WriteRawData: the extra text as sent (may be empty)
  std::string text;         // diagnostics text, or the parse parameters
  int exceptionNumber = 0;  // ReadException, SetException (signed 16-bit)
  int firstValue = 0;       // SetException (0..255)
  int secondValue = 0;      // SetException (0..255)
  int realTimeType = 0;     // RealTimeRequest 1..3, RealTimeStatus 1..6
};

struct ParseResult {
  std::optional<Command> command;
  std::string error;  // why the text was refused, when command is empty
  explicit operator bool() const { return command.has_value(); }
};

// Parses one text as it sits after the length byte: from the tag through the form feed.
// With expectedThreadId, the text's thread id must be that one.
ParseResult parseCommandText(std::string_view text,
                             std::optional<uint32_t> expectedThreadId = std::nullopt);

// Parses the exchange section as the library leaves it: length byte, then the text. The length
// byte must point at the form feed; bytes after the text are leftovers and are not looked at.
ParseResult parseSection(std::span<const uint8_t> section,
                         std::optional<uint32_t> expectedThreadId = std::nullopt);

// Parses the data of an initialisation job: two blanks, then an Initialize text.
ParseResult parseInitializationJob(std::string_view job);

// A text fit for a log line: control bytes and bytes above 0x7E shown as <xx>, form feed as <FF>.
std::string printable(std::string_view text);

// Parses an unsigned decimal thread id as the library writes it (no sign, no leading zero, not 0).
std::optional<uint32_t> parseThreadIdText(std::string_view text);

}  // namespace mvlmon
