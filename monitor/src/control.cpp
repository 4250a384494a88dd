/*
 * Turns one typed control line into a ControlRequest, or into an error text when the line does not
 * fit the grammar. parseControlLine splits the line into words and takes an optional leading
 * "--port <name>". It then looks the verb up, first in the on/off table and then in the table of
 * verb forms. The parser found there checks the arguments and fills the request, either as a
 * Scenario verb carrying a ScenarioEvent or as one of the other verbs. Nothing is kept between
 * calls.
 */
#include "control.h"

#include <charconv>
#include <span>
#include <vector>

namespace mvlmon {
namespace {

// Blanks and tabs both separate words, and runs of them yield no empty words: "  door \t open"
// gives "door" and "open". The views point into line, so line must outlive them; parseControlLine
// relies on this when it measures the rest of the line from the verb's address.
std::vector<std::string_view> splitWords(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const std::size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    if (at > start) words.push_back(line.substr(start, at - start));
  }
  return words;
}

// A "0x" or "0X" prefix followed by at least one character switches to hex; anything else is read
// as decimal. "0x1F" gives 31 and "200" gives 200. "256", "-1", "12a", "" and a bare "0x" (read as
// decimal, so it stops at the 'x') are all refused.
std::optional<uint8_t> parseByte(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 255)
    return std::nullopt;
  return static_cast<uint8_t>(value);
}

// One on/off scenario verb: the verb word, the scenario it raises, and the two words it accepts.
// The argument equal to onWord sets on, so "door closed" gives DoorOpen with on false and
// "communication lost" gives CommunicationLost with on true.
struct OnOffVerb {
  std::string_view verb;
  Scenario scenario;
  std::string_view onWord, offWord;
};
constexpr OnOffVerb kOnOffVerbs[] = {
    {"paper-low", Scenario::PaperLow, "on", "off"},
    {"paper-exhausted", Scenario::PaperExhausted, "on", "off"},
    {"door", Scenario::DoorOpen, "open", "closed"},
    {"head-over-temperature", Scenario::HeadOverTemperature, "on", "off"},
    {"mechanical-error", Scenario::MechanicalError, "on", "off"},
    {"knife-error", Scenario::KnifeError, "on", "off"},
    {"unrecoverable-error", Scenario::UnrecoverableError, "on", "off"},
    {"communication", Scenario::CommunicationLost, "lost", "back"},
};

// Small builders for the two shapes of ControlParse: a refusal carries no request, and an
// acceptance carries an empty error.
ControlParse error(std::string text) { return ControlParse{std::nullopt, std::move(text)}; }
ControlParse accept(ControlRequest request) { return ControlParse{std::move(request), {}}; }

// Marks the request as a scenario. on defaults to true for events that have no off form, such as a
// slip insertion or a status push.
ControlParse scenario(ControlRequest request, Scenario kind, bool on = true) {
  request.verb = ControlRequest::Verb::Scenario;
  request.scenario.kind = kind;
  request.scenario.on = on;
  return accept(std::move(request));
}

// What a verb's parser reads: the verb, the words after it, and the rest of the line after it
// as typed.
struct VerbWords {
  std::string_view verb;
  std::span<const std::string_view> args;
  std::string_view rest;
};

// Exactly one argument, and it must be one of the verb's two words; "door on" is refused.
ControlParse parseOnOff(const VerbWords& w, ControlRequest request, const OnOffVerb& v) {
  if (w.args.size() != 1 || (w.args[0] != v.onWord && w.args[0] != v.offWord)) {
    return error(std::string(v.verb) + " takes " + std::string(v.onWord) + " or " +
                 std::string(v.offWord));
  }
  return scenario(std::move(request), v.scenario, w.args[0] == v.onWord);
}

// Both directions are raised with on true; the direction lives in the scenario kind itself.
ControlParse parseSlip(const VerbWords& w, ControlRequest request) {
  if (w.args.size() != 1 || (w.args[0] != "in" && w.args[0] != "out"))
    return error("slip takes in or out");
  return scenario(std::move(request),
                  w.args[0] == "in" ? Scenario::SlipInserted : Scenario::SlipRemoved);
}

// Leading blanks and tabs are stripped, as are trailing blanks, tabs and a newline, but inner
// blanks stay: "cheque  T12 345 \n" gives "T12 345". The stored text becomes the cheque's MICR
// line.
ControlParse parseCheque(const VerbWords& w, ControlRequest request) {
  // The MICR line is the rest of the line, as typed (inner blanks kept).
  std::string_view micr = w.rest;
  while (!micr.empty() && (micr.front() == ' ' || micr.front() == '\t')) micr.remove_prefix(1);
  // A trailing "\n" is trimmed along with blanks because rest runs to the end of the line exactly
  // as typed.
  while (!micr.empty() && (micr.back() == ' ' || micr.back() == '\t' || micr.back() == '\n'))
    micr.remove_suffix(1);
  if (micr.empty()) return error("cheque needs its MICR line");
  request.scenario.text = std::string(micr);
  return scenario(std::move(request), Scenario::ChequeInserted);
}

// Drawer 0 stands for both drawers; "1" or "2" becomes 1 or 2 by subtracting '0' from its single
// character.
ControlParse parseDrawerClosed(const VerbWords& w, ControlRequest request) {
  if (w.args.size() > 1 || (w.args.size() == 1 && w.args[0] != "1" && w.args[0] != "2")) {
    return error("drawer-closed takes 1, 2 or nothing (both)");
  }
  request.scenario.drawer = w.args.empty() ? 0 : w.args[0][0] - '0';
  return scenario(std::move(request), Scenario::DrawerClosed);
}

ControlParse parseOffline(const VerbWords& w, ControlRequest request) {
  // "offline" and "online" share this parser. Both raise Scenario::Offline, and only "offline"
  // sets on, so "online" switches the off-line state off.
  if (!w.args.empty()) return error(std::string(w.verb) + " takes no argument");
  return scenario(std::move(request), Scenario::Offline, w.verb == "offline");
}

ControlParse parseStatus(const VerbWords& w, ControlRequest request) {
  // Exact verb matching keeps "status" and "status-invalid" apart; each raises its own scenario.
  if (!w.args.empty()) return error(std::string(w.verb) + " takes no argument");
  return scenario(std::move(request),
                  w.verb == "status" ? Scenario::StatusPush : Scenario::StatusInvalid);
}

ControlParse parseEndConnection(const VerbWords& w, ControlRequest request) {
  // The verb is set before the argument checks, but a refusal discards the request. With no
  // argument, threadId stays 0, which the request type reads as every connection of the port.
  request.verb = ControlRequest::Verb::EndConnection;
  if (w.args.size() > 1) return error("end-connection takes at most a thread id");
  if (w.args.size() == 1) {
    // The id must be written as the library writes it, so "0", "007" or "+5" is refused.
    const auto id = parseThreadIdText(w.args[0]);
    if (!id) return error("bad thread id \"" + std::string(w.args[0]) + "\"");
    request.threadId = *id;
  }
  return accept(std::move(request));
}

ControlParse parseIdentification(const VerbWords& w, ControlRequest request) {
  request.verb = ControlRequest::Verb::Identification;
  // The three bytes, in order, are model id, type id and ROM version; each goes through parseByte.
  if (w.args.size() != 3)
    return error("identification takes three bytes: model id, type id, ROM version");
  const auto model = parseByte(w.args[0]);
  const auto type = parseByte(w.args[1]);
  const auto rom = parseByte(w.args[2]);
  if (!model || !type || !rom)
    return error("identification bytes are 0 to 255 (decimal or 0x hex)");
  request.identification = {*model, *type, *rom};
  return accept(std::move(request));
}

// The queries, which take no argument.
ControlParse parseQuery(const VerbWords& w, ControlRequest request) {
  using Verb = ControlRequest::Verb;
  if (!w.args.empty()) return error(std::string(w.verb) + " takes no argument");
  // Only the four query verbs in kVerbForms reach this parser, so the final Help branch is taken
  // for "help".
  request.verb = w.verb == "printer-status" ? Verb::PrinterStatus
                 : w.verb == "printed"      ? Verb::Printed
                 : w.verb == "state"        ? Verb::State
                                            : Verb::Help;
  return accept(std::move(request));
}

// Pairs a verb word with its parser. Lookup is by exact equality, so the order of entries does not
// decide between verbs.
struct VerbForm {
  std::string_view verb;
  ControlParse (*parse)(const VerbWords& words, ControlRequest request);
};
constexpr VerbForm kVerbForms[] = {
    {"slip", parseSlip},
    {"cheque", parseCheque},
    {"drawer-closed", parseDrawerClosed},
    {"offline", parseOffline},
    {"online", parseOffline},
    {"status-invalid", parseStatus},
    {"status", parseStatus},
    {"end-connection", parseEndConnection},
    {"identification", parseIdentification},
    {"printer-status", parseQuery},
    {"printed", parseQuery},
    {"state", parseQuery},
    {"help", parseQuery},
};

}  // namespace

// The list is written by hand and is not derived from kOnOffVerbs or kVerbForms.
std::string controlHelp() {
  return "[--port <port>] <request>, where <request> is one of:\n"
         "  paper-low on|off\n"
         "  paper-exhausted on|off\n"
         "  door open|closed\n"
         "  slip in|out\n"
         "  cheque <MICR line>\n"
         "  drawer-closed [1|2]\n"
         "  head-over-temperature on|off\n"
         "  mechanical-error on|off\n"
         "  knife-error on|off\n"
         "  unrecoverable-error on|off\n"
         "  offline\n"
         "  online\n"
         "  status-invalid\n"
         "  communication lost|back\n"
         "  status\n"
         "  end-connection [<thread id>]\n"
         "  identification <model id> <type id> <ROM version>\n"
         "  state\n"
         "  printer-status\n"
         "  printed\n"
         "  help\n";
}

ControlParse parseControlLine(std::string_view line) {
  std::vector<std::string_view> words = splitWords(line);
  ControlRequest request;
  std::size_t at = 0;
  // "--port" is recognised only as the first word. "door --port X" therefore hands "--port" to the
  // door verb, which then refuses it as an argument.
  if (at < words.size() && words[at] == "--port") {
    if (at + 1 >= words.size()) return error("--port needs a port name");
    request.port = std::string(words[at + 1]);
    at += 2;
  }
  if (at >= words.size()) return error("no request; try help");
  const std::string_view verb = words[at++];
  // rest starts right after the verb, found by its offset into line. For "--port LPT2: cheque A
  // B", rest is " A  B", so the cheque keeps its inner double blank.
  const VerbWords verbWords{
      verb, std::span(words).subspan(at),
      line.substr(static_cast<std::size_t>(verb.data() - line.data()) + verb.size())};
  // The on/off verbs are tried first; no word appears in both tables.
  for (const OnOffVerb& v : kOnOffVerbs) {
    if (verb == v.verb) return parseOnOff(verbWords, std::move(request), v);
  }
  for (const VerbForm& form : kVerbForms) {
    if (verb == form.verb) return form.parse(verbWords, std::move(request));
  }
  return error("unknown request \"" + std::string(verb) + "\"; try help");
}

}  // namespace mvlmon
