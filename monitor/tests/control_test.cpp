// The control line grammar shared by the plug-in's control op and k310ctl.
#include <gtest/gtest.h>

#include "control.h"

namespace {

using mvlmon::ControlRequest;
using mvlmon::Scenario;

// Paired words such as door open/closed and online/offline map to one scenario, with on true or
// false. Slip in and slip out are two scenarios, both on. Lines of one word, like "offline" or
// "status", count as on.
TEST(MonitorControl, ScenarioLines) {
  struct Case {
    const char* line;
    Scenario scenario;
    bool on;
  };
  const Case cases[] = {
      {"paper-low on", Scenario::PaperLow, true},
      {"paper-exhausted off", Scenario::PaperExhausted, false},
      {"door open", Scenario::DoorOpen, true},
      {"door closed", Scenario::DoorOpen, false},
      {"slip in", Scenario::SlipInserted, true},
      {"slip out", Scenario::SlipRemoved, true},
      {"head-over-temperature on", Scenario::HeadOverTemperature, true},
      {"mechanical-error on", Scenario::MechanicalError, true},
      {"knife-error off", Scenario::KnifeError, false},
      {"unrecoverable-error on", Scenario::UnrecoverableError, true},
      {"offline", Scenario::Offline, true},
      {"online", Scenario::Offline, false},
      {"status-invalid", Scenario::StatusInvalid, true},
      {"communication lost", Scenario::CommunicationLost, true},
      {"communication back", Scenario::CommunicationLost, false},
      {"status", Scenario::StatusPush, true},
  };
  for (const Case& c : cases) {
    const mvlmon::ControlParse parsed = mvlmon::parseControlLine(c.line);
    ASSERT_TRUE(parsed.request) << c.line << ": " << parsed.error;
    EXPECT_EQ(parsed.request->verb, ControlRequest::Verb::Scenario) << c.line;
    EXPECT_EQ(parsed.request->scenario.kind, c.scenario) << c.line;
    EXPECT_EQ(parsed.request->scenario.on, c.on) << c.line;
    // Without a --port prefix the port stays unset.
    EXPECT_FALSE(parsed.request->port) << c.line;
  }
}

TEST(MonitorControl, ArgumentsComeThrough) {
  // The cheque text loses the blanks around it but keeps the double blanks inside it.
  const auto cheque = mvlmon::parseControlLine("--port COM1: cheque  T021000021T  0012O ");
  ASSERT_TRUE(cheque.request);
  EXPECT_EQ(cheque.request->port, "COM1:");
  EXPECT_EQ(cheque.request->scenario.text, "T021000021T  0012O");

  // Drawer 2 is accepted, while "drawer-closed 3" is among the refused lines.
  const auto drawer = mvlmon::parseControlLine("drawer-closed 2");
  ASSERT_TRUE(drawer.request);
  EXPECT_EQ(drawer.request->scenario.drawer, 2);

  // The thread id is read as decimal. "end-connection 012" is refused.
  const auto end = mvlmon::parseControlLine("end-connection 4321");
  ASSERT_TRUE(end.request);
  EXPECT_EQ(end.request->verb, ControlRequest::Verb::EndConnection);
  EXPECT_EQ(end.request->threadId, 4321u);

  // Identification takes exactly three numbers, accepting a 0x hex form. "1 2" and "... 256" are
  // refused.
  const auto id = mvlmon::parseControlLine("identification 0x40 3 255");
  ASSERT_TRUE(id.request);
  EXPECT_EQ(id.request->identification.modelId, 0x40);
  EXPECT_EQ(id.request->identification.typeId, 3);
  EXPECT_EQ(id.request->identification.romVersion, 255);

  // The --port prefix applies to verbs other than scenarios as well.
  const auto status = mvlmon::parseControlLine("--port LPT2: printer-status");
  ASSERT_TRUE(status.request);
  EXPECT_EQ(status.request->verb, ControlRequest::Verb::PrinterStatus);
  EXPECT_EQ(status.request->port, "LPT2:");
}

TEST(MonitorControl, BadLinesAreRefusedWithAReason) {
  // The lines cover an empty line, --port with no port or no verb, a missing or unknown state
  // word, a cheque without text, and out-of-range or badly formed numbers. They also cover verbs
  // that take no argument but are given one, and an unknown verb.
  for (const char* line : {"", "--port", "--port LPT1:", "paper-low", "paper-low maybe", "door on", "cheque",
                           "drawer-closed 3", "end-connection 012", "identification 1 2", "identification 1 2 256",
                           "state now", "printer-status 1", "explode"}) {
    const mvlmon::ControlParse parsed = mvlmon::parseControlLine(line);
    EXPECT_FALSE(parsed.request) << line;
    EXPECT_FALSE(parsed.error.empty()) << line;
  }
}

}  // namespace
