// A private machine for setup's tests: its own root and Spooler service, and its own copy of the
// installation directory (so a test may age or change its files) as the current directory.
#pragma once
#include <chrono>
#include <cstdint>
#include <ostream>
#include <filesystem>
#include <string>
#include <vector>

#include "session.h"
#include "testsupport/test_machine.h"

namespace setuptest {

namespace fs = std::filesystem;

class SetupMachine {
 public:
  SetupMachine();  // spooler running, current directory = the private installation directory
  ~SetupMachine();

  testsupport::TestMachine machine;
  fs::path kit;  // the private installation directory

  fs::path systemFile(const std::string& name) const;  // in the system directory
  fs::path driverFile(const std::string& name) const;  // in the printer driver directory
  // Moves a file's last-write time by `shift` (negative: older).
  static void shiftTime(const fs::path& file, std::chrono::seconds shift);

 private:
  fs::path previous_;
};

// The service manager, counting calls; a stop can be refused with a code.
class CountingServices : public setup::ServiceControl {
 public:
  bool stop(std::string_view service) override;
  bool start(std::string_view service) override;
  int stops = 0, starts = 0;
  uint32_t refuseStop = 0;
};

// A question or a message box, as a scenario expects it.
struct Event {
  bool question = false;  // the older-file question (caption = the file), else a message box
  std::string caption;
  std::string text;       // a box's text on one line (its line breaks as blanks)
  setup::Severity severity = setup::Severity::Info;
  bool operator==(const Event&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Event& event);

// Message boxes and questions recorded in order; every question gets the answer `older`.
class RecordingPrompts : public setup::Prompts {
 public:
  explicit RecordingPrompts(setup::Answer older = setup::Answer::Cancel) : older_(older) {}
  void show(const std::string& text, const std::string& caption, setup::Severity severity) override;
  setup::Answer ask(const std::string& text, const std::string& caption) override;
  std::vector<Event> events;

 private:
  setup::Answer older_;
};

std::string oneLine(std::string text);

// Runs setup's `mvl status` against the machine root; its exit status.
int mvlStatus(const std::string& printer);

}  // namespace setuptest
