/*
 * Builds a private machine for setup's tests. The constructor starts the spooler, copies every
 * installation file except "setup" into a "kit" directory under the machine root with the same
 * write times, and makes that directory current until the destructor restores the previous one.
 * The path helpers map names in the system and printer driver directories onto host paths.
 * CountingServices counts service calls and can refuse a stop, RecordingPrompts logs each box and
 * question as an Event, and mvlStatus runs the built mvl tool.
 */
#include "setup_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "platform/errors.h"
#include "platform/machine_root.h"
#include "platform/services.h"
#include "platform/spooler.h"

namespace setuptest {

SetupMachine::SetupMachine() {
  machine.startSpooler();
  kit = machine.root() / "kit";
  fs::create_directories(kit);
  for (const auto& entry : fs::directory_iterator(SETUP_KIT_DIR)) {
    if (entry.path().filename() == "setup") continue;
    fs::copy_file(entry.path(), kit / entry.path().filename());
    // The copy is given its source's last-write time, so the file ages the scenarios compare start
    // out as the kit's own.
    fs::last_write_time(kit / entry.path().filename(), fs::last_write_time(entry.path()));
  }
  previous_ = fs::current_path();
  fs::current_path(kit);
}

SetupMachine::~SetupMachine() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when the previous directory is
  // gone.
  fs::current_path(previous_, ec);
}

fs::path SetupMachine::systemFile(const std::string& name) const {
  return platform::hostPath(platform::systemDirectory() + "\\" + name);
}

fs::path SetupMachine::driverFile(const std::string& name) const {
  std::string directory;
  // The directory is looked up for the "Windows NT x86" environment each time. A failed lookup
  // throws, so a test stops instead of building a path on an empty directory.
  if (!platform::spooler::getPrinterDriverDirectory("Windows NT x86", &directory)) {
    throw std::runtime_error("no printer driver directory");
  }
  return platform::hostPath(directory + "\\" + name);
}

void SetupMachine::shiftTime(const fs::path& file, std::chrono::seconds shift) {
  fs::last_write_time(file, fs::last_write_time(file) + shift);
}

bool CountingServices::stop(std::string_view service) {
  ++stops;
  // With a non-zero refuseStop, the call is still counted, that code becomes the last error and
  // the real service manager is never asked.
  if (refuseStop != 0) {
    platform::setLastError(refuseStop);
    return false;
  }
  return setup::systemServices().stop(service);
}

bool CountingServices::start(std::string_view service) {
  ++starts;
  return setup::systemServices().start(service);
}

std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

std::ostream& operator<<(std::ostream& out, const Event& event) {
  if (event.question) return out << "question about " << event.caption;
  const char* kind = event.severity == setup::Severity::Info ? "info" : event.severity == setup::Severity::Warning ? "warning" : "error";
  return out << kind << " box \"" << event.caption << "\": \"" << event.text << "\"";
}

void RecordingPrompts::show(const std::string& text, const std::string& caption, setup::Severity severity) {
  events.push_back({false, caption, oneLine(text), severity});
}

setup::Answer RecordingPrompts::ask(const std::string&, const std::string& caption) {
  events.push_back({true, caption, "", setup::Severity::Info});
  // Every question is answered with the one value given at construction, and its text is not
  // recorded.
  return older_;
}

int mvlStatus(const std::string& printer) {
  const std::string command = (testsupport::buildDirectory() / "bin" / "mvl").string() + " --printer '" + printer +
                              "' status >/dev/null 2>&1";
  const int rc = std::system(command.c_str());
  // The result is -1 when the shell did not exit normally, for example when it was killed by a
  // signal; otherwise it is mvl's exit status.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace setuptest
