// Hubscope: the USB tree of the machine, from the notification area.
#include <QApplication>
#include <QFileInfo>
#include <QScreen>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>
#include <optional>
#include <string>

#include "Hubscope.h"
#include "HubscopeView.h"
#include "appkit/message_window.h"
#include "platform/machine_root.h"
#include "tray/frame_port.h"

namespace {

void usage(FILE* to) {
  std::fprintf(to,
               "Usage: Hubscope [--root DIR] [--screenshot FILE [--select TEXT]] [--log FILE]\n"
               "       Hubscope [--root DIR] --refresh\n"
               "Shows the USB tree of the machine from the desktop's notification area.\n\n"
               "  --root DIR         the machine root (default: VELTRANE_ROOT, else\n"
               "                     the root that /etc/veltrane310/veltrane310.conf names,\n"
               "                     else ~/.local/state/veltrane)\n"
               "  --screenshot FILE  show the window, save it as a PNG image in FILE and end\n"
               "                     (works without a display: QT_QPA_PLATFORM=offscreen)\n"
               "  --select TEXT      with --screenshot: select the first tree item with this text\n"
               "  --log FILE         append the log of the USB tree to FILE (as File, Create Log\n"
               "                     File does) and end\n"
               "  --refresh          ask the running Hubscope to read the USB tree again, and end\n"
               "  --help             this text\n"
               "  --version          the program's version\n\n"
               "The USB tree comes from the machine root's hub service (hubctl start).\n");
}

// 64 is the exit code of every usage error here.
int needs(const char* option, const char* what) {
  std::fprintf(stderr, "Hubscope: %s needs %s\n", option, what);
  return 64;
}

struct Options {
  std::string screenshot, select, logFile;
  bool refresh = false;
};

// Reads the command line into *options; an exit code when the program ends here (help,
// version, a usage error).
std::optional<int> readOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* into) {
      // A missing or empty next argument counts as no value, so "--log ''" ends with 64; otherwise
      // i moves past the value.
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return false;
      *into = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("Hubscope 1.2.2\n");
      return 0;
    }
    if (arg == "--root") {
      std::string root;
      if (!value(&root)) return needs("--root", "a directory");
      // Applied at once, during parsing, before anything reads the machine root.
      platform::setMachineRoot(root);  // also VELTRANE_ROOT, for hublink.dll
    } else if (arg == "--screenshot") {
      if (!value(&options->screenshot))
        return needs("--screenshot", "the name of the PNG file to write");
    } else if (arg == "--select") {
      if (!value(&options->select)) return needs("--select", "the text of a tree item");
    } else if (arg == "--log") {
      if (!value(&options->logFile)) return needs("--log", "the name of the log file");
    } else if (arg == "--refresh") {
      options->refresh = true;
    } else {
      std::fprintf(stderr, "Hubscope: unknown argument '%s'\n", arg.c_str());
      usage(stderr);
      return 64;
    }
  }
  // Checked after the loop, so --select may come before or after --screenshot.
  if (!options->select.empty() && options->screenshot.empty())
    return needs("--select", "--screenshot");
  return std::nullopt;
}

// --refresh: asks the running copy to read the tree again.
int askForRefresh(const Options& options) {
  // Combined with --screenshot or --log, --refresh is a usage error.
  if (!options.screenshot.empty() || !options.logFile.empty()) {
    std::fprintf(stderr, "Hubscope: --refresh goes alone\n");
    return 64;
  }
  // The message id comes from the same name the frame registers, so the running copy handles it as
  // its refresh message; false means no copy took it.
  if (!tray::PostToHubscope(appkit::registerMessage(kRefreshMessageName))) {
    std::fprintf(stderr, "Hubscope: no Hubscope runs on this machine root\n");
    return 1;
  }
  return 0;
}

// Without a display, a run that only saves a picture or a log goes offscreen; false (said)
// when the run needs a display.
bool chooseDisplay(const Options& options) {
  const bool display =
      !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
  // An explicit QT_QPA_PLATFORM is left as set, even without a display.
  if (display || !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) return true;
  if (options.screenshot.empty() && options.logFile.empty()) {
    std::fprintf(
        stderr,
        "Hubscope: no display (DISPLAY and WAYLAND_DISPLAY are unset); use --screenshot FILE "
        "to save the window without one\n");
    return false;
  }
  // Set before QApplication is built, which is when Qt reads it.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  return true;
}

// Starts the single copy; an exit code when this copy ends here.
std::optional<int> start(CHubscopeApp& app, const Options& options) {
  std::string error;
  // A second copy normally ends quietly with 0. A run asked for a picture or a log fails instead,
  // since it would produce nothing.
  switch (app.InitInstance(&error)) {
    case CHubscopeApp::Start::AlreadyRunning:
      if (!options.screenshot.empty() || !options.logFile.empty()) {
        std::fprintf(stderr, "Hubscope: another Hubscope runs on this machine root\n");
        return 1;
      }
      return 0;  // silently, as a second copy does
    case CHubscopeApp::Start::Failed:
      std::fprintf(stderr, "Hubscope: cannot start: %s\n", error.c_str());
      return 1;
    case CHubscopeApp::Start::Running:
      break;
  }
  // A set ExitCode ends this copy with that code before any log or screenshot.
  if (app.ExitCode()) return *app.ExitCode();
  return std::nullopt;
}

bool writeLog(CHubscopeApp& app, const std::string& logFile) {
  // The path is printed absolute, resolved against the working directory.
  if (!app.WriteLog(logFile)) return false;
  std::printf("Hubscope: the log of the USB tree is in %s\n",
              QFileInfo(QString::fromStdString(logFile)).absoluteFilePath().toStdString().c_str());
  return true;
}

// Shows the window, selects the item asked for and saves the picture; the event loop then ends
// with 0, or 1 when the item is missing or the file cannot be written.
void scheduleScreenshot(CHubscopeApp& app, const Options& options) {
  // Shows, refreshes and raises the window through the frame's own command.
  app.Frame()->runCommand(ID_VIEW_USB_INFO);
  // app and options are captured by reference; both live in main until qt.exec() returns, which is
  // after this timer has run.
  QTimer::singleShot(200, [&app, &options] {
    // Selected just before the picture: a refresh in between would select the first item.
    if (!options.select.empty()) {
      QTreeWidget* tree = app.Frame()->TreeView()->Tree();
      // The match is on exact text, searched through every level; when several items share it, the
      // first match wins.
      const auto found = tree->findItems(QString::fromStdString(options.select),
                                         Qt::MatchExactly | Qt::MatchRecursive);
      if (found.isEmpty()) {
        std::fprintf(stderr, "Hubscope: the tree has no item \"%s\"\n", options.select.c_str());
        // exit ends the event loop with this code, which main then returns from qt.exec().
        QCoreApplication::exit(1);
        return;
      }
      tree->setCurrentItem(found.front());
      tree->scrollToItem(found.front());
    }
    // grab renders the frame widget itself, so this works offscreen too.
    const bool saved = app.Frame()->grab().save(QString::fromStdString(options.screenshot), "PNG");
    if (saved) {
      std::printf("Hubscope: the window is saved in %s\n",
                  QFileInfo(QString::fromStdString(options.screenshot))
                      .absoluteFilePath()
                      .toStdString()
                      .c_str());
    } else {
      std::fprintf(stderr, "Hubscope: cannot write %s\n", options.screenshot.c_str());
    }
    QCoreApplication::exit(saved ? 0 : 1);
  });
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // Help, version and usage errors end here, before any Qt object exists.
  if (auto ended = readOptions(argc, argv, &options)) return *ended;
  if (options.refresh) return askForRefresh(options);
  // Must come before QApplication, which picks the platform from QT_QPA_PLATFORM as it is built.
  if (!chooseDisplay(options)) return 1;
  QApplication qt(argc, argv);
  // No screen means the platform gave nothing to draw on, so the run cannot continue.
  if (!qt.primaryScreen()) {
    std::fprintf(stderr,
                 "Hubscope: no display; set QT_QPA_PLATFORM=offscreen to run without one\n");
    return 1;
  }
  QApplication::setQuitOnLastWindowClosed(false);  // the window hides; the icon stays
  CHubscopeApp app;
  if (!options.screenshot.empty() || !options.logFile.empty()) app.SetUnattended();
  if (auto ended = start(app, options)) return *ended;
  // The log is written before the picture is scheduled; a log-only run returns 0 without entering
  // the event loop.
  if (!options.logFile.empty()) {
    if (!writeLog(app, options.logFile)) return 1;
    if (options.screenshot.empty()) return 0;
  }
  // Otherwise the frame stays hidden and the program lives in the notification area until
  // ID_APP_EXIT or the quit event ends the loop.
  if (!options.screenshot.empty()) scheduleScreenshot(app, options);
  return qt.exec();
}
