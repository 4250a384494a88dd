// The install and uninstall scenarios, run by the command line's test and by the dialogs' test:
// what is prepared, what the user asks for, the questions and boxes that follow, and what must
// be left in the spooler and the file system.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "setup_fixture.h"

namespace setuptest {

struct Scenario {
  const char* name;
  std::function<void(SetupMachine&, CountingServices&)> prepare;
  bool install = true;
  std::string printer;
  std::string port;
  setup::Answer older = setup::Answer::No;
  int exitStatus = 0;  // of the command line
  std::vector<Event> events;
  std::function<void(SetupMachine&, CountingServices&)> check;
};

const std::vector<Scenario>& scenarios();
std::string scenarioName(std::size_t index);

// A printer installed the way the scenarios' starting points need it.
void installBy(const std::string& printer, const std::string& port);

bool hasMonitor();
bool hasDriver(const std::string& name);
bool hasPrinter(const std::string& name);

}  // namespace setuptest
