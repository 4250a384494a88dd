// The command texts the library writes and the monitor reads: the words, the form of each
// command and the framing around it. A text is the prefix, the form's words with the arguments
// in their places, the thread id and a form feed; the section carries it without the prefix's
// two leading blanks. See docs/exchange.md.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace exchange {

namespace text {

inline constexpr std::string_view kLeadingBlanks = "  ";
// The prefix without its two leading blanks: what a text in the section starts with.
inline constexpr std::string_view kTag = "1234567@MVL ";
inline constexpr char kFormFeed = '\x0C';
// The length byte holds the text's length less the two leading blanks, so no longer text fits.
inline constexpr std::size_t kMaxTextLength = 255 + kLeadingBlanks.size();

// The data texts of WriteRawData that select a station: a quote, the bytes in hex, a quote.
inline constexpr std::string_view kReceiptStationData = "\"1B 63 30 01 1E\"";
inline constexpr std::string_view kSlipStationData = "\"1B 63 30 04 1C\"";

}  // namespace text

// The pieces of a command text. Some words end in a blank and some do not; Blank is the single
// blank a form puts between pieces, so several texts hold two blanks in a row. Argument is the
// place of the next argument, inserted unchanged.
enum class Word : uint8_t {
  Prefix,
  System,
  Initialize,
  Shutdown,
  Veltrane,
  Model,
  Micr,
  ReadAndEject,
  ReRead,
  Reset,
  OpenCashDrawer1,
  Command,
  OpenCashDrawer2,
  GenerateTone,
  KnifeCut,
  WriteRawData,
  WriteRemoteDiagnostics,
  ReadRemoteDiagnostics,
  ResumePrint,
  RecoverRestart,
  RecoverClear,
  CancelSlipWaiting,
  Printer,
  Offline,
  Error,
  PaperLow,
  Slip,
  PaperJam,
  RealTime,
  RequestToPrinter,
  Status,
  PrinterStatus,
  ReadException,
  SetException,
  SetAndStoreParseParams,
  SetParseParams,
  ClaimMicr,
  ReleaseMicr,
  Blank,
  Argument,
};

// Each word's text, in the order of Word.
inline constexpr std::string_view kWordTexts[] = {
    "  1234567@MVL ",           // Prefix
    "System ",                  // System
    "Initialize ",              // Initialize
    "Shutdown",                 // Shutdown
    "Veltrane ",                // Veltrane
    "K160",                     // Model
    "MICR ",                    // Micr
    "ReadAndEject ",            // ReadAndEject
    "ReRead ",                  // ReRead
    "Reset ",                   // Reset
    "OpenCashDrawer1 ",         // OpenCashDrawer1
    "Command ",                 // Command
    "OpenCashDrawer2 ",         // OpenCashDrawer2
    "GenerateTone",             // GenerateTone
    "KnifeCut",                 // KnifeCut
    "WriteRawData",             // WriteRawData
    "WriteRemoteDiagnostics",   // WriteRemoteDiagnostics
    "ReadRemoteDiagnostics",    // ReadRemoteDiagnostics
    "ResumePrint",              // ResumePrint
    "RecoverRestart",           // RecoverRestart
    "RecoverClear",             // RecoverClear
    "CancelSlipWaiting",        // CancelSlipWaiting
    "Printer",                  // Printer
    "Offline",                  // Offline
    "Error",                    // Error
    "PaperLow",                 // PaperLow
    "Slip",                     // Slip
    "PaperJam",                 // PaperJam
    "RealTime",                 // RealTime
    "RequestToPrinter",         // RequestToPrinter
    "Status",                   // Status
    "PrinterStatus",            // PrinterStatus
    "ReadException ",           // ReadException
    "SetException ",            // SetException
    "SetAndStoreParseParams ",  // SetAndStoreParseParams
    "SetParseParams ",          // SetParseParams
    "ClaimMICR ",               // ClaimMicr
    "ReleaseMICR ",             // ReleaseMicr
    " ",                        // Blank
    "",                         // Argument
};
static_assert(std::size(kWordTexts) == static_cast<std::size_t>(Word::Argument) + 1);

constexpr std::string_view wordText(Word word) {
  return kWordTexts[static_cast<std::size_t>(word)];
}

static_assert(wordText(Word::Prefix).substr(0, text::kLeadingBlanks.size()) ==
                  text::kLeadingBlanks &&
              wordText(Word::Prefix).substr(text::kLeadingBlanks.size()) == text::kTag);

// Each command's pieces between the prefix and the thread id.
namespace form {
using enum Word;
inline constexpr Word kInitialize[] = {System, System, Initialize, Argument,
                                       Blank,  Model,  Blank};  // port
inline constexpr Word kShutdown[] = {System, System, Shutdown, Blank};
inline constexpr Word kClaimMicr[] = {System, System, ClaimMicr};
inline constexpr Word kReleaseMicr[] = {System, System, ReleaseMicr};
inline constexpr Word kResumePrint[] = {System, System, ResumePrint, Blank};
inline constexpr Word kTimeoutReset[] = {System, System, Reset};  // a request timed out
inline constexpr Word kResetPrinter[] = {Veltrane, System, System, Reset};
inline constexpr Word kOpenCashDrawer1[] = {Veltrane, Command, OpenCashDrawer1, Blank};
inline constexpr Word kOpenCashDrawer2[] = {Veltrane, Command, OpenCashDrawer2, Blank};
inline constexpr Word kGenerateTone[] = {Veltrane, Command, GenerateTone, Blank};
inline constexpr Word kKnifeCut[] = {Veltrane, Command, KnifeCut, Blank};
// data, extra (may be empty)
inline constexpr Word kWriteRawData[] = {Veltrane, Command, WriteRawData, Blank,
                                         Argument, Blank,   Argument,     Blank};
inline constexpr Word kWriteRemoteDiagnostics[] = {Veltrane, Command,  WriteRemoteDiagnostics,
                                                   Blank,    Argument, Blank};
inline constexpr Word kReadRemoteDiagnostics[] = {Veltrane, Command,  ReadRemoteDiagnostics,
                                                  Blank,    Argument, Blank};
inline constexpr Word kReadAndEject[] = {Veltrane, Micr, ReadAndEject};
inline constexpr Word kReRead[] = {Veltrane, Micr, ReRead};
inline constexpr Word kReadException[] = {Veltrane, Micr, ReadException, Argument,
                                          Blank};  // number
// exceptionValues(), then one more blank
inline constexpr Word kSetException[] = {Veltrane, Micr, SetException, Argument, Blank};
inline constexpr Word kSetAndStoreParseParams[] = {Veltrane, Micr, SetAndStoreParseParams, Argument,
                                                   Blank};
inline constexpr Word kSetParseParams[] = {Veltrane, Micr, SetParseParams, Argument, Blank};
// one of kRealTimeRequestWords
inline constexpr Word kRealTimeRequest[] = {
    Veltrane, RealTime, Blank, RequestToPrinter, Blank, Model, Blank, Argument, Blank};
// one of kRealTimeStatusWords
inline constexpr Word kRealTimeStatus[] = {Veltrane, RealTime, Blank,    Status, Blank,
                                           Model,    Blank,    Argument, Blank};
inline constexpr Word kRealTimePrinterStatus[] = {Veltrane, RealTime, Blank, PrinterStatus, Blank};

// The argument words of the real-time forms; a word's place, from 1, is the library's type.
inline constexpr std::array<Word, 3> kRealTimeRequestWords{RecoverRestart, RecoverClear,
                                                           CancelSlipWaiting};
inline constexpr std::array<Word, 6> kRealTimeStatusWords{Printer,  Offline, Error,
                                                          PaperLow, Slip,    PaperJam};
}  // namespace form

// The argument of SetException: first, second and the exception number, each followed by a blank.
inline std::string exceptionValues(int16_t number, uint8_t first, uint8_t second) {
  return std::to_string(first) + ' ' + std::to_string(second) + ' ' + std::to_string(number) + ' ';
}

// A whole command text: the prefix, the form with the arguments in order, the thread id and the
// form feed. load gives the text of a word (the library loads its words from its string table).
template <class Load>
std::string composeText(std::span<const Word> form,
                        std::initializer_list<std::string_view> arguments,
                        std::string_view threadIdText, Load&& load) {
  std::string out(load(Word::Prefix));
  const std::string_view* argument = arguments.begin();
  for (Word word : form) {
    if (word != Word::Argument) {
      out += load(word);
    } else if (argument != arguments.end()) {
      out += *argument++;
    }
  }
  out += threadIdText;
  out += text::kFormFeed;
  return out;
}

// The form's words joined, up to its first argument (all of it when it takes none).
inline std::string wordsBefore(std::span<const Word> form) {
  std::string out;
  for (Word word : form) {
    if (word == Word::Argument) break;
    out += wordText(word);
  }
  return out;
}

// The form's words joined after its last argument.
inline std::string wordsAfter(std::span<const Word> form) {
  std::string out;
  for (Word word : form) {
    if (word == Word::Argument) {
      out.clear();
    } else {
      out += wordText(word);
    }
  }
  return out;
}

}  // namespace exchange
