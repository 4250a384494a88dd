/*
 * Simulates a K310 printer's state: receipt paper, door and error flags, two cash drawers, the
 * selected station and the slip station, the MICR owner and reads waiting for a cheque, tallies
 * and diagnostics values. Parsed commands enter through execute, which sorts them by family into
 * the connection, printer, MICR and real-time handlers. Control events enter through scenario, and
 * spooled data through printJob. Each call returns an Outcome holding answer records to deliver
 * (to one thread or to every connection), a log note, and a reason when nothing was printed.
 * execute, printJob and scenario end by comparing the status bytes with the ones last reported and
 * broadcasting them when they differ.
 */
#include "k310.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string_view>

#include "exchange/command_text.h"

namespace mvlmon {
namespace {

// Two upper-case hex digits, so 0x1F gives "1F" and 7 gives "07".
std::string hex2(uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", value);
  return text;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Strips the quotes only when the text both starts and ends with one and is at least two long; a
// lone '"' is returned unchanged.
std::string_view unquote(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    return text.substr(1, text.size() - 2);
  return text;
}

std::optional<uint64_t> parseCount(std::string_view text) {
  // Twenty digits could exceed uint64_t, so at most 19 are taken. A sign or any other character
  // makes from_chars stop early, and the value is then refused.
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A diagnostics value a person may write: printable, short enough for an answer line.
bool isWritableText(std::string_view text) {
  if (text.empty() || text.size() > 32) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// The commands whose sender waits for an answer record.
bool awaitsAnswer(CommandKind kind) {
  // These are the kinds whose handlers below push an answer back to the sender.
  switch (kind) {
    case CommandKind::ReadRemoteDiagnostics:
    case CommandKind::MicrReadAndEject:
    case CommandKind::MicrReRead:
    case CommandKind::MicrReadException:
    case CommandKind::RealTimeStatus:
    case CommandKind::RealTimePrinterStatus:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The text, after unquoting, is taken as hex only when it is pairs of hex digits separated by
// single blanks. The length test (n + 1) % 3 == 0 admits 2, 5, 8 and so on, so "1B 40" gives
// {0x1B, 0x40}. Any other text, including an empty one, is copied byte for byte. A two-character
// text made only of hex digits, such as "AB", is read as the single byte 0xAB.
std::vector<uint8_t> decodeDataText(std::string_view text) {
  const std::string_view inner = unquote(text);
  bool isHex = !inner.empty() && (inner.size() + 1) % 3 == 0;
  for (std::size_t i = 0; isHex && i < inner.size(); ++i) {
    isHex = (i % 3 == 2) ? inner[i] == ' ' : isHexDigit(inner[i]);
  }
  std::vector<uint8_t> bytes;
  if (isHex) {
    for (std::size_t i = 0; i < inner.size(); i += 3) {
      uint8_t value = 0;
      // The shape check above guarantees two hex digits here, so the result of from_chars need not
      // be checked.
      std::from_chars(inner.data() + i, inner.data() + i + 2, value, 16);
      bytes.push_back(value);
    }
  } else {
    bytes.assign(inner.begin(), inner.end());
  }
  return bytes;
}

K310::K310(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {
  hoursSince_ = clock_();
  lastReported_ = status();
}

StatusBytes K310::status() const {
  // Each bit set in bytes 3 and 4 reports an absence: the no-slip, not-selected and not-printable
  // bits. A slip is printable only when the slip station is selected, holds a slip and the printer
  // is on line.
  StatusBytes s;
  s.b1 = static_cast<uint8_t>((drawerOpen_[0] || drawerOpen_[1] ? bits::kDrawer : 0) |
                              (online() ? 0 : bits::kOffline) | (doorOpen_ ? bits::kDoorOpen : 0));
  s.b2 = static_cast<uint8_t>(
      (mechanicalError_ ? bits::kMechanical : 0) | (knifeError_ ? bits::kKnife : 0) |
      (unrecoverableError_ ? bits::kUnrecoverable : 0) | (headHot_ ? bits::kHeadHot : 0));
  s.b3 = static_cast<uint8_t>((receiptLow_ ? bits::kPaperLow : 0) |
                              (receiptExhausted_ ? bits::kPaperExhausted : 0) |
                              (slipPresent() ? 0 : bits::kNoSlip | bits::kNoTrailingEdge));
  const bool slipSelected = station_ == Station::Slip;
  const bool slipPrintable = slipSelected && slipPresent() && online();
  s.b4 = static_cast<uint8_t>((slipSelected ? 0 : bits::kSlipNotSelected) |
                              (slipPrintable ? 0 : bits::kSlipNotPrintable));
  return s;
}

void K310::reportStatusChange(Outcome& out) {
  // lastReported_ is updated before the broadcast, so every state change is announced once however
  // many calls follow.
  const StatusBytes now = status();
  if (now == lastReported_) return;
  lastReported_ = now;
  out.deliveries.push_back({Delivery::kEveryConnection, answer::status(now)});
}

uint64_t K310::hoursOn() const {
  // Whole hours since hoursSince_ are added to the base; duration_cast truncates, so 1 h 59 min
  // counts as 1.
  return hoursBase_ +
         static_cast<uint64_t>(
             std::chrono::duration_cast<std::chrono::hours>(clock_() - hoursSince_).count());
}

// Answers the new connection alone, in a fixed order: ready, the three identification bytes as
// three separate records, then the current status. lastReported_ is not touched here.
Outcome K310::initialize(uint32_t threadId) {
  Outcome out;
  out.deliveries.push_back({threadId, answer::ready()});
  out.deliveries.push_back({threadId, answer::identification(identification_.modelId)});
  out.deliveries.push_back({threadId, answer::identification(identification_.typeId)});
  out.deliveries.push_back({threadId, answer::identification(identification_.romVersion)});
  out.deliveries.push_back({threadId, answer::status(status())});
  out.note = "ready, identification " + hex2(identification_.modelId) + " " +
             hex2(identification_.typeId) + " " + hex2(identification_.romVersion) + ", status";
  return out;
}

Outcome K310::execute(const Command& command) {
  // Initialize is handled before the communication check.
  if (command.kind == CommandKind::Initialize) return initialize(command.threadId);
  Outcome out;
  const Family family = familyOf(command.kind);
  // Only the connection's own words reach a printer that does not answer. A sender waiting for
  // an answer is told why none comes, so it need not wait out its time-out.
  if (family != Family::Connection && communicationLost_) {
    if (awaitsAnswer(command.kind))
      out.deliveries.push_back({command.threadId, answer::communication(true)});
    out.note = "not delivered: communication with the printer is lost";
    return out;
  }
  switch (family) {
    case Family::Connection:
      connectionCommand(command, out);
      break;
    case Family::Printer:
      printerCommand(command, out);
      break;
    case Family::Micr:
      micrCommand(command, out);
      break;
    case Family::RealTime:
      realTimeCommand(command, out);
      break;
  }
  // Runs after every family, so a status change made by any handler is broadcast after that
  // handler's own answers.
  reportStatusChange(out);
  return out;
}

K310::Family K310::familyOf(CommandKind kind) {
  switch (kind) {
    case CommandKind::Initialize:
    case CommandKind::Shutdown:
    case CommandKind::ClaimMicr:
    case CommandKind::ReleaseMicr:
      return Family::Connection;
    case CommandKind::MicrReadAndEject:
    case CommandKind::MicrReRead:
    case CommandKind::MicrReadException:
    case CommandKind::MicrSetException:
    case CommandKind::MicrSetAndStoreParseParams:
    case CommandKind::MicrSetParseParams:
      return Family::Micr;
    case CommandKind::RealTimeRequest:
    case CommandKind::RealTimeStatus:
    case CommandKind::RealTimePrinterStatus:
      return Family::RealTime;
    // Everything not listed above, from ResumePrint to the diagnostics commands, is a printer
    // command.
    default:
      return Family::Printer;
  }
}

void K310::connectionCommand(const Command& command, Outcome& out) {
  const uint32_t caller = command.threadId;
  switch (command.kind) {
    case CommandKind::ClaimMicr:
      // A successful claim is broadcast to every connection. A refused one answers only the
      // caller, naming the current owner.
      if (micrFreeFor(caller)) {
        micrOwner_ = caller;
        out.deliveries.push_back({Delivery::kEveryConnection, answer::claim(true, caller)});
        out.note = "MICR claimed by " + std::to_string(caller);
      } else {
        out.deliveries.push_back({caller, answer::claim(false, micrOwner_)});
        out.note = "MICR claim refused: owned by " + std::to_string(micrOwner_);
      }
      break;
    case CommandKind::ReleaseMicr:
      if (micrOwner_ == caller) {
        micrOwner_ = 0;
        out.deliveries.push_back({Delivery::kEveryConnection, answer::release(true, caller)});
        out.note = "MICR released";
      } else {
        // The refusal names the caller, not the current owner.
        out.deliveries.push_back({caller, answer::release(false, caller)});
        out.note = "MICR release refused: not the owner";
      }
      break;
    default:  // Shutdown: the monitor ends the connection and then calls connectionEnded
      out.note = "connection ends";
      break;
  }
}

void K310::printerCommand(const Command& command, Outcome& out) {
  switch (command.kind) {
    case CommandKind::ResumePrint:
      clearRecoverableErrors(out);
      break;
    case CommandKind::TimeoutReset:
    case CommandKind::ResetPrinter:
      reset(command.threadId, out);
      break;
    case CommandKind::OpenCashDrawer1:
    case CommandKind::OpenCashDrawer2: {
      // Drawer index 0 is drawer 1 and index 1 is drawer 2. A drawer opens only on line, and only
      // closes again through the DrawerClosed scenario.
      const int drawer = command.kind == CommandKind::OpenCashDrawer1 ? 0 : 1;
      if (online()) {
        drawerOpen_[drawer] = true;
        out.note = "cash drawer " + std::to_string(drawer + 1) + " opened";
      } else {
        out.note = "cash drawer not opened: printer off line";
      }
      break;
    }
    case CommandKind::GenerateTone:
      // Tones are counted even when the printer is off line.
      ++tones_;
      out.note = "tone";
      break;
    case CommandKind::KnifeCut:
      if (online()) {
        ++knifeCuts_;
        out.note = "knife cut " + std::to_string(knifeCuts_);
      } else {
        out.note = "no cut: printer off line";
      }
      break;
    case CommandKind::WriteRawData:
      writeRawData(command, out);
      break;
    case CommandKind::WriteRemoteDiagnostics:
      writeDiagnostics(command, out);
      break;
    case CommandKind::ReadRemoteDiagnostics:
      readDiagnostics(command, out);
      break;
    default:
      break;
  }
}

void K310::micrCommand(const Command& command, Outcome& out) {
  const uint32_t caller = command.threadId;
  // Reading the last line and the exceptions is open to every connection; the rest needs
  // the MICR free or claimed by the caller.
  const bool needsMicr =
      command.kind != CommandKind::MicrReRead && command.kind != CommandKind::MicrReadException;
  if (needsMicr && !micrFreeFor(caller)) {
    out.note =
        std::string(command.kind == CommandKind::MicrReadAndEject ? "read refused" : "refused") +
        ": MICR owned by " + std::to_string(micrOwner_);
    return;
  }
  switch (command.kind) {
    case CommandKind::MicrReadAndEject:
      if (slip_ == SlipContent::Cheque) {
        readCheque(caller, out);
      } else {
        // Reads queue first come, first served. The cheque scenario takes the front entry, and a
        // real-time cancel, a reset or the end of the connection removes them.
        waitingReads_.push_back(caller);
        out.note = "read waits for a cheque";
      }
      break;
    case CommandKind::MicrReRead:
      out.deliveries.push_back(
          {caller, answer::textLine(code::kMicrReRead, lastChequeLine_.value_or(""))});
      out.note = lastChequeLine_ ? "re-read of the last cheque" : "re-read: no cheque read yet";
      break;
    case CommandKind::MicrReadException:
      out.deliveries.push_back(
          {caller, answer::micrException(exceptionBytes(command.exceptionNumber))});
      out.note = "exception " + std::to_string(command.exceptionNumber);
      break;
    case CommandKind::MicrSetException:
      // Setting a number that is already set overwrites its two values.
      exceptions_[command.exceptionNumber] = {static_cast<uint8_t>(command.firstValue),
                                              static_cast<uint8_t>(command.secondValue)};
      out.note = "exception " + std::to_string(command.exceptionNumber) + " set";
      break;
    case CommandKind::MicrSetAndStoreParseParams:
    case CommandKind::MicrSetParseParams: {
      const bool store = command.kind == CommandKind::MicrSetAndStoreParseParams;
      activeParseParams_ = command.text;
      if (store) storedParseParams_ = command.text;
      out.note = "parse parameters \"" + command.text + "\"" + (store ? " stored" : "");
      break;
    }
    default:
      break;
  }
}

void K310::realTimeCommand(const Command& command, Outcome& out) {
  const uint32_t caller = command.threadId;
  switch (command.kind) {
    case CommandKind::RealTimeRequest:
      // A type outside 1..3 matches no case and changes nothing.
      switch (static_cast<RealTimeRequestKind>(command.realTimeType)) {
        case RealTimeRequestKind::RecoverRestart:
          clearRecoverableErrors(out);
          break;
        case RealTimeRequestKind::RecoverClear:
          clearRecoverableErrors(out);
          dropWaitingReads(caller, out);
          break;
        case RealTimeRequestKind::CancelSlipWaiting:
          dropWaitingReads(caller, out);
          break;
      }
      break;
    case CommandKind::RealTimeStatus: {
      const uint8_t value = realTimeStatus(command.realTimeType);
      out.deliveries.push_back({caller, answer::realTimeStatus(value)});
      out.note = "real-time status " + std::to_string(command.realTimeType) + " = " + hex2(value);
      break;
    }
    case CommandKind::RealTimePrinterStatus:
      out.deliveries.push_back({caller, answer::printerStatus(printerStatus())});
      // The note calls printerStatus again and gets the same byte as the answer record above.
      out.note = "printer status " + hex2(printerStatus());
      break;
    default:
      break;
  }
}

Outcome K310::connectionEnded(uint32_t threadId) {
  Outcome out;
  // Removes every queued read of the ending thread, then frees the MICR if that thread held it,
  // broadcasting the release as a successful one.
  waitingReads_.erase(std::remove(waitingReads_.begin(), waitingReads_.end(), threadId),
                      waitingReads_.end());
  if (micrOwner_ == threadId) {
    micrOwner_ = 0;
    out.deliveries.push_back({Delivery::kEveryConnection, answer::release(true, threadId)});
    out.note = "MICR released with the connection";
  }
  return out;
}

Outcome K310::printJob(std::span<const uint8_t> data) {
  Outcome out;
  // Unlike execute, printJob skips the print entirely here, and reports the job as not ready.
  if (communicationLost_) {
    out.note = "not printed: communication with the printer is lost";
    out.notPrinted = Outcome::NotPrinted::NotReady;
    return out;
  }
  print(data, out);
  reportStatusChange(out);
  return out;
}

void K310::print(std::span<const uint8_t> data, Outcome& out) {
  if (!online()) {
    out.note = "not printed: printer off line";
    out.notPrinted = Outcome::NotPrinted::NotReady;
    return;
  }
  // The data may select a station of its own before it prints; one that cannot print drops what
  // is printed on it.
  const auto ready = [&](Station station) {
    return station == Station::Slip ? slipPresent() : !receiptExhausted_;
  };
  std::optional<Station> refusedOn;
  // Called by the printout whenever the data selects a station. The choice sticks in station_
  // after the job, and the first station found unready is remembered as the cause of refusal.
  const Printout::StationRequest request = [&](PrintedSheet::Kind kind) {
    station_ = kind == PrintedSheet::Kind::Slip ? Station::Slip : Station::Receipt;
    if (!ready(station_) && !refusedOn) refusedOn = station_;
    return ready(station_);
  };
  const Station before = station_;
  const PrintoutTally tally = printout_.feed(data, request, ready(before));
  // When the data never switched to an unready station yet bytes were dropped, the station the job
  // started on is blamed.
  if (!refusedOn && tally.dropped > 0) refusedOn = before;
  const bool refused = refusedOn.has_value();
  if (refused) {
    out.note = *refusedOn == Station::Slip ? "not printed: no slip in the slip station"
                                           : "not printed: receipt paper exhausted";
    out.notPrinted = Outcome::NotPrinted::OutOfPaper;
  }
  // Tallies count what the printout did print, whether or not part of the job was refused.
  receiptLines_ += tally.receiptLineFeeds;
  slipCharacters_ += tally.slipCharacters;
  knifeCuts_ += tally.cuts;
  if (tally.ejects > 0) slip_ = SlipContent::None;  // the printed slip left the printer
  if (!refused) {
    // With no image, cut or eject, the note names a single station's count, using the station in
    // force at the end of the job.
    if (tally.images == 0 && tally.cuts == 0 && tally.ejects == 0) {
      out.note = station_ == Station::Receipt
                     ? "printed " + std::to_string(tally.lineFeeds) + " receipt line(s)"
                     : "printed " + std::to_string(tally.characters) + " slip character(s)";
    } else {
      out.note = "printed " + std::to_string(tally.characters) + " character(s), " +
                 std::to_string(tally.images) + " image(s), " + std::to_string(tally.cuts) +
                 " cut(s), " + std::to_string(tally.ejects) + " slip(s) ejected";
    }
  }
  for (const std::string& skipped : tally.skipped) out.note += "; " + skipped;
}

void K310::writeRawData(const Command& command, Outcome& out) {
  // The station-selection texts are compared as sent, quotes included. They set the station
  // without printing, and any extra text is printed afterwards on the new station. Only that
  // print's note is kept; its notPrinted is not carried into out.
  if (command.data == exchange::text::kReceiptStationData ||
      command.data == exchange::text::kSlipStationData) {
    station_ =
        command.data == exchange::text::kReceiptStationData ? Station::Receipt : Station::Slip;
    printout_.setStation(station_ == Station::Slip ? PrintedSheet::Kind::Slip
                                                   : PrintedSheet::Kind::Receipt);
    out.note = station_ == Station::Receipt ? "receipt station selected" : "slip station selected";
    if (command.extra.empty()) return;
    std::vector<uint8_t> extra = decodeDataText(command.extra);
    Outcome printed;
    print(extra, printed);
    out.note += "; " + printed.note;
    return;
  }
  // For any other data, the data and extra texts are decoded separately and printed as one run.
  std::vector<uint8_t> bytes = decodeDataText(command.data);
  const std::vector<uint8_t> extra = decodeDataText(command.extra);
  bytes.insert(bytes.end(), extra.begin(), extra.end());
  print(bytes, out);
}

void K310::readCheque(uint32_t threadId, Outcome& out) {
  // The line is kept for re-reads and exception flags, and the station is emptied because the
  // cheque is ejected. Status is not reported here; execute and scenario report it after this
  // returns.
  lastChequeLine_ = chequeLine_;
  ++micrReads_;
  out.deliveries.push_back({threadId, answer::textLine(code::kMicrRead, chequeLine_)});
  out.note =
      "cheque read for " + std::to_string(threadId) + " and ejected: \"" + chequeLine_ + "\"";
  slip_ = SlipContent::None;
  chequeLine_.clear();
}

void K310::dropWaitingReads(uint32_t threadId, Outcome& out) {
  // Removes every queued read of the thread and notes it only when one was actually removed,
  // appending to any note already present.
  const auto before = waitingReads_.size();
  waitingReads_.erase(std::remove(waitingReads_.begin(), waitingReads_.end(), threadId),
                      waitingReads_.end());
  if (before != waitingReads_.size()) {
    out.note += std::string(out.note.empty() ? "" : "; ") + "waiting MICR read cancelled";
  }
}

void K310::clearRecoverableErrors(Outcome& out) {
  // Only mechanical and knife errors are recoverable. Unrecoverable errors and head temperature
  // stay as they are, and the previous note is replaced.
  const bool had = mechanicalError_ || knifeError_;
  mechanicalError_ = false;
  knifeError_ = false;
  out.note = had ? "recoverable errors cleared" : "nothing to recover";
}

void K310::reset(uint32_t threadId, Outcome& out) {
  // A reset also restores the active parse parameters from the stored ones. Drawers, paper and the
  // slip station are left as they are.
  mechanicalError_ = false;
  knifeError_ = false;
  station_ = Station::Receipt;
  printout_.setStation(PrintedSheet::Kind::Receipt);
  activeParseParams_ = storedParseParams_;
  out.note = "printer reset";
  dropWaitingReads(threadId, out);
}

// Every remote-diagnostics value: the code that reads it, the codes that write it (and print
// it on a receipt line), the code that clears a tally. A value is a text or a tally.
struct K310::DiagnosticsValue {
  // An empty code means the value offers no such action. Each entry sets exactly one of text and
  // count: a text value or a numeric tally.
  std::string_view read, write, writeAndPrint, clear;
  std::string K310::*text;
  uint64_t K310::*count;
};

std::span<const K310::DiagnosticsValue> K310::diagnosticsValues() {
  // For example, receipt lines are read with "131", written with "128", written and printed with
  // "129", and cleared with "130". The last six values are the only writable tallies, and only
  // serial number and class/model are writable texts.
  static const DiagnosticsValue kValues[] = {
      {"035", "032", "033", "", &K310::serialNumber_, nullptr},
      {"039", "036", "037", "", &K310::classModel_, nullptr},
      {"043", "", "", "", &K310::bootPartNumber_, nullptr},
      {"047", "", "", "", &K310::bootCrc_, nullptr},
      {"051", "", "", "", &K310::flashPartNumber_, nullptr},
      {"055", "", "", "", &K310::flashCrc_, nullptr},
      {"131", "128", "129", "130", nullptr, &K310::receiptLines_},
      {"135", "132", "133", "134", nullptr, &K310::knifeCuts_},
      {"139", "136", "137", "", nullptr, &K310::slipCharacters_},
      {"143", "140", "141", "142", nullptr, &K310::micrReads_},
      {"147", "144", "145", "146", nullptr, &K310::hoursBase_},
  };
  return kValues;
}

std::string K310::diagnosticsText(const DiagnosticsValue& v) const {
  if (v.text) return this->*v.text;
  // The hours entry points at hoursBase_, but a read reports the running total from hoursOn
  // instead.
  return std::to_string(v.count == &K310::hoursBase_ ? hoursOn() : this->*v.count);
}

void K310::setTally(const DiagnosticsValue& v, uint64_t value) {
  this->*v.count = value;
  // The hours run on from the value written.
  if (v.count == &K310::hoursBase_) hoursSince_ = clock_();
}

void K310::readDiagnostics(const Command& command, Outcome& out) {
  // The code is unquoted, and the codes in the table are distinct, so at most one entry sets
  // value.
  const std::string_view code = unquote(command.text);
  std::optional<std::string> value;
  for (const DiagnosticsValue& v : diagnosticsValues()) {
    if (code == v.read) value = diagnosticsText(v);
  }
  // An unknown code still gets an (empty) answer, so the caller is not left waiting.
  out.deliveries.push_back(
      {command.threadId, answer::textLine(code::kDiagnostics, value.value_or(""))});
  out.note = value ? "diagnostics " + std::string(code) + " = \"" + *value + "\""
                   : "unknown diagnostics code \"" + printable(command.text) + "\": empty answer";
}

void K310::writeDiagnostics(const Command& command, Outcome& out) {
  // "<code>" or "<code> <value>", the value usually in double quotes.
  const std::string_view text = command.text;
  // The code is everything before the first blank, unquoted; the value is everything after it,
  // unquoted. "\"032\" \"SN1\"" writes SN1 to the serial number.
  const std::string_view code = unquote(text.substr(0, text.find(' ')));
  const std::size_t blank = text.find(' ');
  const std::optional<std::string_view> value =
      blank == std::string_view::npos ? std::nullopt
                                      : std::optional(unquote(text.substr(blank + 1)));
  const std::string name = "diagnostics " + std::string(code);

  for (const DiagnosticsValue& v : diagnosticsValues()) {
    // A clear code needs no value, and any value given with it is ignored.
    const bool write = !v.write.empty() && (code == v.write || code == v.writeAndPrint);
    const bool clear = !v.clear.empty() && code == v.clear;
    if (!write && !clear) continue;
    if (clear) {
      setTally(v, 0);
      out.note = name + ": tally cleared";
    } else if (!value) {
      out.note = name + " without a value: nothing written";
      return;
    } else if (v.text) {
      if (!isWritableText(*value)) {
        out.note = name + ": value refused (1 to 32 printable characters)";
        return;
      }
      this->*v.text = std::string(*value);
      out.note = name + " = \"" + this->*v.text + "\"";
    } else {
      const auto number = parseCount(*value);
      if (!number) {
        out.note = name + ": value refused (a decimal count)";
        return;
      }
      setTally(v, *number);
      out.note = name + " = " + std::to_string(*number);
    }
    // The extra receipt line goes through print, so it obeys the same off-line and paper checks;
    // only its note is kept.
    if (code == v.writeAndPrint) {
      // The printer prints the value on one receipt line.
      const uint8_t line[] = {'\n'};
      Outcome printed;
      print(line, printed);
      out.note += "; " + printed.note;
    }
    return;
  }
  // A code that matches no entry, including the read-only codes, only leaves a note.
  out.note = "unknown diagnostics write code \"" + printable(text) + "\": ignored";
}

uint8_t K310::realTimeStatus(int type) const {
  const bool drawer = drawerOpen_[0] || drawerOpen_[1];
  // Each type has its own bit layout, and an unknown type gives 0. With type 5 (Slip), a present
  // slip sets both 0x01 and 0x02. A slip that is present, selected and printable with no reads
  // waiting gives 0x0F.
  switch (static_cast<RealTimeStatusKind>(type)) {
    case RealTimeStatusKind::Printer:
      return static_cast<uint8_t>((drawer ? 0x01 : 0) | (online() ? 0 : 0x02) |
                                  (mechanicalError_ || knifeError_ ? 0x04 : 0) |
                                  (doorOpen_ ? 0x08 : 0));
    case RealTimeStatusKind::Offline:
      return static_cast<uint8_t>((doorOpen_ ? 0x01 : 0) | (receiptExhausted_ ? 0x04 : 0) |
                                  (errors() ? 0x08 : 0) | (offline_ ? 0x10 : 0));
    case RealTimeStatusKind::Error:
      return static_cast<uint8_t>((mechanicalError_ ? 0x01 : 0) | (knifeError_ ? 0x02 : 0) |
                                  (unrecoverableError_ ? 0x04 : 0) | (headHot_ ? 0x08 : 0));
    case RealTimeStatusKind::PaperLow:
      return static_cast<uint8_t>((receiptLow_ ? 0x01 : 0) | (receiptExhausted_ ? 0x02 : 0));
    case RealTimeStatusKind::Slip: {
      const StatusBytes s = status();
      return static_cast<uint8_t>(
          (slipPresent() ? 0x03 : 0) | (station_ == Station::Slip ? 0x04 : 0) |
          ((s.b4 & bits::kSlipNotPrintable) ? 0 : 0x08) | (waitingReads_.empty() ? 0 : 0x10));
    }
    case RealTimeStatusKind::PaperJam:
      return static_cast<uint8_t>((mechanicalError_ ? 0x01 : 0) | (knifeError_ ? 0x02 : 0));
  }
  return 0;
}

uint8_t K310::printerStatus() const {
  // Off line with the door open, for example, gives 0x01 | 0x10 = 0x11.
  return static_cast<uint8_t>((online() ? 0 : 0x01) | (errors() ? 0x02 : 0) |
                              (receiptLow_ ? 0x04 : 0) | (receiptExhausted_ ? 0x08 : 0) |
                              (doorOpen_ ? 0x10 : 0) | (slipPresent() ? 0x20 : 0) |
                              (drawerOpen_[0] || drawerOpen_[1] ? 0x40 : 0));
}

std::array<uint8_t, 3> K310::exceptionBytes(int number) const {
  // Flag 0x01 means the exception number was set, 0x02 means the last cheque line holds a '?', and
  // 0x04 means no cheque has been read yet. With exception 5 set to (10, 20) and last line "12?4",
  // number 5 gives {0x03, 10, 20}, and an unset number gives {0x02, 0, 0}.
  const auto it = exceptions_.find(number);
  uint8_t flags = 0;
  if (it != exceptions_.end()) flags |= 0x01;
  if (lastChequeLine_ && lastChequeLine_->find('?') != std::string::npos) flags |= 0x02;
  if (!lastChequeLine_) flags |= 0x04;
  return {flags, it != exceptions_.end() ? it->second.first : uint8_t{0},
          it != exceptions_.end() ? it->second.second : uint8_t{0}};
}

bool K310::slipScenario(const ScenarioEvent& event, Outcome& out) {
  switch (event.kind) {
    case Scenario::SlipInserted:
      if (slipPresent()) {
        out.note = "refused: the slip station already holds a slip";
        // Returning false makes scenario return at once, so a refused insertion reports no status.
        return false;
      }
      slip_ = SlipContent::Slip;
      out.note = "slip inserted";
      break;
    case Scenario::SlipRemoved:
      out.note = slipPresent() ? "slip removed" : "no slip to remove";
      // Removing always empties the station and forgets any unread cheque line, even when the
      // station was already empty.
      slip_ = SlipContent::None;
      chequeLine_.clear();
      break;
    case Scenario::ChequeInserted:
      if (slipPresent()) {
        out.note = "refused: the slip station already holds a slip";
        return false;
      }
      slip_ = SlipContent::Cheque;
      chequeLine_ = event.text;
      out.note = "cheque inserted";
      if (!waitingReads_.empty()) {
        // The status shows the cheque in the station, then the read ejects it.
        reportStatusChange(out);
        const uint32_t reader = waitingReads_.front();
        waitingReads_.pop_front();
        const std::string inserted = out.note;
        readCheque(reader, out);
        out.note = inserted + "; " + out.note;
      }
      break;
    default:
      break;
  }
  return true;
}

Outcome K310::scenario(const ScenarioEvent& event) {
  Outcome out;
  // Sets one flag from the event and notes it with " on" or " off".
  auto onOff = [&](bool* flag, const char* what) {
    *flag = event.on;
    out.note = std::string(what) + (event.on ? " on" : " off");
  };
  switch (event.kind) {
    case Scenario::PaperLow:
      onOff(&receiptLow_, "receipt paper low");
      break;
    case Scenario::PaperExhausted:
      onOff(&receiptExhausted_, "receipt paper exhausted");
      break;
    case Scenario::DoorOpen:
      doorOpen_ = event.on;
      out.note = event.on ? "door open" : "door closed";
      break;
    case Scenario::HeadOverTemperature:
      onOff(&headHot_, "print head over temperature");
      break;
    case Scenario::MechanicalError:
      onOff(&mechanicalError_, "mechanical error");
      break;
    case Scenario::KnifeError:
      onOff(&knifeError_, "knife error");
      break;
    case Scenario::UnrecoverableError:
      onOff(&unrecoverableError_, "unrecoverable error");
      break;
    case Scenario::Offline:
      offline_ = event.on;
      out.note = event.on ? "off line" : "on line";
      break;
    case Scenario::SlipInserted:
    case Scenario::SlipRemoved:
    case Scenario::ChequeInserted:
      if (!slipScenario(event, out)) return out;
      break;
    case Scenario::DrawerClosed:
      // Drawer 0 closes both drawers; 1 or 2 closes only that one.
      if (event.drawer == 0 || event.drawer == 1) drawerOpen_[0] = false;
      if (event.drawer == 0 || event.drawer == 2) drawerOpen_[1] = false;
      out.note = event.drawer == 0 ? "cash drawers closed"
                                   : "cash drawer " + std::to_string(event.drawer) + " closed";
      break;
    case Scenario::StatusInvalid:
      out.deliveries.push_back({Delivery::kEveryConnection, answer::statusInvalid()});
      out.note = "status marked invalid";
      break;
    case Scenario::CommunicationLost:
      communicationLost_ = event.on;
      out.deliveries.push_back({Delivery::kEveryConnection, answer::communication(event.on)});
      out.note = event.on ? "communication lost" : "communication back";
      // When communication comes back, the full status is sent even if it did not change.
      if (!event.on)
        out.deliveries.push_back({Delivery::kEveryConnection, answer::status(status())});
      break;
    case Scenario::StatusPush:
      // A push always sends the current status, whether or not it changed.
      out.deliveries.push_back({Delivery::kEveryConnection, answer::status(status())});
      out.note = "status sent";
      break;
  }
  reportStatusChange(out);
  return out;
}

std::string K310::describe() const {
  // Multi-line dump of the whole state for the state query. The hours on come from the clock at
  // the time of the call.
  const StatusBytes s = status();
  std::string out;
  out += "status " + hex2(s.b1) + " " + hex2(s.b2) + " " + hex2(s.b3) + " " + hex2(s.b4) + "\n";
  out += "identification: model " + hex2(identification_.modelId) + ", type " +
         hex2(identification_.typeId) + ", ROM " + hex2(identification_.romVersion) + "\n";
  out += std::string("printer: ") + (online() ? "on line" : "off line") +
         (offline_ ? " (switched off line)" : "") + ", door " + (doorOpen_ ? "open" : "closed") +
         ", communication " + (communicationLost_ ? "lost" : "ok") + "\n";
  std::string errorList;
  auto add = [&](bool on, const char* what) {
    if (on) errorList += std::string(errorList.empty() ? "" : ", ") + what;
  };
  add(mechanicalError_, "mechanical");
  add(knifeError_, "knife");
  add(unrecoverableError_, "unrecoverable");
  add(headHot_, "head over temperature");
  out += "errors: " + (errorList.empty() ? std::string("none") : errorList) + "\n";
  out += std::string("receipt paper: ") +
         (receiptExhausted_ ? "exhausted"
          : receiptLow_     ? "low"
                            : "ok") +
         "\n";
  out += std::string("cash drawers: 1 ") + (drawerOpen_[0] ? "open" : "closed") + ", 2 " +
         (drawerOpen_[1] ? "open" : "closed") + "\n";
  out += std::string("station: ") + (station_ == Station::Receipt ? "receipt" : "slip") +
         ", slip station: " +
         (slip_ == SlipContent::None   ? "empty"
          : slip_ == SlipContent::Slip ? "slip"
                                       : "cheque \"" + chequeLine_ + "\"") +
         "\n";
  out += "MICR: owner " + (micrOwner_ ? std::to_string(micrOwner_) : std::string("none")) +
         ", reads waiting " + std::to_string(waitingReads_.size()) + ", parse parameters \"" +
         activeParseParams_ + "\" (stored \"" + storedParseParams_ + "\"), last cheque " +
         (lastChequeLine_ ? "\"" + *lastChequeLine_ + "\"" : "none") + "\n";
  out += "exceptions:";
  if (exceptions_.empty()) out += " none";
  for (const auto& [number, values] : exceptions_) {
    out += " " + std::to_string(number) + "=(" + std::to_string(values.first) + "," +
           std::to_string(values.second) + ")";
  }
  out += "\n";
  out += "tallies: receipt lines " + std::to_string(receiptLines_) + ", knife cuts " +
         std::to_string(knifeCuts_) + ", slip characters " + std::to_string(slipCharacters_) +
         ", MICR reads " + std::to_string(micrReads_) + ", hours on " + std::to_string(hoursOn()) +
         ", tones " + std::to_string(tones_) + "\n";
  out += "diagnostics: serial \"" + serialNumber_ + "\", class/model \"" + classModel_ +
         "\", boot \"" + bootPartNumber_ + "\" CRC " + bootCrc_ + ", flash \"" + flashPartNumber_ +
         "\" CRC " + flashCrc_ + "\n";
  return out;
}

}  // namespace mvlmon
