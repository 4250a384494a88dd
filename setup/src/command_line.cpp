/*
 * Runs setup without dialogs. readOptions reads argv into an Options record and stops early with a
 * status for help, version or a usage error. checkOptions then checks the combination against the
 * same name limit the dialogs use. Only after both does runCommandLine switch to the root owner,
 * call SpoolerAnswers and install or uninstall. TerminalPrompts writes each message as one line
 * and answers the older-file question from --older instead of asking. The exit status depends on
 * whether the job was done and on the session's problemsShown count.
 */
#include "command_line.h"

#include <cstring>
#include <string>

#include "cups_queue.h"
#include "install.h"
#include "model_table.h"
#include "platform/machine_root.h"
#include "spooler_check.h"
#include "uninstall.h"

namespace setup {

namespace {

// Both %zu fields take install_set::kNameLimit, so the limits printed here match checkOptions.
void usage(std::FILE* to) {
  std::fprintf(
      to,
      "Usage: setup [--root DIR]            the installer's dialogs\n"
      "       setup --install --port PORT [--printer NAME] [--older no|yes|cancel]\n"
      "                       [--cups-queue QUEUE [--cups-server SERVER]] [--root DIR]\n"
      "       setup --uninstall [--printer NAME] [--root DIR]\n"
      "       setup --help | --version\n"
      "Installs the K310 printer (the MVL language monitor, its printer driver and a\n"
      "printer on PORT) into the machine root's spooler, or removes it again. The files\n"
      "are taken from the current directory: run it in the installation directory.\n\n"
      "  --root DIR      the machine root (default: VELTRANE_ROOT, else\n"
      "                  the root that /etc/veltrane310/veltrane310.conf names,\n"
      "                  else ~/.local/state/veltrane)\n"
      "  --printer NAME  the printer's and its driver's name (default \"%s\"), at most %zu\n"
      "                  characters\n"
      "  --port PORT     the port the printer is connected to (\"LPT1:\"), at most %zu\n"
      "                  characters\n"
      "  --older ANSWER  what to do when an installed file is newer than the one being\n"
      "                  installed: no (keep it, the default), yes (install the older\n"
      "                  file) or cancel (end the install)\n"
      "  --cups-queue QUEUE    also make the printer a CUPS queue: QUEUE is added as a raw\n"
      "                  queue whose device is the kit's backend for PORT, and the printer's\n"
      "                  jobs go through it (docs/cups.md)\n"
      "  --cups-server SERVER  the CUPS server of that queue (a host, or its socket's path);\n"
      "                  default: the client's own (CUPS_SERVER, client.conf)\n\n"
      "Exit status: 0 done, 1 failed, 2 done with warnings (see the messages), 64 bad\n"
      "usage.\n",
      std::string(kProductName).c_str(), install_set::kNameLimit, install_set::kNameLimit);
}

// The message boxes as lines: information on `out`, the rest on `errors`; the question is
// answered by the policy the user gave.
class TerminalPrompts : public Prompts {
 public:
  TerminalPrompts(std::FILE* out, std::FILE* errors, Answer older)
      : out_(out), errors_(errors), older_(older) {}

  void show(const std::string& text, const std::string& caption, Severity severity) override {
    // Info goes to out without a prefix; every other severity goes to errors with "setup: " in
    // front. For example, "CUPS queue q: the printer's jobs go through this queue".
    std::FILE* to = severity == Severity::Info ? out_ : errors_;
    std::fprintf(to, "%s%s: %s\n", severity == Severity::Info ? "" : "setup: ", caption.c_str(),
                 oneLine(text).c_str());
  }
  void explain(const std::string& text) override {
    std::fprintf(errors_, "setup: note: %s\n", text.c_str());
  }
  Answer ask(const std::string& text, const std::string& caption) override {
    // Prints the question together with the preset answer, then returns older_ without reading
    // input. For example, with --older yes the line ends "yes (--older yes)".
    const char* word = older_ == Answer::Yes ? "yes" : older_ == Answer::No ? "no" : "cancel";
    std::fprintf(out_, "%s: %s %s (--older %s)\n", caption.c_str(), oneLine(text).c_str(), word,
                 word);
    return older_;
  }

 private:
  // Turns newlines into spaces so each message stays on one line; other characters are kept.
  static std::string oneLine(std::string text) {
    for (char& c : text) {
      if (c == '\n') c = ' ';
    }
    return text;
  }
  std::FILE* out_;
  std::FILE* errors_;
  Answer older_;
};

struct Options {
  // Stays None until --install or --uninstall is given; repeating the same flag is allowed.
  enum class Job { None, Install, Uninstall } job = Job::None;
  std::string printer = std::string(kProductName);
  // An optional, so a missing --port can be told apart from an empty one.
  std::optional<std::string> port;
  Answer older = Answer::No;
  std::optional<std::string> cupsQueue;
  std::string cupsServer;
};

// Always returns kUsage, 64, after printing the problem and a pointer to --help.
int usageError(std::FILE* errors, const std::string& problem) {
  std::fprintf(errors, "setup: %s\n", problem.c_str());
  std::fprintf(errors, "Try 'setup --help'.\n");
  return exit_status::kUsage;
}

// --older's word; the usage error's status when it is none of no, yes and cancel.
std::optional<int> readOlder(std::FILE* errors, const std::string& word, Answer* older) {
  if (word == "no") {
    *older = Answer::No;
  } else if (word == "yes") {
    *older = Answer::Yes;
  } else if (word == "cancel") {
    *older = Answer::Cancel;
  } else {
    return usageError(errors, "--older takes no, yes or cancel, not \"" + word + "\"");
  }
  return std::nullopt;
}

// Reads the arguments into *options; the status to exit with when there is nothing more to do
// (the help, the version, a usage error).
std::optional<int> readOptions(int argc, char** argv, std::FILE* out, std::FILE* errors,
                               Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the next argument by advancing i, so it is never read as an option. It returns
    // false when there is no next argument. "--printer --install" therefore takes "--install" as
    // the name.
    auto value = [&](std::string* into) {
      if (i + 1 >= argc) return false;
      *into = argv[++i];
      return true;
    };
    // Help and version end the loop at once, but only when reached. "setup --bogus --help" stops
    // at --bogus with a usage error.
    if (arg == "--help" || arg == "-h") {
      usage(out);
      return exit_status::kDone;
    }
    if (arg == "--version") {
      std::fprintf(out, "setup (K310 kit) %s\n", KIT_VERSION);
      return exit_status::kDone;
    }
    if (arg == "--install" || arg == "--uninstall") {
      const auto job = arg == "--install" ? Options::Job::Install : Options::Job::Uninstall;
      if (options->job != Options::Job::None && options->job != job) {
        return usageError(errors, "--install and --uninstall exclude each other");
      }
      options->job = job;
    } else if (arg == "--root") {
      std::string root;
      if (!value(&root) || root.empty()) return usageError(errors, "--root needs a directory");
      // Takes effect immediately while arguments are read, before checkOptions runs.
      platform::setMachineRoot(root);
    } else if (arg == "--printer") {
      // An empty name passes here; checkOptions rejects it.
      if (!value(&options->printer)) return usageError(errors, "--printer needs a name");
    } else if (arg == "--port") {
      std::string port;
      if (!value(&port)) return usageError(errors, "--port needs a port name");
      options->port = port;
    } else if (arg == "--cups-queue") {
      std::string queue;
      if (!value(&queue) || queue.empty())
        return usageError(errors, "--cups-queue needs a queue name");
      options->cupsQueue = queue;
    } else if (arg == "--cups-server") {
      if (!value(&options->cupsServer) || options->cupsServer.empty()) {
        return usageError(errors, "--cups-server needs a server");
      }
    } else if (arg == "--older") {
      std::string word;
      if (!value(&word)) return usageError(errors, "--older needs no, yes or cancel");
      // readOlder returns a status only when it refuses the word.
      if (const std::optional<int> refused = readOlder(errors, word, &options->older))
        return refused;
    } else {
      return usageError(errors, "unknown argument \"" + arg + "\"");
    }
  }
  return std::nullopt;
}

// Whether the options go together, with the dialogs' limits and words; the usage error's
// status when they do not.
std::optional<int> checkOptions(std::FILE* errors, const Options& options) {
  // Checks run in order, and only the first failure is reported.
  if (options.job == Options::Job::None) return usageError(errors, "say --install or --uninstall");
  if (options.printer.empty()) return usageError(errors, "the printer name is empty");
  if (options.printer.size() > install_set::kNameLimit) {
    return usageError(errors, "--printer: Please enter no more than " +
                                  std::to_string(install_set::kNameLimit) + " characters.");
  }
  if (options.job == Options::Job::Install) {
    if (!options.port) return usageError(errors, "--install needs --port");
    if (options.port->size() > install_set::kNameLimit) {
      return usageError(errors, "--port: Please enter no more than " +
                                    std::to_string(install_set::kNameLimit) + " characters.");
    }
  } else if (options.port || options.cupsQueue) {
    return usageError(
        errors, std::string(options.port ? "--port" : "--cups-queue") + " belongs to --install");
  }
  // Applies to both jobs.
  if (!options.cupsServer.empty() && !options.cupsQueue)
    return usageError(errors, "--cups-server needs --cups-queue");
  return std::nullopt;
}

// Installs the printer, and its CUPS queue when one is asked for. Whether all of it was done.
bool install(Session& session, const Options& options) {
  // No queue is made if the printer install fails. A queue failure after a good install still
  // returns false.
  if (!InstallPrinter(session, options.printer, *options.port)) return false;
  if (!options.cupsQueue) return true;
  const CupsOutcome cups =
      createCupsQueue(options.printer, *options.port, *options.cupsQueue, options.cupsServer);
  const std::string caption = "CUPS queue " + *options.cupsQueue;
  if (!cups.done) {
    session.show(cups.problem, caption, Severity::Error);
    return false;
  }
  session.show("the printer's jobs go through this queue", caption, Severity::Info);
  return true;
}

}  // namespace

std::optional<std::string> guiRoot(int argc, char** argv) {
  // With no arguments, the dialogs run with the default root, "". Exactly "--root DIR" with a
  // non-empty DIR runs the dialogs with that root. Anything else, including "--root" alone, goes
  // to the command line, whose parser reports any error.
  if (argc == 1) return std::string();
  if (argc == 3 && std::strcmp(argv[1], "--root") == 0 && argv[2][0] != '\0')
    return std::string(argv[2]);
  return std::nullopt;
}

int runCommandLine(int argc, char** argv, std::FILE* out, std::FILE* errors,
                   ServiceControl& services) {
  Options options;
  if (const std::optional<int> exit = readOptions(argc, argv, out, errors, &options)) return *exit;
  if (const std::optional<int> exit = checkOptions(errors, options)) return *exit;
  // The superuser installs into the service account's root as that account: files it can use.
  if (std::string why; !platform::actAsRootOwner(&why)) {
    std::fprintf(errors, "setup: %s\n", why.c_str());
    return exit_status::kFailed;
  }

  TerminalPrompts prompts(out, errors, options.older);
  Session session{prompts, services};
  if (!SpoolerAnswers(session)) return exit_status::kFailed;
  const bool done = options.job == Options::Job::Install
                        ? install(session, options)
                        : UninstallPrinter(session, options.printer) == UninstallOutcome::Removed;
  if (!done) return exit_status::kFailed;
  // A finished job still gives 2 if the session counted any warning or error along the way.
  return session.problemsShown > 0 ? exit_status::kDoneWithWarnings : exit_status::kDone;
}

}  // namespace setup
