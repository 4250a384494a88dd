#include "control.h"

#include <charconv>
#include <vector>

namespace mvlmon {
namespace {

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

std::optional<uint8_t> parseByte(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 255) return std::nullopt;
  return static_cast<uint8_t>(value);
}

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

ControlParse error(std::string text) { return ControlParse{std::nullopt, std::move(text)}; }

}  // namespace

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
  if (at < words.size() && words[at] == "--port") {
    if (at + 1 >= words.size()) return error("--port needs a port name");
    request.port = std::string(words[at + 1]);
    at += 2;
  }
  if (at >= words.size()) return error("no request; try help");
  const std::string_view verb = words[at++];
  const std::vector<std::string_view> args(words.begin() + static_cast<long>(at), words.end());
  auto done = [&]() { return ControlParse{std::move(request), {}}; };
  auto scenario = [&](Scenario kind, bool on = true) {
    request.verb = ControlRequest::Verb::Scenario;
    request.scenario.kind = kind;
    request.scenario.on = on;
  };

  for (const OnOffVerb& v : kOnOffVerbs) {
    if (verb != v.verb) continue;
    if (args.size() != 1 || (args[0] != v.onWord && args[0] != v.offWord)) {
      return error(std::string(v.verb) + " takes " + std::string(v.onWord) + " or " + std::string(v.offWord));
    }
    scenario(v.scenario, args[0] == v.onWord);
    return done();
  }
  if (verb == "slip") {
    if (args.size() != 1 || (args[0] != "in" && args[0] != "out")) return error("slip takes in or out");
    scenario(args[0] == "in" ? Scenario::SlipInserted : Scenario::SlipRemoved);
    return done();
  }
  if (verb == "cheque") {
    // The MICR line is the rest of the line, as typed (inner blanks kept).
    const auto start = static_cast<std::size_t>(verb.data() - line.data()) + verb.size();
    std::string_view micr = line.substr(start);
    while (!micr.empty() && (micr.front() == ' ' || micr.front() == '\t')) micr.remove_prefix(1);
    while (!micr.empty() && (micr.back() == ' ' || micr.back() == '\t' || micr.back() == '\n')) micr.remove_suffix(1);
    if (micr.empty()) return error("cheque needs its MICR line");
    scenario(Scenario::ChequeInserted);
    request.scenario.text = std::string(micr);
    return done();
  }
  if (verb == "drawer-closed") {
    if (args.size() > 1 || (args.size() == 1 && args[0] != "1" && args[0] != "2")) {
      return error("drawer-closed takes 1, 2 or nothing (both)");
    }
    scenario(Scenario::DrawerClosed);
    request.scenario.drawer = args.empty() ? 0 : args[0][0] - '0';
    return done();
  }
  if (verb == "offline" || verb == "online") {
    if (!args.empty()) return error(std::string(verb) + " takes no argument");
    scenario(Scenario::Offline, verb == "offline");
    return done();
  }
  if (verb == "status-invalid" || verb == "status") {
    if (!args.empty()) return error(std::string(verb) + " takes no argument");
    scenario(verb == "status" ? Scenario::StatusPush : Scenario::StatusInvalid);
    return done();
  }
  if (verb == "end-connection") {
    request.verb = ControlRequest::Verb::EndConnection;
    if (args.size() > 1) return error("end-connection takes at most a thread id");
    if (args.size() == 1) {
      const auto id = parseThreadIdText(args[0]);
      if (!id) return error("bad thread id \"" + std::string(args[0]) + "\"");
      request.threadId = *id;
    }
    return done();
  }
  if (verb == "identification") {
    request.verb = ControlRequest::Verb::Identification;
    if (args.size() != 3) return error("identification takes three bytes: model id, type id, ROM version");
    const auto model = parseByte(args[0]);
    const auto type = parseByte(args[1]);
    const auto rom = parseByte(args[2]);
    if (!model || !type || !rom) return error("identification bytes are 0 to 255 (decimal or 0x hex)");
    request.identification = {*model, *type, *rom};
    return done();
  }
  if (verb == "printer-status") {
    if (!args.empty()) return error("printer-status takes no argument");
    request.verb = ControlRequest::Verb::PrinterStatus;
    return done();
  }
  if (verb == "printed") {
    if (!args.empty()) return error("printed takes no argument");
    request.verb = ControlRequest::Verb::Printed;
    return done();
  }
  if (verb == "state" || verb == "help") {
    if (!args.empty()) return error(std::string(verb) + " takes no argument");
    request.verb = verb == "state" ? ControlRequest::Verb::State : ControlRequest::Verb::Help;
    return done();
  }
  return error("unknown request \"" + std::string(verb) + "\"; try help");
}

}  // namespace mvlmon
