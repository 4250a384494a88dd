/*
 * Every message box goes through Session::show, which counts warnings and errors before handing
 * the text to the Prompts; system errors are first turned into text and wrapped by boxText.
 * systemServices hands out one function-local static PlatformServices that forwards to the
 * platform's service calls.
 */
#include "session.h"

#include <cstdio>

#include "model_table.h"
#include "platform/errors.h"
#include "platform/services.h"

namespace setup {

namespace {

class PlatformServices : public ServiceControl {
 public:
  bool stop(std::string_view service) override { return platform::services::stopService(service); }
  bool start(std::string_view service) override {
    return platform::services::startService(service);
  }
};

}  // namespace

void Prompts::explain(const std::string& text) {
  std::fprintf(stderr, "setup: note: %s\n", text.c_str());
}

ServiceControl& systemServices() {
  static PlatformServices services;
  return services;
}

std::string boxText(uint32_t code) {
  constexpr std::size_t kWidth = 40;
  const std::string text = platform::systemErrorText(code);
  std::string out;
  std::size_t lineStart = 0;  // in `out`
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = text.find(' ', i);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(i, end - i);
    const std::size_t lineLength = out.size() - lineStart;
    // A word starts a new line when it would push the line past 40: a 35-character line plus a
    // blank and a 5-letter word is 41, so the word goes below; a word longer than 40 still stands
    // alone on its line.
    if (lineLength > 0 && lineLength + 1 + word.size() > kWidth) {
      out += '\n';
      lineStart = out.size();
    } else if (lineLength > 0) {
      out += ' ';
    }
    out += word;
    i = end + 1;
  }
  return out;
}

void Session::show(const std::string& text, const std::string& caption, Severity severity) {
  if (severity != Severity::Info) ++problemsShown;
  prompts.show(text, caption, severity);
}

void Session::ShowSystemError(uint32_t code, const std::string& caption) {
  show(boxText(code), caption, Severity::Error);
}

void Session::ShowSetupMessage(const std::string& text, Severity severity) {
  show(text, std::string(kProductName) + " Setup", severity);
}

}  // namespace setup
