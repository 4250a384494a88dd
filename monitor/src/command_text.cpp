/*
 * Turns the command text found in a connection's exchange section, or in an initialization job,
 * into a Command. `parseSection` checks the length byte against the form feed and hands the text
 * to `parseCommandText`. That function checks the byte range and the tag, and splits off the
 * thread id at the last blank. `parseWords` then matches the remaining words against the `kForms`
 * table and, for forms that take an argument, calls that form's argument parser. `printable`
 * renders raw text for the log.
 */
#include "command_text.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <iterator>

#include "exchange/command_text.h"

namespace mvlmon {
namespace {

// A result with no command means failure; callers test the result itself, as
// parseInitializationJob does, before reading `command`.
ParseResult fail(std::string reason) { return ParseResult{std::nullopt, std::move(reason)}; }

namespace form = exchange::form;
using exchange::text::kFormFeed;
using exchange::text::kTag;

// `substr` clamps to the text, so a prefix longer than the text just compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A signed decimal within [low, high]; "%d" never writes a plus sign or blanks.
std::optional<int> parseDecimal(std::string_view text, int low, int high) {
  // Eleven characters is enough for "-2147483648". `from_chars` rejects a leading '+' or blank,
  // and the end check rejects trailing bytes, so "12x" fails. "40000" parses but falls outside
  // [-32768, 32767].
  if (text.empty() || text.size() > 11) return std::nullopt;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < low || value > high) return std::nullopt;
  return value;
}

// The argument between a word and the blank before the thread id ("<word> <arg> <tid>"). The
// words always end with that blank; without a second one the argument is missing altogether.
std::optional<std::string_view> argumentOf(std::string_view words, std::string_view form) {
  // The caller has already matched the form as a prefix. With form "W " and words "W abc ", the
  // rest is "abc " and the argument is "abc". Words of exactly "W " give no argument, and "W  "
  // gives an empty one.
  std::string_view rest = words.substr(form.size());
  if (rest.empty()) return std::nullopt;
  return rest.substr(0, rest.size() - 1);
}

ParseResult accept(Command command) { return ParseResult{std::move(command), {}}; }

// The argument parsers of the forms below: each gets the argument (none when the words end
// right after the form) and the command with its kind set.
using Argument = std::optional<std::string_view>;

ParseResult parseInitialize(Argument argument, Command command) {
  // The port name is whatever lies before the last " K160" (the form's words after the port,
  // less the blank before the thread id, which is not part of the argument).
  static const std::string words = exchange::wordsAfter(form::kInitialize);
  const std::string_view tail = std::string_view(words).substr(0, words.size() - 1);
  if (!argument || argument->size() < tail.size() ||
      argument->substr(argument->size() - tail.size()) != tail) {
    return fail("Initialize without \"" + words + "\" before the thread id");
  }
  command.portName = std::string(argument->substr(0, argument->size() - tail.size()));
  // An argument that is only the tail leaves an empty name, which is refused here.
  if (command.portName.empty()) return fail("Initialize with an empty port name");
  return accept(std::move(command));
}

ParseResult parseRawData(Argument argument, Command command) {
  // data, one blank, extra (possibly empty). A quoted data text runs to its closing quote and
  // may hold blanks; an unquoted one ends at the first blank.
  if (!argument) return fail("WriteRawData without its data");
  const std::string_view rest = *argument;
  std::size_t split = std::string_view::npos;
  // The closing quote counts only when a blank follows it directly, and the quotes stay in the
  // data: `"a b" x` gives data `"a b"` and extra `x`. `"a b"x y` falls back to the first blank,
  // giving data `"a` and extra `b"x y`.
  if (!rest.empty() && rest.front() == '"') {
    const std::size_t close = rest.find('"', 1);
    if (close != std::string_view::npos && close + 1 < rest.size() && rest[close + 1] == ' ') {
      split = close + 1;
    }
  }
  if (split == std::string_view::npos) split = rest.find(' ');
  if (split == std::string_view::npos) return fail("WriteRawData without the blank after its data");
  command.data = std::string(rest.substr(0, split));
  // An argument ending at its first blank, such as "abc ", gives data "abc" and an empty extra.
  command.extra = std::string(rest.substr(split + 1));
  return accept(std::move(command));
}

ParseResult parseDiagnostics(Argument argument, Command command) {
  // The code text is stored as given and is not checked as a number.
  if (!argument || argument->empty()) return fail("remote diagnostics without a code");
  command.text = std::string(*argument);
  return accept(std::move(command));
}

ParseResult parseReadException(Argument argument, Command command) {
  const auto number = argument ? parseDecimal(*argument, -32768, 32767) : std::nullopt;
  if (!number) return fail("ReadException without a 16-bit exception number");
  command.exceptionNumber = *number;
  return accept(std::move(command));
}

ParseResult parseSetException(Argument argument, Command command) {
  // "%d %d %d " then one more blank: first, second, number, two blanks before the thread id.
  if (!argument) return fail("SetException without its values");
  std::string_view rest = *argument;
  std::array<std::string_view, 3> fields;
  // Each field must end in a blank. "1 2 3 " gives three fields and an empty rest; "1 2 3" fails
  // on the third field; "1 2 3 4 " leaves "4 " and is refused. An empty field, as in "1  3 ",
  // reaches parseDecimal and fails there.
  for (std::string_view& field : fields) {
    const std::size_t blank = rest.find(' ');
    if (blank == std::string_view::npos)
      return fail("SetException needs three values and two blanks");
    field = rest.substr(0, blank);
    rest = rest.substr(blank + 1);
  }
  if (!rest.empty()) return fail("SetException with more than three values");
  const auto first = parseDecimal(fields[0], 0, 255);
  const auto second = parseDecimal(fields[1], 0, 255);
  const auto number = parseDecimal(fields[2], -32768, 32767);
  if (!first || !second || !number) return fail("SetException with a value out of range");
  command.firstValue = *first;
  command.secondValue = *second;
  command.exceptionNumber = *number;
  return accept(std::move(command));
}

ParseResult parseParseParams(Argument argument, Command command) {
  if (!argument) return fail("parse parameters without the blank after them");
  // Unlike diagnostics, an empty argument is accepted here.
  command.text = std::string(*argument);
  return accept(std::move(command));
}

// The real-time word's place in its table is the request or status type (from 1).
ParseResult parseRealTimeWord(Argument argument, Command command,
                              std::span<const exchange::Word> words) {
  const std::string_view word = argument.value_or(std::string_view());
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (word == exchange::wordText(words[i])) {
      // The type comes from the table position, so reordering either word table changes the types
      // the commands carry.
      command.realTimeType = static_cast<int>(i) + 1;
      return accept(std::move(command));
    }
  }
  return fail("unknown real-time word \"" + printable(word) + "\"");
}
ParseResult parseRealTimeRequest(Argument argument, Command command) {
  return parseRealTimeWord(argument, std::move(command), form::kRealTimeRequestWords);
}
ParseResult parseRealTimeStatus(Argument argument, Command command) {
  return parseRealTimeWord(argument, std::move(command), form::kRealTimeStatusWords);
}

using Parser = ParseResult (*)(Argument argument, Command command);

// Every form: the texts without arguments first, each matched whole; then the texts with
// arguments, matched by the words up to the argument, and the argument's parser.
struct FormEntry {
  std::span<const exchange::Word> pieces;
  CommandKind kind;
  Parser parse = nullptr;  // none: the form takes no argument
};
// parseWords takes the first entry that matches and never tries a later one. An entry whose words
// are a prefix of another entry's words must therefore come after that entry.
constexpr FormEntry kForms[] = {
    {form::kShutdown, CommandKind::Shutdown},
    {form::kClaimMicr, CommandKind::ClaimMicr},
    {form::kReleaseMicr, CommandKind::ReleaseMicr},
    {form::kResumePrint, CommandKind::ResumePrint},
    {form::kTimeoutReset, CommandKind::TimeoutReset},
    {form::kResetPrinter, CommandKind::ResetPrinter},
    {form::kOpenCashDrawer1, CommandKind::OpenCashDrawer1},
    {form::kOpenCashDrawer2, CommandKind::OpenCashDrawer2},
    {form::kGenerateTone, CommandKind::GenerateTone},
    {form::kKnifeCut, CommandKind::KnifeCut},
    {form::kReadAndEject, CommandKind::MicrReadAndEject},
    {form::kReRead, CommandKind::MicrReRead},
    {form::kRealTimePrinterStatus, CommandKind::RealTimePrinterStatus},
    {form::kInitialize, CommandKind::Initialize, parseInitialize},
    {form::kWriteRawData, CommandKind::WriteRawData, parseRawData},
    {form::kWriteRemoteDiagnostics, CommandKind::WriteRemoteDiagnostics, parseDiagnostics},
    {form::kReadRemoteDiagnostics, CommandKind::ReadRemoteDiagnostics, parseDiagnostics},
    {form::kReadException, CommandKind::MicrReadException, parseReadException},
    {form::kSetException, CommandKind::MicrSetException, parseSetException},
    {form::kSetAndStoreParseParams, CommandKind::MicrSetAndStoreParseParams, parseParseParams},
    {form::kSetParseParams, CommandKind::MicrSetParseParams, parseParseParams},
    {form::kRealTimeRequest, CommandKind::RealTimeRequest, parseRealTimeRequest},
    {form::kRealTimeStatus, CommandKind::RealTimeStatus, parseRealTimeStatus},
};

// The words of each form up to its argument, joined once.
const std::array<std::string, std::size(kForms)>& formWords() {
  // The joined words are built once, on first use; `formWords()[i]` always belongs to `kForms[i]`.
  static const auto words = [] {
    std::array<std::string, std::size(kForms)> out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = exchange::wordsBefore(kForms[i].pieces);
    return out;
  }();
  return words;
}

ParseResult parseWords(std::string_view words, Command command) {
  const auto& joined = formWords();
  for (std::size_t i = 0; i < joined.size(); ++i) {
    const FormEntry& entry = kForms[i];
    // Forms without an argument must equal the words exactly; forms with an argument need only
    // start them.
    if (entry.parse ? !startsWith(words, joined[i]) : words != joined[i]) continue;
    command.kind = entry.kind;
    if (!entry.parse) return accept(std::move(command));
    // Once a prefix matches, that form's parser decides the outcome; a failing parser does not
    // fall through to later entries.
    return entry.parse(argumentOf(words, joined[i]), std::move(command));
  }
  return fail("unknown command words \"" + printable(words) + "\"");
}

}  // namespace

std::string_view commandName(CommandKind kind) {
  switch (kind) {
    case CommandKind::Initialize:
      return "Initialize";
    case CommandKind::Shutdown:
      return "Shutdown";
    case CommandKind::ClaimMicr:
      return "ClaimMICR";
    case CommandKind::ReleaseMicr:
      return "ReleaseMICR";
    case CommandKind::ResumePrint:
      return "ResumePrint";
    case CommandKind::TimeoutReset:
      return "Reset (time-out)";
    case CommandKind::ResetPrinter:
      return "ResetPrinter";
    case CommandKind::OpenCashDrawer1:
      return "OpenCashDrawer1";
    case CommandKind::OpenCashDrawer2:
      return "OpenCashDrawer2";
    case CommandKind::GenerateTone:
      return "GenerateTone";
    case CommandKind::KnifeCut:
      return "KnifeCut";
    case CommandKind::WriteRawData:
      return "WriteRawData";
    case CommandKind::WriteRemoteDiagnostics:
      return "WriteRemoteDiagnostics";
    case CommandKind::ReadRemoteDiagnostics:
      return "ReadRemoteDiagnostics";
    case CommandKind::MicrReadAndEject:
      return "MICR ReadAndEject";
    case CommandKind::MicrReRead:
      return "MICR ReRead";
    case CommandKind::MicrReadException:
      return "MICR ReadException";
    case CommandKind::MicrSetException:
      return "MICR SetException";
    case CommandKind::MicrSetAndStoreParseParams:
      return "MICR SetAndStoreParseParams";
    case CommandKind::MicrSetParseParams:
      return "MICR SetParseParams";
    case CommandKind::RealTimeRequest:
      return "RealTime RequestToPrinter";
    case CommandKind::RealTimeStatus:
      return "RealTime Status";
    case CommandKind::RealTimePrinterStatus:
      return "RealTime PrinterStatus";
  }
  // This is reached only for a value outside the enumerators.
  return "?";
}

std::optional<uint32_t> parseThreadIdText(std::string_view text) {
  // A leading zero is refused, so each id has exactly one text and "0" is never accepted. Ten
  // digits can exceed 32 bits, so the value is built in 64 bits: "4294967296" is rejected by the
  // check after the loop.
  if (text.empty() || text.size() > 10 || text.front() == '0') return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

ParseResult parseCommandText(std::string_view text, std::optional<uint32_t> expectedThreadId) {
  if (text.empty() || text.back() != kFormFeed) return fail("no form feed at the end of the text");
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte > 0x7F) return fail("byte above 0x7F in the text");
    if (byte == 0) return fail("zero byte in the text");
  }
  if (!startsWith(text, kTag))
    return fail("the text does not start with \"" + std::string(kTag) + "\"");
  // The body drops the tag and the final form feed. For a tag followed by "W abc 1234\f", the body
  // is "W abc 1234", the id is "1234", and the words passed on are "W abc ", trailing blank
  // included, as argumentOf expects.
  const std::string_view body = text.substr(kTag.size(), text.size() - kTag.size() - 1);
  const std::size_t lastBlank = body.rfind(' ');
  if (lastBlank == std::string_view::npos) return fail("no thread id after the command words");
  const std::string_view idText = body.substr(lastBlank + 1);
  const auto threadId = parseThreadIdText(idText);
  if (!threadId) return fail("bad thread id \"" + printable(idText) + "\"");
  // With no expected id, as for an initialization job, any valid id is accepted.
  if (expectedThreadId && *threadId != *expectedThreadId) {
    return fail("thread id " + std::to_string(*threadId) + " is not the connection's " +
                std::to_string(*expectedThreadId));
  }
  Command command;
  command.threadId = *threadId;
  return parseWords(body.substr(0, lastBlank + 1), std::move(command));
}

ParseResult parseSection(std::span<const uint8_t> section,
                         std::optional<uint32_t> expectedThreadId) {
  if (section.empty()) return fail("empty section");
  // The length counts the text through its form feed, which must sit at `section[length]`. With
  // length 10, the text is bytes 1 to 10 and byte 10 is the form feed.
  const std::size_t length = section[0];
  if (length == 0) return fail("length byte 0: no command in the section");
  if (length >= section.size()) return fail("length byte beyond the section");
  if (section[length] != static_cast<uint8_t>(kFormFeed)) {
    // The scan only reports where a stray form feed lies; either way the section is refused.
    for (std::size_t i = 1; i < section.size(); ++i) {
      if (section[i] == static_cast<uint8_t>(kFormFeed)) {
        return fail("length byte " + std::to_string(length) +
                    " does not match the text (form feed at " + std::to_string(i) + ")");
      }
    }
    return fail("no form feed in the section");
  }
  const std::string_view text(reinterpret_cast<const char*>(section.data()) + 1, length);
  return parseCommandText(text, expectedThreadId);
}

ParseResult parseInitializationJob(std::string_view job) {
  const std::string_view blanks = exchange::text::kLeadingBlanks;
  if (!startsWith(job, blanks)) return fail("the job does not start with two blanks");
  ParseResult result = parseCommandText(job.substr(blanks.size()));
  // Any other valid command in a job is refused.
  if (result && result.command->kind != CommandKind::Initialize) {
    return fail(std::string("the job holds ") + std::string(commandName(result.command->kind)) +
                ", not Initialize");
  }
  return result;
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // A form feed becomes "<FF>". Other bytes outside 0x20..0x7E become their hex, so 0x0A gives
    // "<0A>"; the 8-byte buffer holds that text and its terminator.
    if (byte == 0x0C) {
      out += "<FF>";
    } else if (byte < 0x20 || byte > 0x7E) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "<%02X>", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace mvlmon
