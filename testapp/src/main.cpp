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
  std::fprintf(to,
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

}  // namespace

int main(int argc, char** argv) {
  std::string screenshot, chequePrinter;
  int paperSource = -1;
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
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        std::fprintf(stderr, "Stationcheck: --root needs a directory\n");
        return 64;
      }
      // The program links the printer library only, which takes its root from the environment.
      ::setenv("VELTRANE_ROOT", argv[++i], 1);
      continue;
    }
    if (arg == "--screenshot") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        std::fprintf(stderr, "Stationcheck: --screenshot needs the name of the PNG file to write\n");
        return 64;
      }
      screenshot = argv[++i];
      continue;
    }
    if (arg == "--print-cheque") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        std::fprintf(stderr, "Stationcheck: --print-cheque needs the name of a printer\n");
        return 64;
      }
      chequePrinter = argv[++i];
      continue;
    }
    if (arg == "--paper-source") {
      char* end = nullptr;
      const long value = i + 1 < argc ? std::strtol(argv[i + 1], &end, 10) : -1;
      if (i + 1 >= argc || !end || *end != '\0' || value < 0 || value > 32767) {
        std::fprintf(stderr, "Stationcheck: --paper-source needs a number from 0 to 32767\n");
        return 64;
      }
      paperSource = static_cast<int>(value);
      ++i;
      continue;
    }
    std::fprintf(stderr, "Stationcheck: unknown argument '%s'\n", arg.c_str());
    usage(stderr);
    return 64;
  }
  const bool display = !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
  if (!display && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    if (screenshot.empty() && chequePrinter.empty()) {
      std::fprintf(stderr,
                   "Stationcheck: no display (DISPLAY and WAYLAND_DISPLAY are unset); use --screenshot FILE "
                   "to save the window without one\n");
      return 1;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");  // a screenshot or a print job needs no screen
  }
  QApplication qt(argc, argv);
  if (!qt.primaryScreen()) {
    std::fprintf(stderr, "Stationcheck: no display; set QT_QPA_PLATFORM=offscreen to run without one\n");
    return 1;
  }
  CStationcheckApp app;
  std::string error;
  const std::string program = QCoreApplication::applicationFilePath().toStdString();
  if (!app.InitInstance(program, &error)) {
    std::fprintf(stderr, "Stationcheck: cannot start: %s\n", error.c_str());
    return 1;
  }
  if (!chequePrinter.empty()) {
    std::optional<appkit::PrinterChoice> chosen;
    for (appkit::PrinterChoice& p : appkit::availablePrinters()) {
      if (p.names.device == chequePrinter) chosen = std::move(p);
    }
    if (!chosen) {
      std::fprintf(stderr, "Stationcheck: there is no printer \"%s\" (see: vtspool printers)\n", chequePrinter.c_str());
      return 1;
    }
    if (paperSource >= 0) {
      chosen->mode.publicPart().fields |= 0x200;  // the paper source is set
      chosen->mode.publicPart().defaultSource = static_cast<int16_t>(paperSource);
    }
    app.setCurrentPrinter(std::move(*chosen));
    std::thread job([&] {
      app.form()->printJobs().PrintSampleCheck(1);
      QMetaObject::invokeMethod(&qt, [&] {
        app.frame()->close();
        QCoreApplication::exit(0);
      }, Qt::QueuedConnection);
    });
    const int rc = qt.exec();
    job.join();
    std::printf("Stationcheck: the sample cheque went to %s\n", chequePrinter.c_str());
    return rc;
  }
  if (!screenshot.empty()) {
    QTimer::singleShot(200, [&] {
      const bool saved = app.frame()->grab().save(QString::fromStdString(screenshot), "PNG");
      if (saved) {
        std::printf("Stationcheck: the window is saved in %s\n",
                    QFileInfo(QString::fromStdString(screenshot)).absoluteFilePath().toStdString().c_str());
      } else {
        std::fprintf(stderr, "Stationcheck: cannot write %s\n", screenshot.c_str());
      }
      app.frame()->close();
      QCoreApplication::exit(saved ? 0 : 1);
    });
  }
  return qt.exec();
}
