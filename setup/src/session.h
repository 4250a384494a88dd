// What install and uninstall need from around them: a way to tell the user (message boxes, or
// lines on a terminal), a way to ask about an older file, and the service manager.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace setup {

enum class Answer { Yes, No, Cancel };
// How a message box looks: information (setup messages), a warning, or a failure.
enum class Severity { Info, Warning, Error };

class Prompts {
 public:
  virtual ~Prompts() = default;
  virtual void show(const std::string& text, const std::string& caption, Severity severity) = 0;
  // The Yes/No/Cancel question about installing an older file.
  virtual Answer ask(const std::string& text, const std::string& caption) = 0;
  // What a message box's Windows words mean on this machine (the path on disk, the command to
  // run), for the terminal: standard error, behind "setup: note: ".
  virtual void explain(const std::string& text);
};

// The service manager as setup uses it; false and a Win32 code in platform::lastError() on failure.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Returns once the service has stopped (or has started and answers).
  virtual bool stop(std::string_view service) = 0;
  virtual bool start(std::string_view service) = 0;
};

// The machine's own service manager.
ServiceControl& systemServices();

// One run of setup: where the files come from and who is told what.
struct Session {
  Prompts& prompts;
  ServiceControl& services = systemServices();
  std::filesystem::path sourceDirectory = ".";  // the installation directory (the current one)
  // Counts the error and warning boxes shown, so that the command line can say "done with
  // warnings".
  int problemsShown = 0;

  // The system's text for a Win32 code (lines broken at 40 characters) under the caption.
  void ShowSystemError(uint32_t code, const std::string& caption);
  // A setup message: caption = the product name + " Setup".
  void ShowSetupMessage(const std::string& text, Severity severity = Severity::Info);
  void show(const std::string& text, const std::string& caption, Severity severity);
  void explain(const std::string& text) { prompts.explain(text); }
};

// The system's text for a code, broken into lines of at most 40 characters at blanks.
std::string boxText(uint32_t code);

}  // namespace setup
