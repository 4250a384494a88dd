/*
 * Implements each mvl subcommand and the table that maps names to them. A Subcommand pairs
 * argument counts and a check function, run before the connection opens, with a run function that
 * works on an open Session. Because of that split, run functions parse their arguments again
 * without checking the result. Commands that change the printer go through carriedOut, which
 * follows them with a printer status request and turns its bits into a reason. Commands that get
 * an answer wait in awaitAnswer and turn the block into a Report through a describe function. MICR
 * steps are wrapped in a claim and release, and print sends a RAW job through the Spooler instead
 * of the library.
 */
#include "subcommands.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <span>

#include "micr_line.h"
#include "platform/errors.h"
#include "platform/spooler.h"
#include "print_text.h"

namespace mvlcli {

// watch tests this before each wait and stops once it is true.
std::atomic<bool> g_interrupted{false};
// When set, watch prints each event as one JSON object per line instead of text lines.
bool g_jsonOutput = false;

namespace {

using std::chrono::milliseconds;

// Library-failure exit; the error reads "WHAT failed: NAME (code)" and the report holds only
// result with the code's name.
Outcome failure(const std::string& what, int rc) {
  Outcome out;
  out.exitStatus = kExitLibraryFailure;
  out.error = what + " failed: " + resultName(rc) + " (" + std::to_string(rc) + ")";
  out.report.text("result", resultName(rc));
  return out;
}

// Time-out exit, with result "timeout" as the only field.
Outcome timedOut(const std::string& what) {
  Outcome out;
  out.exitStatus = kExitTimeout;
  out.error = what + ": no answer in time";
  out.report.text("result", "timeout");
  return out;
}

// result is always added last, after the fields the caller's report already holds.
Outcome done(Report report = {}) {
  Outcome out;
  out.report = std::move(report);
  out.report.text("result", "MVL_OK");
  return out;
}

// A command that sends and expects nothing back.
Outcome sent(const char* what, int rc) { return rc == MVL_OK ? done() : failure(what, rc); }

// Base 0 lets strtol read hex and octal as well, so "0x10" is 16 and "010" is 8. The whole text
// must be consumed and lie within min..max, and *value is left untouched on failure.
bool parseNumber(const std::string& text, long min, long max, long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 0);
  if (*end != '\0' || v < min || v > max) return false;
  *value = v;
  return true;
}

// ---- argument checks: made before the connection opens -----------------------------------

using Args = std::vector<std::string>;

std::string oneOf(const Args& a, std::initializer_list<const char*> words, const char* problem) {
  for (const char* w : words) {
    // Only the first argument is compared; minArgs of at least 1 guarantees it exists.
    if (a[0] == w) return {};
  }
  return problem;
}
std::string numbers(const Args& a, std::initializer_list<std::pair<long, long>> ranges,
                    const char* problem) {
  std::size_t i = 0;
  for (const auto& [low, high] : ranges) {
    long v = 0;
    // Each range checks the argument in the same position; a missing optional argument is no
    // error, so watch with no COUNT passes.
    if (i < a.size() && !parseNumber(a[i], low, high, &v)) return problem;
    ++i;
  }
  return {};
}
// A remote-diagnostics text: the printer answers nothing to an empty one, so it is refused here.
std::string diagnosticsText(const Args& a, bool blanksAllowed, const char* problem) {
  const std::string& t = a[0];
  // Any character above the blank except DEL passes, and a blank only when blanksAllowed, so
  // diag-read takes one word while diag-write's code and value may be separated.
  const bool printable = std::all_of(t.begin(), t.end(), [&](char c) {
    return c > ' ' ? c != 0x7F : (blanksAllowed && c == ' ');
  });
  // Empty, unprintable or longer than 120 characters: any one of these refuses the text.
  return t.empty() || !printable || t.size() > 120 ? problem : std::string();
}

std::string checkNothing(const Args&) { return {}; }
std::string checkDrawer(const Args& a) { return oneOf(a, {"1", "2"}, "drawer: 1 or 2"); }
std::string checkStation(const Args& a) {
  return oneOf(a, {"receipt", "slip"}, "station: receipt or slip");
}
std::string checkDiagRead(const Args& a) {
  return diagnosticsText(a, false, "diag-read: CODE is a diagnostics code such as 035");
}
std::string checkDiagWrite(const Args& a) {
  return diagnosticsText(a, true,
                         "diag-write: TEXT is a code and its value, such as '032 \"SN123\"'");
}
std::string checkException(const Args& a) {
  return numbers(a, {{-32768, 32767}}, "micr-exception: a 16-bit exception number");
}
std::string checkParse(const Args& a) {
  // A second word is accepted only as store.
  if (a[0].empty()) return "micr-parse: PARAMS must not be empty";
  return a.size() > 1 && a[1] != "store" ? "micr-parse: PARAMS [store]" : "";
}
std::string checkSetException(const Args& a) {
  return numbers(a, {{-32768, 32767}, {0, 255}, {0, 255}},
                 "micr-set-exception: NUMBER FIRST SECOND (bytes 0 to 255)");
}
std::string checkRtRequest(const Args& a) {
  return numbers(
      a, {{1, 3}},
      "rt-request: 1 (recover and restart), 2 (recover and clear), 3 (cancel slip waiting)");
}
std::string checkRtStatus(const Args& a) {
  return numbers(a, {{1, 6}},
                 "rt-status: 1 printer, 2 offline, 3 error, 4 paper low, 5 slip, 6 paper jam");
}
// print FILE|- [--cut] [--slip]: the flags in any place, one text; a FILE must be readable now.
struct PrintArgs {
  std::string file;
  bool cut = false;
  bool slip = false;
};
// Flags may come before or after the file; a lone "-" is the file, because options need more than
// one character.
std::string parsePrint(const Args& a, PrintArgs* p) {
  bool haveFile = false;
  for (const std::string& w : a) {
    if (w == "--cut") {
      p->cut = true;
    } else if (w == "--slip") {
      p->slip = true;
    } else if (w.size() > 1 && w[0] == '-') {
      return "print: unknown option " + w + " (--cut, --slip)";
    } else if (haveFile) {
      return "print: one FILE (or - for standard input)";
    } else {
      p->file = w;
      haveFile = true;
    }
  }
  if (!haveFile) return "print: FILE or - for standard input";
  if (p->cut && p->slip)
    return "print: --cut is for the receipt; a slip is always ejected at its end";
  return {};
}
std::string checkPrint(const Args& a) {
  PrintArgs p;
  if (std::string problem = parsePrint(a, &p); !problem.empty()) return problem;
  // The file is opened here only to test that it is readable; runPrint opens and reads it again.
  if (p.file != "-" && !std::ifstream(p.file))
    return "print: cannot read " + p.file + ": " + std::strerror(errno);
  return {};
}
std::string checkWatch(const Args& a) { return numbers(a, {{1, 1000000}}, "watch: [COUNT]"); }

// Waits for a block's answer; a block handed back by the library's own time-out or release
// carries a reason.
Outcome awaitAnswer(Session& session, Block& block, const std::string& what,
                    Report (*describe)(const MVL_REQUEST&)) {
  // The time-out is checked first; a nonzero reason means the library handed the block back
  // itself, which also exits as a time-out but with the reason as the only field.
  if (!session.waitFor(block, session.timeout())) return timedOut(what);
  if (block.request.reason != 0) {
    Outcome out;
    out.exitStatus = kExitTimeout;
    out.error = what + ": handed back without an answer (reason " +
                std::to_string(block.request.reason) + ")";
    out.report.number("reason", block.request.reason);
    return out;
  }
  return done(describe(block.request));
}

Report describeText(const MVL_REQUEST& r) {
  Report report;
  // strnlen stops at MVL_DATA_SIZE, so data without a terminating NUL still gives a bounded text.
  report.text("text", std::string(reinterpret_cast<const char*>(r.data),
                                  strnlen(reinterpret_cast<const char*>(r.data), MVL_DATA_SIZE)));
  return report;
}

// A MICR read: the code line and its fields (or why they could not be found).
Report describeMicr(const MVL_REQUEST& r) {
  Report report = describeText(r);
  const std::string line(reinterpret_cast<const char*>(r.data),
                         strnlen(reinterpret_cast<const char*>(r.data), MVL_DATA_SIZE));
  MicrFields f;
  // A line that does not parse is still reported with its raw text, plus fieldsProblem in place of
  // fields.
  if (std::string problem = parseMicrLine(line, &f); !problem.empty()) {
    report.text("fieldsProblem", problem);
    return report;
  }
  Report fields;
  fields.text("transit", f.transit);
  fields.text("onUs", f.onUs);
  fields.text("account", f.account);
  fields.text("serial", f.serial);
  fields.text("amount", f.amount);
  fields.text("auxiliaryOnUs", f.auxiliaryOnUs);
  report.nested("fields", fields);
  return report;
}

Report describeByte(const MVL_REQUEST& r) {
  Report report;
  // The first data byte, once as 0xNN and once as a decimal number.
  report.text("byte", hexByte(r.data[0]));
  report.number("value", r.data[0]);
  return report;
}

// The printer status byte (answer 13), bit by bit.
struct NamedBit {
  unsigned mask;
  const char* name;
};
// Bits 0x01 to 0x40 only; a set 0x80 bit is not reported.
constexpr NamedBit kPrinterStatusBits[] = {
    {0x01, "offLine"},         {0x02, "error"},
    {0x04, "receiptPaperLow"}, {0x08, "receiptPaperExhausted"},
    {0x10, "doorOpen"},        {0x20, "slipPresent"},
    {0x40, "drawerOpen"}};

Report decodeBits(unsigned byte, std::span<const NamedBit> bits) {
  Report report;
  for (const NamedBit& bit : bits) {
    // Entries without a name pad the real-time rows to five and are skipped, so a row yields only
    // its named flags.
    if (bit.name) report.flag(bit.name, (byte & bit.mask) != 0);
  }
  return report;
}

// The six real-time status bytes (answer 2), by type 1 to 6.
constexpr NamedBit kRealTimeBits[6][5] = {
    {{0x01, "drawerOpen"}, {0x02, "offLine"}, {0x04, "waitingForRecovery"}, {0x08, "doorOpen"}, {}},
    {{0x01, "doorOpen"},
     {0x04, "receiptPaperExhausted"},
     {0x08, "error"},
     {0x10, "switchedOffLine"},
     {}},
    {{0x01, "mechanicalError"},
     {0x02, "knifeError"},
     {0x04, "unrecoverableError"},
     {0x08, "headOverTemperature"},
     {}},
    {{0x01, "receiptPaperLow"}, {0x02, "receiptPaperExhausted"}, {}, {}, {}},
    {{0x01, "slipPresent"},
     {0x02, "slipTrailingEdgePresent"},
     {0x04, "slipStationSelected"},
     {0x08, "slipPrintable"},
     {0x10, "micrReadWaiting"}},
    {{0x01, "mechanicalError"}, {0x02, "knifeError"}, {}, {}, {}},
};

// The byte as hex and decimal, plus a bits object decoded through kPrinterStatusBits.
Report describePrinterStatus(const MVL_REQUEST& r) {
  Report report = describeByte(r);
  report.nested("bits", decodeBits(r.data[0], kPrinterStatusBits));
  return report;
}

Report describeException(const MVL_REQUEST& r) {
  Report report;
  report.text("bytes", hexByte(r.data[0]) + " " + hexByte(r.data[1]) + " " + hexByte(r.data[2]));
  return report;
}

const char* outcomeName(int outcome) {
  switch (outcome) {
    case MVL_OUTCOME_CLAIMED:
      return "claimed";
    case MVL_OUTCOME_NOTIFICATION:
      return "notification";
    case MVL_OUTCOME_RELEASED:
      return "released";
    case MVL_OUTCOME_NOT_GRANTED:
      return "not granted";
    case MVL_OUTCOME_RELEASE_REFUSED:
      return "release refused";
    default:
      // Any other outcome code reads "none"; describeOutcome also reports the raw code, so the
      // number is not lost.
      return "none";
  }
}

Report describeOutcome(const MVL_REQUEST& r) {
  Report report;
  report.text("outcome", outcomeName(r.outcome));
  report.number("outcomeCode", r.outcome);
  return report;
}

// ---- status ------------------------------------------------------------------------------

struct BitGetter {
  const char* name;
  int (*get)(int, int*);
};

// Each getter fills an int and returns a library code; runStatus shows the int as a flag, true
// only for 1, when the call succeeds.
const BitGetter kBitGetters[] = {
    {"cashDrawer", MVL_STAT_GetCashDrawerStatus},
    {"doorOpen", MVL_STAT_GetDoorStatus},
    {"mechanicalError", MVL_STAT_GetMechanicalErrorStatus},
    {"knifeError", MVL_STAT_GetKnifeStatus},
    {"unrecoverableError", MVL_STAT_IsUnrecoverableError},
    {"headOverTemperature", MVL_STAT_GetHeadOverTemperature},
    {"receiptPaperLow", MVL_STAT_IsReceiptPaperLow},
    {"receiptPaperExhausted", MVL_STAT_IsReceiptPaperExhausted},
    {"slipPresent", MVL_STAT_IsSlipPresent},
    {"slipLeadingEdgePresent", MVL_STAT_IsSlipLeadingEdgePresent},
    {"slipTrailingEdgePresent", MVL_STAT_IsSlipTrailingEdgePresent},
    {"slipPaperSelected", MVL_STAT_IsSlipPaperSelected},
    {"slipPaperPrintable", MVL_STAT_IsSlipPaperPrintable},
};

Outcome runStatus(Session& s, const std::vector<std::string>&) {
  Report report;
  report.text("printer", s.target().printer);
  report.text("port", s.target().port);
  int firstFailure = MVL_OK;
  // On line or off line is not among the cached values: the printer's status byte says it.
  Block* online = s.newBlock();
  // online is bit 0x01 (offLine) clear in a fresh printer status byte. If the request cannot be
  // sent, its code is shown instead; if it gets no answer, or the block is handed back, the whole
  // command ends as a time-out.
  const int asked = MVL_RT_SendRealTimePrinterStatus(s.handle(), &online->request);
  if (asked != MVL_OK) {
    report.text("online", resultName(asked));
    firstFailure = asked;
  } else if (!s.waitFor(*online, s.timeout()) || online->request.reason != 0) {
    return timedOut("status: the printer status");
  } else {
    report.flag("online", (online->request.data[0] & 0x01) == 0);
  }
  const struct {
    const char* name;
    short (*get)(int);
  } ids[] = {{"modelId", MVL_STAT_GetModelID},
             {"typeId", MVL_STAT_GetTypeID},
             {"romVersion", MVL_STAT_GetROMVersion}};
  for (const auto& id : ids) {
    // A negative value is a library code and is shown by name; anything else is shown as a byte.
    const short v = id.get(s.handle());
    if (v < 0) {
      report.text(id.name, resultName(v));
      if (firstFailure == MVL_OK) firstFailure = v;
    } else {
      report.text(id.name, hexByte(static_cast<unsigned>(v)));
    }
  }
  for (const auto& bit : kBitGetters) {
    int value = 0;
    const int rc = bit.get(s.handle(), &value);
    if (rc == MVL_OK) {
      report.flag(bit.name, value == 1);
    } else {
      // MVL_E_STATUS_INVALID gets its own text; a failing getter does not stop the others from
      // being read.
      report.text(bit.name, rc == MVL_E_STATUS_INVALID ? "Cached Data Invalid." : resultName(rc));
      if (firstFailure == MVL_OK) firstFailure = rc;
    }
  }
  // The first failing code alone sets the result and the library-failure exit; the report keeps
  // every field that was read.
  if (firstFailure != MVL_OK) {
    Outcome out = failure("status", firstFailure);
    out.report = std::move(report);
    out.report.text("result", resultName(firstFailure));
    return out;
  }
  return done(std::move(report));
}

// ---- did the printer carry it out? ------------------------------------------------------

// The library reports only that a command was sent: one that does not reach the printer (its
// communication is lost), and a drawer, cut or print on a printer off line or in error, is
// dropped without an answer. So after every command that changes the printer mvl asks the
// printer status byte (answered after the command, in order; while communication is lost the
// library posts the communication slot instead) and fails with the reason.
enum class Needs { Delivery, Online, Paper };

// Why a printer with this status byte dropped what it was sent, or an empty text.
std::string whyDropped(Session& s, unsigned status, Needs needs) {
  // For Delivery the answer arriving is enough: it is answered after the command, so the command
  // reached the printer.
  if (needs == Needs::Delivery) return {};
  // Tested in this order, a byte with both error and offLine set (0x03) gives the error reason.
  if (status & 0x02)
    return "the printer is in error (mechanical, knife or unrecoverable); 'mvl rt-request 1' "
           "recovers";
  if (status & 0x10) return "the printer's door is open";
  if (status & 0x01) return "the printer is off line";
  // Whether the slip station is selected comes from the cached status; if that call fails or says
  // no, the receipt's exhausted bit is tested instead.
  if (needs == Needs::Paper) {
    int slip = 0;
    if (MVL_STAT_IsSlipPaperSelected(s.handle(), &slip) == MVL_OK && slip == 1) {
      if (!(status & 0x20)) return "no slip in the slip station";
    } else if (status & 0x08) {
      return "the receipt paper is exhausted";
    }
  }
  return {};
}

Outcome carriedOut(Session& s, const char* what, int rc, Needs needs) {
  // A command the library refused to send fails here without a status request.
  Outcome out = sent(what, rc);
  if (out.exitStatus != kExitOk) return out;
  Block* block = s.newBlock();
  const int asked = MVL_RT_SendRealTimePrinterStatus(s.handle(), &block->request);
  if (asked != MVL_OK) return failure(std::string(what) + ": the printer status", asked);
  // With untilCommunicationLost the wait ends early once the communication slot reports loss,
  // instead of running to the time-out.
  const bool answered = s.waitFor(*block, s.timeout(), true);
  std::string why;
  unsigned status = 0;
  // Lost communication gives a not-carried-out reason even for Delivery commands, because
  // whyDropped is only consulted when an answer came.
  if (!answered && s.communicationLost()) {
    why = "communication with the printer is lost";
  } else if (!answered || block->request.reason != 0) {
    return timedOut(std::string(what) +
                    ": sent, but the printer did not say whether it was carried out");
  } else {
    status = block->request.data[0];
  }
  if (answered) why = whyDropped(s, status, needs);
  if (why.empty()) return out;
  out.exitStatus = kExitNotCarriedOut;
  out.error = std::string(what) + " was not carried out: " + why;
  // The report is replaced, so the MVL_OK result from sent does not remain beside NOT_CARRIED_OUT.
  out.report = Report();
  out.report.text("reason", why);
  if (answered) out.report.nested("printerStatus", decodeBits(status, kPrinterStatusBits));
  out.report.text("result", "NOT_CARRIED_OUT");
  return out;
}

// ---- commands ----------------------------------------------------------------------------

Outcome runDrawer(Session& s, const std::vector<std::string>& a) {
  // checkDrawer allows only 1 or 2, so anything but 1 here is drawer 2.
  if (a[0] == "1")
    return carriedOut(s, "OpenCashDrawer", MVL_CMD_OpenCashDrawer(s.handle()), Needs::Online);
  return carriedOut(s, "OpenCashDrawer2", MVL_CMD_OpenCashDrawer2(s.handle()), Needs::Online);
}
Outcome runCut(Session& s, const std::vector<std::string>&) {
  return carriedOut(s, "KnifeCut", MVL_CMD_KnifeCut(s.handle()), Needs::Online);
}
Outcome runTone(Session& s, const std::vector<std::string>&) {
  return carriedOut(s, "GenerateTone", MVL_CMD_GenerateTone(s.handle()), Needs::Delivery);
}
Outcome runReset(Session& s, const std::vector<std::string>&) {
  return carriedOut(s, "ResetPrinter", MVL_CMD_ResetPrinter(s.handle()), Needs::Delivery);
}
Outcome runResume(Session& s, const std::vector<std::string>&) {
  return carriedOut(s, "ResumePrinter", MVL_CMD_ResumePrinter(s.handle()), Needs::Delivery);
}
Outcome runStation(Session& s, const std::vector<std::string>& a) {
  if (a[0] == "receipt") {
    return carriedOut(s, "SelectReceiptStation", MVL_CMD_SelectReceiptStation(s.handle()),
                      Needs::Delivery);
  }
  return carriedOut(s, "SelectSlipStation", MVL_CMD_SelectSlipStation(s.handle()), Needs::Delivery);
}
// EXTRA is optional and passed as a null pointer when absent; Paper makes an exhausted receipt or
// a missing slip count as dropped.
Outcome runRaw(Session& s, const std::vector<std::string>& a) {
  return carriedOut(
      s, "WriteRawData",
      MVL_CMD_WriteRawData(s.handle(), a[0].c_str(), a.size() > 1 ? a[1].c_str() : nullptr),
      Needs::Paper);
}

Outcome runDiagRead(Session& s, const std::vector<std::string>& a) {
  Block* block = s.newBlock();
  const int rc =
      MVL_CMD_ReadRemoteDiagnostics(s.handle(), CMvlString(a[0].c_str()), &block->request);
  if (rc != MVL_OK) return failure("ReadRemoteDiagnostics", rc);
  Outcome out = awaitAnswer(s, *block, "ReadRemoteDiagnostics " + a[0], describeText);
  return out;
}
Outcome runDiagWrite(Session& s, const std::vector<std::string>& a) {
  return carriedOut(s, "WriteRemoteDiagnostics",
                    MVL_CMD_WriteRemoteDiagnostics(s.handle(), CMvlString(a[0].c_str())),
                    Needs::Delivery);
}

// ---- MICR --------------------------------------------------------------------------------

// Claims the MICR for this connection and waits for the printer's word on it.
Outcome claim(Session& s) {
  Block* block = s.newBlock();
  const int rc = MVLSystem_ClaimMICR(s.handle(), &block->request);
  if (rc != MVL_OK) return failure("ClaimMICR", rc);
  Outcome out = awaitAnswer(s, *block, "ClaimMICR", describeOutcome);
  // An answer that arrives but is not CLAIMED still fails the command, and the report keeps the
  // outcome.
  if (out.exitStatus == kExitOk && block->request.outcome != MVL_OUTCOME_CLAIMED) {
    out.exitStatus = kExitLibraryFailure;
    out.error = std::string("ClaimMICR: ") + outcomeName(block->request.outcome);
  }
  return out;
}

Outcome release(Session& s) {
  Block* block = s.newBlock();
  const int rc = MVLSystem_ReleaseMICR(s.handle(), &block->request);
  if (rc != MVL_OK) return failure("ReleaseMICR", rc);
  Outcome out = awaitAnswer(s, *block, "ReleaseMICR", describeOutcome);
  if (out.exitStatus == kExitOk && block->request.outcome != MVL_OUTCOME_RELEASED) {
    out.exitStatus = kExitLibraryFailure;
    out.error = std::string("ReleaseMICR: ") + outcomeName(block->request.outcome);
  }
  return out;
}

Outcome runClaim(Session& s, const std::vector<std::string>&) { return claim(s); }
Outcome runRelease(Session& s, const std::vector<std::string>&) { return release(s); }

// Claim, a step that needs the claim, release: the claim lives as long as this connection.
Outcome withClaim(Session& s, Outcome (*step)(Session&, const std::vector<std::string>&),
                  const std::vector<std::string>& a) {
  // Without a claim no step runs and nothing is released.
  Outcome claimed = claim(s);
  if (claimed.exitStatus != kExitOk) return claimed;
  Outcome out = step(s, a);
  // The release runs whatever the step returned; its failure replaces the result only when the
  // step succeeded, so the step's own error stays visible.
  Outcome released = release(s);
  if (out.exitStatus == kExitOk && released.exitStatus != kExitOk) return released;
  return out;
}

Outcome readAndEject(Session& s, const std::vector<std::string>&) {
  Block* block = s.newBlock();
  const int rc = MVL_MICR_ReadAndEject(s.handle(), &block->request);
  if (rc != MVL_OK) return failure("ReadAndEject", rc);
  // The session's time-out bounds the whole read, including the wait for a cheque in the slip
  // station.
  return awaitAnswer(s, *block, "ReadAndEject (is a cheque in the slip station?)", describeMicr);
}
Outcome runRead(Session& s, const std::vector<std::string>& a) {
  return withClaim(s, readAndEject, a);
}

Outcome runReRead(Session& s, const std::vector<std::string>&) {
  Block* block = s.newBlock();
  const int rc = MVL_MICR_ReRead(s.handle(), &block->request);
  if (rc != MVL_OK) return failure("ReRead", rc);
  return awaitAnswer(s, *block, "ReRead", describeMicr);
}

Outcome runReadException(Session& s, const std::vector<std::string>& a) {
  long n = 0;
  // The result is not checked because checkException accepted the text before the connection
  // opened.
  parseNumber(a[0], -32768, 32767, &n);
  Block* block = s.newBlock();
  const int rc = MVL_MICR_ReadException(s.handle(), &block->request, static_cast<short>(n));
  if (rc != MVL_OK) return failure("ReadException", rc);
  return awaitAnswer(s, *block, "ReadException", describeException);
}

Outcome parseParams(Session& s, const std::vector<std::string>& a) {
  // checkParse allows a second word only as store, so its presence alone selects the storing call.
  const bool store = a.size() > 1;
  return store ? carriedOut(s, "SetAndStoreParseParams",
                            MVL_MICR_SetAndStoreParseParams(s.handle(), a[0].c_str()),
                            Needs::Delivery)
               : carriedOut(s, "SetParseParams", MVL_MICR_SetParseParams(s.handle(), a[0].c_str()),
                            Needs::Delivery);
}
Outcome runParse(Session& s, const std::vector<std::string>& a) {
  return withClaim(s, parseParams, a);
}

Outcome setException(Session& s, const std::vector<std::string>& a) {
  long n = 0, first = 0, second = 0;
  parseNumber(a[0], -32768, 32767, &n);
  parseNumber(a[1], 0, 255, &first);
  parseNumber(a[2], 0, 255, &second);
  return carriedOut(
      s, "SetException",
      MVL_MICR_SetException(s.handle(), static_cast<short>(n), static_cast<unsigned char>(first),
                            static_cast<unsigned char>(second)),
      Needs::Delivery);
}
Outcome runSetException(Session& s, const std::vector<std::string>& a) {
  return withClaim(s, setException, a);
}

// ---- real time ---------------------------------------------------------------------------

Outcome runRtRequest(Session& s, const std::vector<std::string>& a) {
  long type = 0;
  parseNumber(a[0], 1, 3, &type);
  return carriedOut(s, "SendRealTimeRequest",
                    MVL_RT_SendRealTimeRequest(s.handle(), static_cast<short>(type)),
                    Needs::Delivery);
}

Outcome runRtStatus(Session& s, const std::vector<std::string>& a) {
  long type = 0;
  parseNumber(a[0], 1, 6, &type);
  Block* block = s.newBlock();
  const int rc = MVL_RT_SendRealTimeStatus(s.handle(), static_cast<short>(type), &block->request);
  if (rc != MVL_OK) return failure("SendRealTimeStatus", rc);
  Outcome out = awaitAnswer(s, *block, "SendRealTimeStatus", describeByte);
  if (out.exitStatus == kExitOk) {
    // After checkRtStatus type is 1..6, so type - 1 picks its row of kRealTimeBits.
    out.report.nested("bits", decodeBits(block->request.data[0], kRealTimeBits[type - 1]));
  }
  return out;
}

Outcome runPrinterStatus(Session& s, const std::vector<std::string>&) {
  Block* block = s.newBlock();
  const int rc = MVL_RT_SendRealTimePrinterStatus(s.handle(), &block->request);
  if (rc != MVL_OK) return failure("SendRealTimePrinterStatus", rc);
  return awaitAnswer(s, *block, "SendRealTimePrinterStatus", describePrinterStatus);
}

// ---- print -------------------------------------------------------------------------------

// The largest text mvl prints in one job: the service keeps at most 1 MiB of a job.
constexpr std::size_t kLongestText = 512 * 1024;

// The text goes as a RAW job in the page language through the Spooler service, as any
// program's print does: the monitor fails a job the printer could not print, so the job's end
// says whether it was printed.
Outcome runPrint(Session& s, const std::vector<std::string>& a) {
  namespace sp = platform::spooler;
  PrintArgs p;
  // checkPrint already accepted these arguments; they are only parsed again here.
  parsePrint(a, &p);
  std::string text;
  {
    std::ifstream file;
    if (p.file != "-") file.open(p.file, std::ios::binary);
    std::istream& in = p.file == "-" ? std::cin : file;
    // The whole input is read into memory at once; the file is opened in binary mode, so its bytes
    // reach encodeText without newline translation.
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A stream error, or a named file that would not open, is reported as UNREADABLE.
    if (in.bad() || (p.file != "-" && !file.is_open())) {
      Outcome out;
      out.exitStatus = kExitLibraryFailure;
      out.report.text("result", "UNREADABLE");
      out.error = "print: cannot read " + (p.file == "-" ? std::string("standard input") : p.file);
      return out;
    }
  }
  // The limit applies to the UTF-8 input, before encoding.
  if (text.size() > kLongestText) {
    Outcome out;
    out.exitStatus = kExitLibraryFailure;
    out.report.text("result", "TOO_LONG");
    out.error = "print: the text is longer than 512 KiB";
    return out;
  }
  const PrintedText job = encodeText(text, p.slip, p.cut);
  sp::Printer printer;
  uint32_t jobId = 0;
  uint32_t written = 0;
  // Each spooler step runs only if the one before it succeeded; a short write also counts as
  // failure.
  const bool printed =
      sp::openPrinter(s.target().printer, &printer) &&
      sp::startDocPrinter(printer, {"mvl print", std::nullopt, "RAW"}, &jobId) &&
      sp::startPagePrinter(printer) && sp::writePrinter(printer, job.bytes, &written) &&
      written == job.bytes.size() && sp::endPagePrinter(printer) && sp::endDocPrinter(printer);
  // If lastError reads 0, kGenFailure is reported as the code.
  const uint32_t code =
      printed ? 0 : (platform::lastError() ? platform::lastError() : platform::err::kGenFailure);
  // The printer is closed whether or not printing succeeded, after the code has been taken, and
  // the close result is ignored.
  if (printer.isOpen()) static_cast<void>(sp::closePrinter(printer));
  Report report;
  report.text("station", p.slip ? "slip" : "receipt");
  report.number("lines", static_cast<long long>(job.lines));
  report.number("replaced", static_cast<long long>(job.replaced));
  report.flag("cut", p.cut);
  // The job ID is reported only when startDocPrinter got that far.
  if (jobId != 0) report.number("job", jobId);
  if (printed) return done(std::move(report));
  Outcome out;
  out.report = std::move(report);
  out.report.number("code", code);
  // The monitor fails a job the printer dropped with one of these two.
  if (jobId != 0 && (code == platform::err::kNotReady || code == platform::err::kOutOfPaper)) {
    const std::string why =
        code == platform::err::kOutOfPaper
            ? (p.slip ? "no slip in the slip station" : "the receipt paper is exhausted")
            : "the printer is not ready (off line, door open, in error, or communication lost)";
    out.exitStatus = kExitNotCarriedOut;
    out.report.text("reason", why);
    out.report.text("result", "NOT_CARRIED_OUT");
    out.error = "print was not carried out: " + why;
    return out;
  }
  out.exitStatus = kExitLibraryFailure;
  out.report.text("result", "SPOOLER_FAILED");
  out.error = "print: the Spooler service refused the job for " + s.target().printer + ": " +
              platform::systemErrorText(code) + " (" + std::to_string(code) + ")";
  return out;
}

// ---- watch -------------------------------------------------------------------------------

const char* const kSlotNames[16] = {"CASH_DRAWER",
                                    "PRINTER_ONLINE",
                                    "PAPER_FEEDING",
                                    "MECHANICAL_ERROR",
                                    "KNIFE",
                                    "UNRECOVERABLE_ERROR",
                                    "DOOR",
                                    "HEAD_OVER_TEMPERATURE",
                                    "RECEIPT_PAPER_LOW",
                                    "RECEIPT_PAPER_EXHAUSTED",
                                    "SLIP_LEADING_EDGE",
                                    "SLIP_TRAILING_EDGE",
                                    "SLIP_PRESENT",
                                    "SLIP_SELECTED",
                                    "SLIP_PRINTABLE",
                                    "COMMUNICATION_FAILURE"};

Outcome runWatch(Session& s, const std::vector<std::string>& a) {
  long limit = 0;  // 0: until interrupted
  // 0 means no limit; checkWatch has already accepted any COUNT.
  if (!a.empty()) parseNumber(a[0], 1, 1000000, &limit);
  // The communication slot keeps the session's own block, which the session reads too.
  const Block* slots[16];
  for (int slot = 0; slot < 16; ++slot) {
    // This slot reuses the block that open subscribed, so it is neither subscribed again here nor
    // unsubscribed at the end.
    if (slot == MVL_EASB_COMMUNICATION_FAILURE) {
      slots[slot] = s.communicationBlock();
      continue;
    }
    Block* block = s.newBlock();
    slots[slot] = block;
    const int rc = MVL_STAT_EASB(s.handle(), slot, &block->request, 1);
    // Returns on the first slot the library refuses.
    if (rc != MVL_OK) return failure("EASB", rc);
  }
  Block* claims = s.newBlock();
  int rc = MVLSystem_RequestClaimedMICRNotification(s.handle(), &claims->request, 1);
  if (rc != MVL_OK) return failure("RequestClaimedMICRNotification", rc);
  std::fprintf(stderr, "%s\n", "watching; Ctrl-C ends");

  long seen = 0;
  bool ended = false;
  while (!g_interrupted.load() && (limit == 0 || seen < limit)) {
    MVL_REQUEST* got = nullptr;
    // Waits in 100 ms steps, so an interrupt or the end of the connection is noticed between
    // messages.
    if (!s.next(&got, milliseconds(100))) {
      // The service stopped or the monitor ended the connection: nothing more will come.
      if (MVLSystem_IsInitialized(s.handle()) == 0) {
        ended = true;
        break;
      }
      continue;
    }
    Report event;
    bool known = false;
    for (int slot = 0; slot < 16; ++slot) {
      // A message is matched to its slot by block address; the slot number is also the index of
      // its name in kSlotNames.
      if (got == &slots[slot]->request) {
        event.text("event", "EASB");
        event.text("slot", kSlotNames[slot]);
        event.number("value", got->value);
        known = true;
      }
    }
    if (got == &claims->request) {
      event.text("event", "claimed MICR");
      event.text("outcome", outcomeName(got->outcome));
      known = true;
    }
    // Messages for any other block are dropped and do not count toward COUNT.
    if (!known) continue;
    ++seen;
    const std::string line = g_jsonOutput ? event.asJson() + "\n" : event.asText() + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }
  // Unsubscribes with a null block and a zero flag, the counterpart of the subscriptions above.
  MVLSystem_RequestClaimedMICRNotification(s.handle(), nullptr, 0);
  for (int slot = 0; slot < 16; ++slot) {
    if (slot != MVL_EASB_COMMUNICATION_FAILURE) MVL_STAT_EASB(s.handle(), slot, nullptr, 0);
  }
  Report report;
  report.number("events", seen);
  // A connection that ended gets its own exit status; the event count is kept in the report.
  if (ended) {
    Outcome out;
    out.exitStatus = kExitConnectionEnded;
    out.report = std::move(report);
    out.report.text("result", "CONNECTION_ENDED");
    out.error =
        "the connection to the printer ended (the Spooler service stopped or the printer went "
        "away)";
    return out;
  }
  return done(std::move(report));
}

}  // namespace

const std::vector<Subcommand>& subcommands() {
  // Built once, on first use. checkArguments checks minArgs and maxArgs before the entry's check
  // function runs.
  static const std::vector<Subcommand> table = {
      {"status", "", "every cached status value and the identification bytes", 0, 0, checkNothing,
       runStatus},
      {"drawer", "1|2", "open cash drawer 1 or 2", 1, 1, checkDrawer, runDrawer},
      {"cut", "", "knife cut", 0, 0, checkNothing, runCut},
      {"tone", "", "sound the tone", 0, 0, checkNothing, runTone},
      {"reset", "", "reset the printer", 0, 0, checkNothing, runReset},
      {"resume", "", "resume printing", 0, 0, checkNothing, runResume},
      {"station", "receipt|slip", "select the receipt or the slip station", 1, 1, checkStation,
       runStation},
      {"raw", "DATA [EXTRA]", "pass raw printer data through", 1, 2, checkNothing, runRaw},
      {"diag-read", "CODE", "read a remote-diagnostics value (e.g. 035 serial number)", 1, 1,
       checkDiagRead, runDiagRead},
      {"diag-write", "TEXT", "write remote diagnostics (e.g. '032 \"SN123\"')", 1, 1,
       checkDiagWrite, runDiagWrite},
      {"micr-claim", "", "claim the MICR reader and show the answer", 0, 0, checkNothing, runClaim},
      {"micr-release", "", "release the MICR reader and show the answer", 0, 0, checkNothing,
       runRelease},
      {"micr-read", "", "claim, read the cheque in the slip station and eject it, release", 0, 0,
       checkNothing, runRead},
      {"micr-reread", "", "read the last cheque's MICR line again", 0, 0, checkNothing, runReRead},
      {"micr-exception", "NUMBER", "read a MICR exception", 1, 1, checkException, runReadException},
      {"micr-parse", "PARAMS [store]", "set (and store) the MICR parse parameters", 1, 2,
       checkParse, runParse},
      {"micr-set-exception", "NUMBER FIRST SECOND", "set a MICR exception", 3, 3, checkSetException,
       runSetException},
      {"rt-request", "1|2|3",
       "real-time request: recover and restart, recover and clear, cancel slip waiting", 1, 1,
       checkRtRequest, runRtRequest},
      {"rt-status", "1..6", "real-time status: printer, offline, error, paper low, slip, paper jam",
       1, 1, checkRtStatus, runRtStatus},
      {"printer-status", "", "real-time printer status byte", 0, 0, checkNothing, runPrinterStatus},
      {"print", "FILE|- [--cut] [--slip]",
       "print text (UTF-8) on the receipt, or the slip with --slip, as a print job", 1, 3,
       checkPrint, runPrint, false},
      {"watch", "[COUNT]",
       "print every status change and claimed-MICR notification (until Ctrl-C or COUNT events)", 0,
       1, checkWatch, runWatch},
  };
  return table;
}

const Subcommand* findSubcommand(std::string* name, std::vector<std::string>* args) {
  // Lets the group word stand apart: "micr read" becomes the name "micr-read" with the words after
  // it as arguments; "micr" with nothing after it is looked up as it stands.
  if ((*name == "micr" || *name == "diag" || *name == "rt") && !args->empty()) {
    *name += "-" + args->front();
    args->erase(args->begin());
  }
  return findSubcommand(*name);
}

const char* commandHelp(const std::string& name) {
  // Only some commands have extra help; any other name gets an empty text.
  static const std::pair<const char*, const char*> kHelp[] = {
      {"status",
       "Fields: printer, port, online (from the printer status byte), modelId, typeId,\n"
       "romVersion, and one yes/no field per cached status bit. A bit the monitor marked\n"
       "invalid reads \"Cached Data Invalid.\" and the run exits 1.\n"
       "example: mvl --json status\n"},
      {"drawer",
       "Opens cash drawer 1 or 2, then asks the printer status byte: a printer off line, with\n"
       "its door open or in error did not open it (exit 3, with the reason).\n"
       "example: mvl drawer 2\n"},
      {"cut",
       "Cuts the receipt; exit 3 when the printer is off line, open or in error.\nexample: mvl "
       "cut\n"},
      {"raw",
       "Passes DATA (and EXTRA) to MVL_CMD_WriteRawData as given: one shell word each, so quote\n"
       "text with blanks or quotes. The printer's own control sequences are written as a quoted\n"
       "hex text, the double quotes belonging to DATA. Exit 3 when the printer could not print\n"
       "it (off line, open, in error, receipt paper exhausted, no slip on the slip station).\n"
       "examples:\n"
       "  mvl raw 'Thank you'\n"
       "  mvl raw '\"1B 63 30 04 1C\"'            # select the slip station\n"},
      {"diag-write",
       "TEXT is a diagnostics code and its value as one word: quote it for the shell, the\n"
       "value's double quotes included.\n"
       "example: mvl diag-write '032 \"SN-0042\"'\n"},
      {"diag-read",
       "CODE is a three-digit diagnostics code (035: serial number; 135: knife cuts).\nexample: "
       "mvl diag-read 035\n"},
      {"micr-read",
       "Claims the MICR reader, waits (up to --timeout) for a cheque in the slip station, reads\n"
       "its code line (field text) and ejects it, releases the reader.\n"
       "example: mvl --timeout 60 micr-read\n"},
      {"rt-status",
       "Asks one real-time status byte; field bits names each bit:\n"
       "  1 printer: drawerOpen offLine waitingForRecovery doorOpen\n"
       "  2 offline: doorOpen receiptPaperExhausted error switchedOffLine\n"
       "  3 error:   mechanicalError knifeError unrecoverableError headOverTemperature\n"
       "  4 paper low: receiptPaperLow receiptPaperExhausted\n"
       "  5 slip:    slipPresent slipTrailingEdgePresent slipStationSelected slipPrintable "
       "micrReadWaiting\n"
       "  6 paper jam: mechanicalError knifeError\n"
       "example: mvl rt-status 4\n"},
      {"printer-status",
       "Asks the printer status byte; field bits: offLine error receiptPaperLow\n"
       "receiptPaperExhausted doorOpen slipPresent drawerOpen.\n"
       "example: mvl --json printer-status\n"},
      {"print",
       "Prints the text of FILE (or of standard input with -) as a print job through the Spooler\n"
       "service, line by line in the printer's own font: 44 characters a line on the receipt, 98\n"
       "on the slip; longer lines wrap. The text is UTF-8: characters of the printer's code page\n"
       "(437: accented Latin letters, box drawing, some Greek and symbols) print as themselves,\n"
       "any other character, control character or byte that is not UTF-8 as '?' (counted in\n"
       "field replaced). The receipt is cut after the text with --cut (without, the next print\n"
       "goes on below); --slip prints on the slip in the slip station and ejects it. Up to\n"
       "512 KiB of text. Exit 3 when the printer could not print it (off line, door open, in\n"
       "error, no paper or no slip). Fields: station, lines, replaced, cut, job.\n"
       "examples:\n"
       "  mvl print --cut receipt.txt\n"
       "  date | mvl print --slip -\n"},
      {"watch",
       "Prints one line (one JSON object with --json) per status change or claimed-MICR\n"
       "notification; the banner goes to standard error. Ends at Ctrl-C or after COUNT events.\n"
       "example: mvl --json watch 5\n"},
  };
  for (const auto& [command, help] : kHelp) {
    if (name == command) return help;
  }
  return "";
}

std::string checkArguments(const Subcommand& command, const std::vector<std::string>& args) {
  // The count is checked before check runs, so a check function may read a[0] whenever minArgs is
  // at least 1.
  if (args.size() < command.minArgs || args.size() > command.maxArgs)
    return "wrong number of arguments";
  return command.check(args);
}

const Subcommand* findSubcommand(const std::string& name) {
  // Linear search; the first entry whose name matches exactly is returned.
  for (const auto& c : subcommands()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

}  // namespace mvlcli
