// Stationcheck: the K310 test program.
#include <QApplication>
#include <QFileInfo>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "Stationcheck.h"

namespace {

void usage(FILE* to) {
  std::fprintf(
      to,
      "Usage: Stationcheck [--root DIR] [--screenshot FILE]\n"
      "       Stationcheck [--root DIR] --print-cheque PRINTER [--paper-source NUMBER]\n"
      "Interactive test program of the K310 printer library.\n\n"
      "  --root DIR         the machine root (default: VELTRANE_ROOT, else\n"
      "                     the root that /etc/veltrane310/veltrane310.conf names,\n"
      "                     else ~/.local/state/veltrane)\n"
      "  --screenshot FILE  show the window, save it as a PNG image in FILE and end\n"
      "                     (works without a display: QT_QPA_PLATFORM=offscreen)\n"
      "  --print-cheque PRINTER\n"
      "                     print the sample cheque (device font) on PRINTER and end\n"
      "  --paper-source NUMBER\n"
      "                     the printer settings' paper source for it (K310: 257 the slip)\n"
      "  --help             this text\n"
      "  --version          the program's version\n");
}

// What the command line asks for.
struct Options {
  std::string screenshot, chequePrinter;
  int paperSource = -1;
};

// The value after an option; nullptr (and the complaint said) when it is missing or empty.
const char* optionValue(int argc, char** argv, int& i, const char* complaint) {
  if (i + 1 >= argc || argv[i + 1][0] == '\0') {
    std::fprintf(stderr, "Stationcheck: %s\n", complaint);
    return nullptr;
  }
  return argv[++i];
}

// Reads the command line into `options`; an exit code when the program ends here (0 after
// --help or --version, 64 on a usage error).
std::optional<int> parseArguments(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("Stationcheck 1.0\n");
      return 0;
    }
    if (arg == "--root") {
      const char* root = optionValue(argc, argv, i, "--root needs a directory");
      if (!root) return 64;
      // The program links the printer library only, which takes its root from the environment.
      ::setenv("VELTRANE_ROOT", root, 1);
      continue;
    }
    if (arg == "--screenshot") {
      const char* file =
          optionValue(argc, argv, i, "--screenshot needs the name of the PNG file to write");
      if (!file) return 64;
      options.screenshot = file;
      continue;
    }
    if (arg == "--print-cheque") {
      const char* printer =
          optionValue(argc, argv, i, "--print-cheque needs the name of a printer");
      if (!printer) return 64;
      options.chequePrinter = printer;
      continue;
    }
    if (arg == "--paper-source") {
      char* end = nullptr;
      const long value = i + 1 < argc ? std::strtol(argv[i + 1], &end, 10) : -1;
      if (i + 1 >= argc || !end || *end != '\0' || value < 0 || value > 32767) {
        std::fprintf(stderr, "Stationcheck: --paper-source needs a number from 0 to 32767\n");
        return 64;
      }
      options.paperSource = static_cast<int>(value);
      ++i;
      continue;
    }
    std::fprintf(stderr, "Stationcheck: unknown argument '%s'\n", arg.c_str());
    usage(stderr);
    return 64;
  }
  return std::nullopt;
}

// Without a display the program runs offscreen, but only for a screenshot or a print job.
bool chooseDisplay(const Options& options) {
  const bool display =
      !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
  if (!display && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    if (options.screenshot.empty() && options.chequePrinter.empty()) {
      std::fprintf(
          stderr,
          "Stationcheck: no display (DISPLAY and WAYLAND_DISPLAY are unset); use --screenshot FILE "
          "to save the window without one\n");
      return false;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");  // a screenshot or a print job needs no screen
  }
  return true;
}

// --print-cheque: the sample cheque on the named printer from a worker thread, as a test thread
// prints it, then the program ends.
int printCheque(QApplication& qt, CStationcheckApp& app, const Options& options) {
  std::optional<appkit::PrinterChoice> chosen;
  for (appkit::PrinterChoice& p : appkit::availablePrinters()) {
    if (p.names.device == options.chequePrinter) chosen = std::move(p);
  }
  if (!chosen) {
    std::fprintf(stderr, "Stationcheck: there is no printer \"%s\" (see: vtspool printers)\n",
                 options.chequePrinter.c_str());
    return 1;
  }
  if (options.paperSource >= 0) {
    chosen->mode.publicPart().fields |= 0x200;  // the paper source is set
    chosen->mode.publicPart().defaultSource = static_cast<int16_t>(options.paperSource);
  }
  app.setCurrentPrinter(std::move(*chosen));
  std::thread job([&] {
    app.form()->printJobs().PrintSampleCheck(1);
    appkit::callOnGui([&] {
      app.frame()->close();
      QCoreApplication::exit(0);
    });
  });
  const int rc = qt.exec();
  job.join();
  std::printf("Stationcheck: the sample cheque went to %s\n", options.chequePrinter.c_str());
  return rc;
}

// --screenshot: the window saved once it has been shown and painted, then the program ends.
void scheduleScreenshot(CStationcheckApp& app, const std::string& screenshot) {
  QTimer::singleShot(200, [&app, screenshot] {
    const bool saved = app.frame()->grab().save(QString::fromStdString(screenshot), "PNG");
    if (saved) {
      std::printf(
          "Stationcheck: the window is saved in %s\n",
          QFileInfo(QString::fromStdString(screenshot)).absoluteFilePath().toStdString().c_str());
    } else {
      std::fprintf(stderr, "Stationcheck: cannot write %s\n", screenshot.c_str());
    }
    app.frame()->close();
    QCoreApplication::exit(saved ? 0 : 1);
  });
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const std::optional<int> exitCode = parseArguments(argc, argv, options)) return *exitCode;
  if (!chooseDisplay(options)) return 1;
  QApplication qt(argc, argv);
  if (!qt.primaryScreen()) {
    std::fprintf(stderr,
                 "Stationcheck: no display; set QT_QPA_PLATFORM=offscreen to run without one\n");
    return 1;
  }
  CStationcheckApp app;
  std::string error;
  const std::string program = QCoreApplication::applicationFilePath().toStdString();
  if (!app.InitInstance(program, &error)) {
    std::fprintf(stderr, "Stationcheck: cannot start: %s\n", error.c_str());
    return 1;
  }
  if (!options.chequePrinter.empty()) return printCheque(qt, app, options);
  if (!options.screenshot.empty()) scheduleScreenshot(app, options.screenshot);
  return qt.exec();
}
