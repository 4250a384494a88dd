// The line grammar of the monitor's control requests (scenario events and queries), shared by
// the plug-in's control op and the k310ctl tool:
//
//   [--port <port>] <verb> [<argument>...]
//
// Words are separated by blanks; a cheque's MICR line is the rest of the line.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "k310.h"

namespace mvlmon {

struct ControlRequest {
  enum class Verb { Scenario, EndConnection, Identification, State, PrinterStatus, Printed, Help };
  std::optional<std::string> port;  // none: the monitor's only port (or LPT1: before any)
  Verb verb = Verb::Help;
  ScenarioEvent scenario;         // Verb::Scenario
  uint32_t threadId = 0;          // Verb::EndConnection; 0: every connection of the port
  Identification identification;  // Verb::Identification
};

struct ControlParse {
  std::optional<ControlRequest> request;
  std::string error;
};

ControlParse parseControlLine(std::string_view line);

// The grammar, one verb a line, for "help" and usage messages.
std::string controlHelp();

}  // namespace mvlmon
